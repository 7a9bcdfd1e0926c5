// HMAC-SHA-256, MD5, a constant-time comparison and cryptographic random
// bytes (OpenSSL). Random bytes come through the RandomSource interface so
// tests can make them fail or repeat. All functions are safe from any thread;
// systemRandom() is a stateless process-wide source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tq {

// The raw 32-byte HMAC-SHA-256 of data under key.
std::string hmacSha256(std::string_view key, std::string_view data);

// The raw 16-byte MD5 digest (used for content fingerprints, never for secrets).
std::string md5(std::string_view data);

// True when both texts are equal; the time taken depends only on their
// lengths, never on where they differ. Texts of different lengths are unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the operating system's cryptographic generator.
Result<std::string> randomBytes(size_t n);

// A source of random bytes; the system one, or a test double.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<std::string> bytes(size_t n) = 0;
};

// The source backed by randomBytes.
RandomSource& systemRandom();

}  // namespace tq
