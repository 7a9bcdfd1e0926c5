// tq-bridge: relays WebSocket traffic to public TCP and UDP peers, calls
// trackers, reads links out of pages and proxies files for the browser.
#include "bridge/app/run.h"

int main(int argc, char** argv) { return tq::bridge::runBridge(argc, argv); }
