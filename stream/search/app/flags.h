// The command line of tq-search, defined in one place: the binary parses it
// and its test pins the usage text the binary prints.
#pragma once

#include <chrono>
#include <string>

#include "platform/sys/flags.h"

namespace tq::search {

struct searchFlags {
  std::string addr;
  std::string prowlarr;
  std::chrono::nanoseconds ttl{};
  std::string ytdlp;
  std::chrono::nanoseconds linkTimeout{};
  int linkStreams = 0;
  std::string linkEgress;
  std::string egressProxy;
  std::string importVimm;
};

// Defines every flag of the binary on fs, each writing into f.
// linkEgressDefault is the default of -link-egress (LINK_EGRESS at start-up).
void defineSearchFlags(FlagSet& fs, searchFlags& f, const std::string& linkEgressDefault);

}  // namespace tq::search
