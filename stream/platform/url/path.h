// Lexical path cleaning as the reference library's path.Clean: the shortest
// equivalent slash-separated path, with no file-system access. Used to
// normalise request paths before routing. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tq::url {

// Collapses repeated slashes, drops "." elements, removes each ".." with the
// element before it (a rooted path cannot climb above "/"), drops a trailing
// slash; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tq::url
