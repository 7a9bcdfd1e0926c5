#include "platform/http/threaded_resolver.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace tq::http {
namespace {

using namespace std::chrono_literals;

// A name service for the resolver: names that begin with "silent" block
// until release() (as behind a name server that never answers), every other
// name answers at once. Counts the calls per name and those running.
class ScriptedNames {
 public:
  Result<std::vector<IpAddr>> lookup(const std::string& host) {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_[host];
    ++running_;
    cv_.notify_all();
    // The cap ends a call the test forgot to release instead of hanging.
    if (host.starts_with("silent")) cv_.wait_for(lock, 20s, [&] { return released_; });
    --running_;
    cv_.notify_all();
    return std::vector<IpAddr>{*parseIp("192.0.2.7")};
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (a few seconds at most) until n calls run; false otherwise.
  bool waitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return running_ == n; });
  }
  // True when more than n calls run within `limit`: the wait only gives a
  // wrong extra call the time to show.
  bool runsMoreThan(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return running_ > n; });
  }
  int running() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
  }
  int calls(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_[host];
  }
  int callsOfSilentNames() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [host, count] : calls_) n += host.starts_with("silent") ? count : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  int running_ = 0;
  bool released_ = false;
};

// A resolver with 4 places in all and 2 per client over ScriptedNames. Its
// calls are released, and have returned, before the names go.
class ThreadedResolverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    names_->release();
    EXPECT_TRUE(names_->waitRunning(0));
  }

  // A lookup for `client` (none: empty) under a deadline, on a thread of its
  // own; counts `started` down right before it asks.
  std::future<Result<std::vector<IpAddr>>> lookupAsync(std::string host, std::string client,
                                                       std::chrono::milliseconds limit, std::latch* started = nullptr,
                                                       ContextPtr parent = Context::background()) {
    return std::async(std::launch::async, [this, host = std::move(host), client = std::move(client), limit, started,
                                           parent = std::move(parent)] {
      ContextPtr ctx = underDeadline(client, limit, parent);
      if (started != nullptr) started->count_down();
      return resolver_->lookupIp(ctx, host);
    });
  }
  static ContextPtr underDeadline(const std::string& client, std::chrono::milliseconds limit,
                                  const ContextPtr& parent = Context::background()) {
    ContextPtr ctx = Context::withTimeout(parent, limit);
    return client.empty() ? ctx : withLookupClient(ctx, client);
  }
  static void expectGaveUp(Result<std::vector<IpAddr>> got, const std::string& what) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_TRUE(got.error().is(kLookup)) << what << ": " << got.error().text();
    EXPECT_TRUE(got.error().is(kDeadlineExceeded)) << what << ": " << got.error().text();
  }

  std::shared_ptr<ScriptedNames> names_ = std::make_shared<ScriptedNames>();
  ResolverPtr resolver_ = threadedResolver([n = names_](const std::string& host) { return n->lookup(host); },
                                           LookupLimits{4, 2});
};

// One client asks for five names that never answer: two calls run, the
// other three wait for that client's own places and give up at their
// deadlines. The two calls keep counting for that client after every caller
// left, so its next lookup waits too, while other clients and lookups
// without a client still find a place and are answered meanwhile.
TEST_F(ThreadedResolverTest, OneClientHoldsOnlyItsShareOfThePlaces) {
  // Their deadline passes once all five have asked and the client's two
  // calls run, however long that took.
  auto deadline = Context::withCancel(Context::background());
  std::latch started(5);
  std::vector<std::future<Result<std::vector<IpAddr>>>> greedy;
  for (int i = 0; i < 5; ++i) {
    greedy.push_back(lookupAsync("silent-" + std::to_string(i), "198.51.100.1", 20s, &started, deadline));
  }
  started.wait();
  const bool running = names_->waitRunning(2);
  EXPECT_FALSE(names_->runsMoreThan(2, 300ms)) << "a client held more than its share of the places";
  deadline->expire();
  ASSERT_TRUE(running);
  for (auto& g : greedy) expectGaveUp(g.get(), "a lookup of the greedy client");
  EXPECT_EQ(names_->callsOfSilentNames(), 2) << "a client held more than its share of the places";
  expectGaveUp(resolver_->lookupIp(underDeadline("198.51.100.1", 200ms), "silent-next"),
               "a lookup of the greedy client once its callers left");
  EXPECT_EQ(names_->calls("silent-next"), 0);

  for (const std::string client : {"198.51.100.2", "2001:db8::2", ""}) {
    auto got = resolver_->lookupIp(underDeadline(client, 5s), "answers.example");
    ASSERT_TRUE(got.has_value()) << "client '" << client << "': " << got.error().text();
    EXPECT_EQ(*got, std::vector<IpAddr>{*parseIp("192.0.2.7")});
  }
  EXPECT_EQ(names_->running(), 2) << "the greedy client's calls ended before the others were answered";
}

