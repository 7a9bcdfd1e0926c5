// Files as the stores keep them: whole-file reads, atomic replacement
// (write NAME.tmp, sync it, rename it over NAME, sync the directory),
// directory creation and sorted directory listings. Calls on different paths
// are safe from any thread; writers of the same path must be serialised by
// their owner.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq {

// The error kind of a path (or a parent) that does not exist.
inline constexpr ErrorKind kNotFound{"file does not exist"};
// The error kind of an atomic write whose new content took the old one's
// place but whose directory could not be synced: readers see the new
// content, which a power cut may still take back.
inline constexpr ErrorKind kDirectoryNotSynced{"directory not synced"};

// The content of a file being written, handed over piece by piece: pieces
// gather in a buffer of fixed size that is written out whenever it fills, so
// a content of any length is written without a buffer of its length.
class FileSink {
 public:
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Status write(std::string_view piece);

 private:
  friend Status writeFileAtomic(const std::string&, mode_t, const std::function<Status(FileSink&)>&);
  FileSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Status flush();

  const int fd_;
  const std::string& path_;
  size_t used_ = 0;
  std::array<char, 64 * 1024> buf_;
};

// Writes data to path + ".tmp" (created with `mode` under the umask, or
// truncated when it exists), fsyncs it, renames it over path and fsyncs the
// directory, so readers see the old or the new content, never a mix, and
// once the call returns a power cut keeps the new one. On a failure before
// the rename the temporary file is removed and path is left as it was; a
// failed directory sync comes after the new content is in place and is an
// error of kind kDirectoryNotSynced.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// The same with the content that `fill` writes to its sink; a failure that
// fill returns ends the write like a failed write of the file.
Status writeFileAtomic(const std::string& path, mode_t mode, const std::function<Status(FileSink&)>& fill);

// The one rule of the stores for an atomic write of their file: a write
// whose new content is in place (it succeeded, or only the directory sync
// failed) is a change made, because it is what the next start reads; the
// failed sync is only logged, as `who`'s, with a word that a power cut may
// still undo the change. Any other failure is returned as it is: the file
// still holds the old content.
Status acceptInPlace(Status written, std::string_view who, std::string_view path);

// Creates dir and every missing parent with `mode` (under the umask). An
// existing directory is fine; an existing non-directory is an error.
Status mkdirAll(const std::string& dir, mode_t mode);

// The whole content. A missing file is an error of kind kNotFound.
Result<std::string> readFile(const std::string& path);
// At most `maxBytes` of the content (read one byte past a limit to tell a
// file that exceeds it).
Result<std::string> readFile(const std::string& path, size_t maxBytes);

// The names of the entries of dir (without "." and ".."), sorted by bytes.
// A missing directory is an error of kind kNotFound.
Result<std::vector<std::string>> readDirNames(const std::string& dir);

}  // namespace tq
