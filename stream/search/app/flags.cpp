/*
 * Binds each command-line flag to a field of the caller's record, together with its default and
 * help text. Defaults are written at definition, so the record is usable before parsing, and it
 * must stay alive until parsing is done because values are written through the pointers given
 * here. The usage text is built from these strings, so changing one changes what the test expects.
 */
#include "search/app/flags.h"

#include "search/base/addresses.h"

namespace tq::search {

using namespace std::chrono_literals;

void defineSearchFlags(FlagSet& fs, searchFlags& f, const std::string& linkEgressDefault) {
  fs.stringVar(&f.addr, "addr", "127.0.0.1:8802", "listen address");
  fs.stringVar(&f.prowlarr, "prowlarr", std::string(kDefaultProwlarrURL), "Prowlarr base URL (over the tunnel)");
  fs.durationVar(&f.ttl, "ttl", 45min, "cache TTL for search results");
  fs.stringVar(&f.ytdlp, "ytdlp", "yt-dlp", "path to the yt-dlp binary backing /api/link");
  fs.durationVar(&f.linkTimeout, "link-timeout", 45s, "per-link resolve timeout");
  fs.intVar(&f.linkStreams, "link-streams", 24, "max concurrent /api/link/media streams");
  // An explicit "-link-egress=" still overrides a non-empty default with the empty value.
  fs.stringVar(&f.linkEgress, "link-egress", linkEgressDefault,
               "address of the confined egress proxy (empty = run one in-process, unconfined)");
  fs.stringVar(&f.egressProxy, "egress-proxy", "", "internal: run only the guarded egress proxy on this address");
  fs.stringVar(&f.importVimm, "import-vimm", "",
               "import a Vimm's Lair catalogue export (JSON) into VIMM_PATH and exit");
}

}  // namespace tq::search
