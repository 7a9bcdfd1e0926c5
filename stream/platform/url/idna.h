// The name a resolver is asked for when a host name holds more than ASCII:
// its IDNA lookup form (UTS #46 mapping, then Punycode labels), computed with
// libidn2 and the processing libcurl itself asks for. libcurl reads such a
// name through the process's locale, so in a process that never chose one
// (this program) it maps nothing; mapping the name beforehand gives every
// process the same answer. The mapping can also yield URL delimiters (U+FF1A
// FULLWIDTH COLON becomes ":", U+FF0F "/"), so a name is only given a lookup
// form that is a host name: letters, digits, "-", "_" and ".". Pure function;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::url {

// An ASCII host unchanged; otherwise its lookup form ("ⓛⓞⓒⓐⓛⓗⓞⓢⓣ" gives
// "localhost", "bücher.example" "xn--bcher-kva.example"), or nothing when the
// name has no valid lookup form or its lookup form is not a host name
// ("pub.test：22" would become "pub.test:22", another host and a port).
std::optional<std::string> idnaLookupName(std::string_view host);

}  // namespace tq::url
