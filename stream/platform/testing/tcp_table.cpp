/*
 * Turns a socket table in the layout of /proc/net/tcp into records, one per row; rows lacking a
 * field or a colon are skipped, and a file that cannot be opened gives an empty list.
 */
#include "platform/testing/tcp_table.h"

#include <fstream>
#include <sstream>

namespace tq::testing {

namespace {

// The port of "ADDRESS:PORT", both in hex (the address is 8 or 32 digits).
bool portOf(const std::string& field, unsigned& port) {
  // "0100007F:1F90" gives port 8080.
  const size_t colon = field.rfind(':');
  if (colon == std::string::npos) return false;
  port = static_cast<unsigned>(std::stoul(field.substr(colon + 1), nullptr, 16));
  return true;
}

}  // namespace

std::vector<TcpSocket> readTcpTable(const std::string& path) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<TcpSocket> out;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Columns after the inode are ignored.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    TcpSocket s;
    // Send and receive queue share one column in hex: "00000000:0000000A" means 0 and 10 bytes.
    const size_t colon = queues.find(':');
    if (!portOf(local, s.localPort) || !portOf(remote, s.remotePort) || colon == std::string::npos) continue;
    s.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
    s.txQueue = std::stoul(queues.substr(0, colon), nullptr, 16);
    s.rxQueue = std::stoul(queues.substr(colon + 1), nullptr, 16);
    // Decimal, unlike the hex fields above.
    s.inode = std::stoul(inode);
    out.push_back(s);
  }
  return out;
}

}  // namespace tq::testing
