// Starting a server process that must be told its port in advance, so that a
// test only ever reaches its own server. A port found free and handed to a
// child can be taken by another test's server first (ctest -j); the child
// then fails to listen, and a plain connect to the port reaches the other
// server. These helpers tell the child's own listening socket from anyone
// else's by the socket's inode: the child's descriptors (/proc/PID/fd)
// against the listening TCP sockets of its network namespace
// (/proc/PID/net/tcp and tcp6). Test and benchmark code only.
//
// Thread-safety: free functions without shared state; a process id passed in
// belongs to the caller, who still reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tq::testing {

// The ports the kernel hands out by itself (/proc/sys/net/ipv4/
// ip_local_port_range): to a bind of port 0 and to outgoing connections.
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};
PortRange ephemeralPorts();

// A loopback port that was free a moment ago, chosen at random outside the
// ephemeral range. Inside it, the kernel could give the very port to a
// socket the child binds to port 0 before its server listens (tq-search's
// in-process proxy does): the child would then be seen listening on the
// port it was told while its server failed to bind it. Outside it, only a
// server told that port can take it, and startListening tells those apart.
uint16_t freePort();

// True when process `pid`, or a process it started, holds a TCP socket that
// listens on `port` (any address, IPv4 or IPv6).
bool listensOn(pid_t pid, uint16_t port);

// True when `pid` has ended or does not exist. A child of the caller is left
// to be reaped by its owner.
bool hasExited(pid_t pid);

enum class ListenWait { listening, exited, timedOut };

// Waits, polling, until `pid` itself listens on `port` (listening), it
// has ended (exited) or `limit` has passed (timedOut).
ListenWait waitUntilListening(pid_t pid, uint16_t port, std::chrono::milliseconds limit);

// What startListening starts and reads.
struct ListeningStart {
  // Starts the server told to listen on `port`; its pid, or -1 when it could
  // not be started. Called again, with another port, after a child that
  // ended because the port was taken: it ends and reaps that child first.
  std::function<pid_t(uint16_t port)> start;
  // What the child has written to its log so far.
  std::function<std::string()> log;
  // Picks the port to try; tests of this helper replace it.
  std::function<uint16_t()> pickPort = freePort;
  // How long one child may take to listen.
  std::chrono::milliseconds limit{20000};
};

// Starts the server on a free port and waits until that very process listens
// on it. When the child ends saying "address already in use" (another
// process took the port first), starts it again on another port, a few times
// at most. Answers the port the child listens on, or 0 when it did not come
// up (it could not start, ended for another reason, or did not listen in
// time).
uint16_t startListening(const ListeningStart& how);

}  // namespace tq::testing
