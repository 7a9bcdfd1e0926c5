// A ZIP archive read from bytes in memory (libzip): list the members, read one
// member with a cap on its size. Nothing touches the file system.
//
// A ZipArchive owns its copy of the bytes and its libzip handles; it is
// movable, not copyable, and belongs to one thread at a time (libzip's
// archive handle is not safe for concurrent use).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq {

// The error kind of bytes that are not a ZIP archive.
inline constexpr ErrorKind kNotZip{"not a zip archive"};
// The error kind of a member holding more bytes than the caller's cap.
inline constexpr ErrorKind kZipMemberTooLarge{"zip member past the size cap"};

// One member as the central directory describes it.
struct ZipMember {
  uint64_t index = 0;  // position in the archive, for read()
  std::string name;    // as stored ("dir/file.bin"; directories end in "/")
  uint64_t size = 0;   // uncompressed size as declared
  bool isDir() const { return !name.empty() && name.back() == '/'; }
};

class ZipArchive {
 public:
  // Opens the archive held in `bytes` (kept inside the archive). Bytes that
  // are not a ZIP archive give an error of kind kNotZip; a damaged archive
  // gives another error.
  static Result<ZipArchive> open(std::string bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Every member in archive order.
  const std::vector<ZipMember>& members() const { return members_; }

  // The uncompressed content of one member. At most maxBytes + 1 bytes are
  // ever read: a member holding more than maxBytes is refused with an error of
  // kind kZipMemberTooLarge, whatever size its header declares. A bad index,
  // an unreadable member or a checksum failure is an error.
  Result<std::string> read(uint64_t index, uint64_t maxBytes);

 private:
  struct Handles;
  explicit ZipArchive(std::unique_ptr<Handles> h, std::vector<ZipMember> members);

  std::unique_ptr<Handles> h_;
  std::vector<ZipMember> members_;
};

}  // namespace tq