// An IPv6 client counts by its /64: one allocation holds countless
// addresses, and each of them would otherwise bring places of its own. Two
// addresses of one /64 fill its two places, a third address of it waits
// until its deadline, and another /64 is answered. An IPv4-mapped address
// shares its IPv4 address's places. (Eight places in all here, so only the
// share of a client can refuse.)
TEST_F(ThreadedResolverTest, AnIPv6ClientCountsByItsPrefix) {
  resolver_ = threadedResolver([n = names_](const std::string& host) { return n->lookup(host); }, LookupLimits{8, 2});
  std::vector<std::future<Result<std::vector<IpAddr>>>> held;
  held.push_back(lookupAsync("silent-0", "2001:db8:1:2::a", 10s));
  held.push_back(lookupAsync("silent-1", "2001:db8:1:2:ffff:ffff:ffff:ffff", 10s));
  held.push_back(lookupAsync("silent-2", "198.51.100.1", 10s));
  held.push_back(lookupAsync("silent-3", "::ffff:198.51.100.1", 10s));
  ASSERT_TRUE(names_->waitRunning(4));
  for (const std::string client : {"2001:db8:1:2::77", "198.51.100.1", "::ffff:198.51.100.1"}) {
    expectGaveUp(resolver_->lookupIp(underDeadline(client, 200ms), "answers.example"), "client " + client);
  }
  EXPECT_EQ(names_->calls("answers.example"), 0);
  for (const std::string client : {"2001:db8:1:3::a", "2001:db8:2:2::a", "198.51.100.2"}) {
    auto got = resolver_->lookupIp(underDeadline(client, 5s), "answers.example");
    EXPECT_TRUE(got.has_value()) << "client " << client << ": " << got.error().text();
  }

  names_->release();
  for (auto& h : held) EXPECT_TRUE(h.get().has_value());
}

// The per-client share sits beside the bound of the whole resolver: two
// clients that fill all four places leave a third client and lookups without
// a client waiting until their deadlines; a lookup under the background
// context runs on its caller's thread and needs no place. Once the calls
// return, their places serve the others again.
TEST_F(ThreadedResolverTest, ThePlacesOfTheWholeResolverStayBounded) {
  std::vector<std::future<Result<std::vector<IpAddr>>>> held;
  for (int i = 0; i < 4; ++i) held.push_back(lookupAsync("silent-" + std::to_string(i), i < 2 ? "a" : "b", 10s));
  ASSERT_TRUE(names_->waitRunning(4));
  expectGaveUp(resolver_->lookupIp(underDeadline("c", 200ms), "answers.example"), "a third client");
  expectGaveUp(resolver_->lookupIp(underDeadline("", 200ms), "answers.example"), "a lookup without a client");
  EXPECT_EQ(names_->calls("answers.example"), 0);
  EXPECT_TRUE(resolver_->lookupIp(Context::background(), "answers.example").has_value());

  names_->release();
  for (auto& h : held) EXPECT_TRUE(h.get().has_value());
  ASSERT_TRUE(names_->waitRunning(0));
  EXPECT_TRUE(resolver_->lookupIp(underDeadline("c", 5s), "answers.example").has_value());
}

// Lookups of one name at once share one call, whoever asks: a client whose
// places are all taken can still join, and needs none. A caller that joins
// under a shorter deadline gives up at its own deadline while the call goes
// on for the others. Once the call has returned, the next lookup of that
// name makes a call of its own.
TEST_F(ThreadedResolverTest, LookupsOfOneNameAtOnceShareOneCall) {
  auto first = lookupAsync("silent-shared", "a", 10s);
  auto other = lookupAsync("silent-other", "a", 10s);
  ASSERT_TRUE(names_->waitRunning(2));  // client a holds both its places
  std::latch started(3);
  auto sameClient = lookupAsync("silent-shared", "a", 10s, &started);
  auto otherClient = lookupAsync("silent-shared", "b", 10s, &started);
  auto noClient = lookupAsync("silent-shared", "", 10s, &started);
  started.wait();
  // Meanwhile the three have reached the call.
  expectGaveUp(resolver_->lookupIp(underDeadline("c", 200ms), "silent-shared"), "a caller with a short deadline");

  names_->release();
  for (auto* f : {&first, &other, &sameClient, &otherClient, &noClient}) {
    auto got = f->get();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, std::vector<IpAddr>{*parseIp("192.0.2.7")});
  }
  EXPECT_EQ(names_->calls("silent-shared"), 1);

  ASSERT_TRUE(resolver_->lookupIp(underDeadline("a", 5s), "silent-shared").has_value());
  EXPECT_EQ(names_->calls("silent-shared"), 2) << "an answer outlived its call";
}

}  // namespace
}  // namespace tq::http
