/*
 * Wraps OpenSSL's one-shot MAC, digest and random calls in functions that take string views and
 * return raw bytes, not hex. The MAC and the digest abort the process when OpenSSL fails, while
 * random generation returns an error whose text comes from OpenSSL's error queue. The RandomSource
 * object forwards to randomBytes, so both routes fail in the same way.
 */
#include "platform/sys/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace tq {

namespace {

// Reports the oldest queued error, then empties the queue so that leftovers are not blamed on a
// later failure.
std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

class SystemRandom final : public RandomSource {
 public:
  Result<std::string> bytes(size_t n) override { return randomBytes(n); }
};

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  // A static key buffer keeps an empty key pointer non-null, which OpenSSL wants.
  static const unsigned char kEmpty[1] = {0};
  const auto* k = key.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), d, data.size(), out,
                sizeof out, &outLen) == nullptr) {
    // Only a broken OpenSSL installation gets here; there is no sound digest to give.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (EVP_Digest(data.data(), data.size(), out, &outLen, EVP_md5(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits pile up through OR and are never cleared: 'c' ^ 'd' is 0x07. As diff is
  // volatile, the compiler must keep each update and cannot leave the loop early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so larger requests are filled in pieces.
    const size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      return fail(Error(opensslError("crypto/rand")));
    }
    done += chunk;
  }
  return out;
}

RandomSource& systemRandom() {
  static SystemRandom source;
  return source;
}

}  // namespace tq
