// The libcurl handles behind one HttpClient: a share handle (DNS answers and
// TLS sessions, guarded by locks) and a free-list of transfer slots, each an
// easy handle driven by its own multi handle, which keeps that slot's open
// connections. Connections are not shared between slots, because libcurl does
// not support using one shared connection cache from concurrent threads;
// instead a slot that last talked to the same origin is handed out first.
// SlotPool and CurlShare are safe for concurrent use; a slot belongs to one
// transfer at a time.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tq::http::detail {

// Calls curl_global_init once per process.
void ensureCurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct CurlSlot {
  CurlEasyPtr easy;
  CurlMultiPtr multi;
  std::string origin;  // "scheme://host:port" of the last transfer, for reuse
  ~CurlSlot() {
    easy.reset();  // before the multi handle that holds its connections
    multi.reset();
  }
};

class SlotPool {
 public:
  // maxIdle: slots kept on the free-list; maxConnects: connections each keeps.
  SlotPool(size_t maxIdle, long maxConnects) : maxIdle_(maxIdle), maxConnects_(maxConnects) {}

  // A free slot, preferring one that last served `origin`; null when libcurl
  // cannot allocate one.
  std::unique_ptr<CurlSlot> take(std::string_view origin);
  // Returns a slot (its easy handle already removed from its multi handle).
  void give(std::unique_ptr<CurlSlot> slot);

 private:
  const size_t maxIdle_;
  const long maxConnects_;
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlSlot>> free_;  // most recently used last
};

}  // namespace tq::http::detail
