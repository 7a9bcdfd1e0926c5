// The TCP sockets of a network namespace as the kernel lists them in
// /proc/net/tcp and /proc/net/tcp6: what tests and benchmarks read to see a
// server's sockets from outside (who listens, what waits in which queue).
// Test and benchmark code only. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tq::testing {

// One row: its ports, its state (0x01 established, 0x0A listening) and its
// queues (for an established socket, bytes sent and not yet acknowledged,
// and bytes received that the program holding it has not read); its inode
// is 0 once no program holds it.
struct TcpSocket {
  unsigned localPort = 0, remotePort = 0, state = 0;
  unsigned long txQueue = 0, rxQueue = 0;
  unsigned long inode = 0;
};

// The rows of the table at `path` (/proc/net/tcp, /proc/net/tcp6 or the
// same under /proc/PID/net); none when it cannot be read.
std::vector<TcpSocket> readTcpTable(const std::string& path);

}  // namespace tq::testing
