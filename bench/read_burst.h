// Bursts of clients that read their answers whole, measured from outside
// the server: each client has a connection and a thread of its own, all
// send at one moment, and each answer is judged against the answer to the
// same request made alone (identical, busy with 503, or failed). The
// figures are the server's RSS at rest, its peak and what it holds a few
// seconds after, over rest, and the wall time from the sends to the last
// answer. Free of any test framework; a burst runs on the calling thread
// and threads of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "platform/text/strings.h"
#include "proc_watch.h"
#include "raw_requests.h"

namespace tq::bench {

// What a burst's answers were.
struct answerCounts {
  int identical = 0;  // 200, whole, and the answer alone
  int differing = 0;  // 200 and whole, but not the answer alone
  int cut = 0;        // the framing said more was to come
  int busy = 0;       // 503
  int none = 0;       // no answer came (the connection ended or stayed silent)
  std::vector<int> others;  // any other status

  // Counts `r`; `sameBody` tells whether its body is the answer alone.
  void add(const http::testclient::RawResponse& r, bool sameBody) {
    if (r.status == 0) {
      ++none;
    } else if (r.status == 503) {
      ++busy;
    } else if (r.status != 200) {
      others.push_back(r.status);
    } else if (!r.complete) {
      ++cut;
    } else if (sameBody) {
      ++identical;
    } else {
      ++differing;
    }
  }
  int total() const { return identical + differing + cut + busy + none + static_cast<int>(others.size()); }

  // "150 of 150 whole and identical, 0 busy (503), none failed"
  std::string text() const {
    std::vector<std::string> failed;
    if (differing > 0) failed.push_back(fmt::format("{} differing", differing));
    if (cut > 0) failed.push_back(fmt::format("{} cut short", cut));
    if (none > 0) failed.push_back(fmt::format("{} without an answer", none));
    if (!others.empty()) failed.push_back(tally(others));
    return fmt::format("{} of {} whole and identical, {} busy (503), {}", identical, total(), busy,
                       failed.empty() ? "none failed" : "failed " + text::join(failed, ", "));
  }
};

// "rest 80.1 MiB, peak +497.3 MiB, +12.0 MiB held 3 s after"
inline std::string memoryText(int64_t restKiB, int64_t peakKiB, int64_t heldKiB, int heldSeconds) {
  auto mib = [](int64_t kib) { return static_cast<double>(kib) / 1024.0; };
  return fmt::format("rest {:.1f} MiB, peak {:+.1f} MiB, {:+.1f} MiB held {} s after", mib(restKiB),
                     mib(peakKiB - restKiB), mib(heldKiB - restKiB), heldSeconds);
}

struct burstFigures {
  int64_t restKiB = 0, peakKiB = 0, heldKiB = 0;
  int heldSeconds = 0;
  answerCounts answers;
  double seconds = 0;  // from the sends to the last answer read
  bool alive = true;   // the server still ran at the end

  // The memory figures, then `more` when given, then the wall time.
  std::string figure(const std::string& more = "") const {
    return fmt::format("{}; {}all read after {:.1f} s{}", memoryText(restKiB, peakKiB, heldKiB, heldSeconds),
                       more.empty() ? "" : more + "; ", seconds, alive ? "" : " (the server ENDED during the burst)");
  }
};

// `count` clients on loopback `port` send request(i) at once and each reads
// its answer whole (waiting up to `waitMs` for its head and for each read of
// the rest); `same` judges each body. The held figure is read `heldSeconds` after the last connection
// closed, once the server has had time to give back what it freed.
inline burstFigures readBurst(pid_t pid, uint16_t port, int count, const std::function<std::string(int)>& request,
                              const std::function<bool(const std::string&)>& same, int waitMs = 300000,
                              int heldSeconds = 3) {
  using clock = std::chrono::steady_clock;
  burstFigures out;
  out.heldSeconds = heldSeconds;
  std::vector<http::testclient::RawConn> conns;
  conns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) conns.emplace_back(port);

  procWatch watch(pid);
  std::latch go(1);
  std::mutex mu;
  std::vector<std::thread> clients;
  clients.reserve(conns.size());
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      const std::string sent = request(i);
      go.wait();
      http::testclient::RawConn& c = conns[static_cast<size_t>(i)];
      http::testclient::RawResponse r;
      // A loaded server may pause long within an answer: it is still whole.
      if (c.ok() && c.send(sent)) r = e2e::answerOf(c, waitMs, waitMs);
      c.close();
      const bool sameBody = r.status == 200 && r.complete && same(r.body);
      std::lock_guard lock(mu);
      out.answers.add(r, sameBody);
    });
  }
  const auto start = clock::now();
  go.count_down();
  for (auto& t : clients) t.join();
  out.seconds = std::chrono::duration<double>(clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(heldSeconds));
  const e2e::ProcFigures after = e2e::procFigures(pid);
  watch.end();
  out.restKiB = watch.restRssKiB();
  out.peakKiB = watch.peakRssKiB();
  out.heldKiB = after.rssKiB;
  out.alive = after.alive;
  return out;
}

}  // namespace tq::bench
