/*
 * Sets up libcurl's global state on first need, then hands out transfer slots and takes them back.
 * A slot moves out of the free-list in take and returns through give, both under the pool's mutex,
 * while a new slot is built outside it. The share handle calls lock and unlock with its
 * CurlShare's address, so that object must outlive the transfers using it.
 */
#include "platform/http/curl_pool.h"

namespace tq::http::detail {

void ensureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlShare::CurlShare() {
  ensureCurlGlobalInit();
  share_ = curl_share_init();
  if (share_ == nullptr) return;  // transfers then run without sharing
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // One mutex per kind of data, so DNS lookups don't wait for TLS sessions. unlock repeats this
  // range test to stay paired.
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<CurlShare*>(self)->locks_[data].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<CurlShare*>(self)->locks_[data].unlock();
}

std::unique_ptr<CurlSlot> SlotPool::take(std::string_view origin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      auto it = free_.end();
      for (auto i = free_.rbegin(); i != free_.rend(); ++i) {
        if ((*i)->origin == origin) {
          // base() points one past the element: for a match at index 1, i.base() is index 2 and
          // this is index 1.
          it = std::next(i).base();
          break;
        }
      }
      if (it == free_.end()) it = std::prev(free_.end());
      std::unique_ptr<CurlSlot> slot = std::move(*it);
      free_.erase(it);
      return slot;
    }
  }
  ensureCurlGlobalInit();
  auto slot = std::make_unique<CurlSlot>();
  slot->easy.reset(curl_easy_init());
  slot->multi.reset(curl_multi_init());
  if (!slot->easy || !slot->multi) return nullptr;
  curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, maxConnects_);
  return slot;
}

void SlotPool::give(std::unique_ptr<CurlSlot> slot) {
  // Declared before the guard, so it is destroyed after the mutex is released.
  std::unique_ptr<CurlSlot> dropped;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(std::move(slot));
  if (free_.size() > maxIdle_) {
    dropped = std::move(free_.front());
    free_.erase(free_.begin());
  }
}

}  // namespace tq::http::detail
