#include "platform/sys/zip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace tq {

namespace {

struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using zipFilePtr = std::unique_ptr<zip_file_t, zipFileCloser>;

std::string errorText(zip_error_t* e) { return zip_error_strerror(e); }

}  // namespace

// The bytes live on the heap so that libzip's pointer into them survives a
// move of the archive. The archive handle owns the source once open succeeds.
struct ZipArchive::Handles {
  std::string bytes;
  zip_t* za = nullptr;
  ~Handles() {
    if (za) zip_discard(za);
  }
};

Result<ZipArchive> ZipArchive::open(std::string bytes) {
  // libzip takes zero bytes for an empty archive; an archive always has at
  // least its end record, so nothing at all is no archive.
  if (bytes.empty()) return fail(Error(kNotZip, "zip: not a zip archive"));
  auto h = std::make_unique<Handles>();
  h->bytes = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(h->bytes.data(), h->bytes.size(), 0, &err);
  if (src == nullptr) {
    Error e(fmt::format("zip: {}", errorText(&err)));
    zip_error_fini(&err);
    return fail(e);
  }
  h->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (h->za == nullptr) {
    zip_source_free(src);
    const int code = zip_error_code_zip(&err);
    Error e = code == ZIP_ER_NOZIP ? Error(kNotZip, "zip: not a zip archive")
                                   : Error(fmt::format("zip: {}", errorText(&err)));
    zip_error_fini(&err);
    return fail(e);
  }
  zip_error_fini(&err);

  const zip_int64_t n = zip_get_num_entries(h->za, 0);
  std::vector<ZipMember> members;
  members.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(h->za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    ZipMember m;
    m.index = static_cast<uint64_t>(i);
    if (st.valid & ZIP_STAT_NAME) m.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) m.size = st.size;
    members.push_back(std::move(m));
  }
  return ZipArchive(std::move(h), std::move(members));
}

ZipArchive::ZipArchive(std::unique_ptr<Handles> h, std::vector<ZipMember> members)
    : h_(std::move(h)), members_(std::move(members)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<std::string> ZipArchive::read(uint64_t index, uint64_t maxBytes) {
  if (!h_ || !h_->za) return fail(Error("zip: archive is closed"));
  zipFilePtr f(zip_fopen_index(h_->za, index, 0));
  if (!f) return failf("zip: member {}: {}", index, zip_strerror(h_->za));
  std::string out;
  // One byte past the cap tells an over-long member from one that fits,
  // without trusting the size its header declares.
  const uint64_t want = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  char buf[64 * 1024];
  while (out.size() < want) {
    const uint64_t ask = std::min<uint64_t>(sizeof buf, want - out.size());
    const zip_int64_t got = zip_fread(f.get(), buf, ask);
    if (got < 0) return failf("zip: member {}: {}", index, zip_file_strerror(f.get()));
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  if (out.size() > maxBytes) {
    return fail(Error(kZipMemberTooLarge, fmt::format("zip: member {} holds more than {} bytes", index, maxBytes)));
  }
  return out;
}

}  // namespace tq
