// Test helper: builds a ZIP archive in memory with libzip itself, so tests of
// ZIP readers need no fixture files. Test code only; no shared state.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tq::testing {

// One member: a name ending in "/" adds a directory, anything else a file.
struct zipEntry {
  std::string name;
  std::string data;
  bool stored = false;  // kept uncompressed instead of deflated
};

// The bytes of a ZIP archive holding these members in this order.
// Throws std::runtime_error when libzip refuses.
inline std::string buildZip(const std::vector<zipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_source_free(out);
    throw std::runtime_error("zip open");
  }
  for (const auto& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the data at zip_close; entries outlives that.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t at = s == nullptr ? -1 : zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (at < 0) {
      if (s) zip_source_free(s);
      zip_discard(za);
      zip_source_free(out);
      throw std::runtime_error("zip add");
    }
    if (e.stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(out);
    throw std::runtime_error("zip close");
  }
  std::string bytes;
  if (zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    const zip_int64_t n = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    if (n > 0) {
      bytes.resize(static_cast<size_t>(n));
      zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(n));
    }
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

}  // namespace tq::testing
