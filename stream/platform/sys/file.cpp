#include "platform/sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/core/log.h"

namespace tq {

namespace {

// "open /x: no such file or directory", with the kind set for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  if (err == ENOENT) return Error(kNotFound, std::move(text));
  return Error(std::move(text));
}

// Closes the descriptor when it leaves scope, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// fsync of the directory that holds path ("." for a bare name).
Status syncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", dir, errno));
  return {};
}

}  // namespace

Status FileSink::write(std::string_view piece) {
  if (used_ + piece.size() <= buf_.size()) {
    std::memcpy(buf_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
    return {};
  }
  if (auto st = flush(); !st) return st;
  // A piece as large as the buffer gains nothing from a copy.
  if (piece.size() >= buf_.size()) return writeAll(fd_, piece, path_);
  std::memcpy(buf_.data(), piece.data(), piece.size());
  used_ = piece.size();
  return {};
}

Status FileSink::flush() {
  const size_t n = used_;
  used_ = 0;
  return writeAll(fd_, std::string_view(buf_.data(), n), path_);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, mode, [data](FileSink& out) { return out.write(data); });
}

Status writeFileAtomic(const std::string& path, mode_t mode, const std::function<Status(FileSink&)>& fill) {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", tmp, errno));

  Status status;
  {
    FileSink out(fd.get(), tmp);
    status = fill(out);
    if (status) status = out.flush();
  }
  // Synced before the rename: otherwise a power cut can leave the new name
  // over blocks that never reached the disk, an empty or partial file.
  if (status && ::fsync(fd.get()) != 0) status = fail(pathError("sync", tmp, errno));
  if (fd.close() != 0 && status) status = fail(pathError("close", tmp, errno));
  if (status && ::rename(tmp.c_str(), path.c_str()) != 0) {
    status = fail(pathError("rename", tmp + " " + path, errno));
  }
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  // The rename itself is an entry of the directory: sync that too, or a
  // power cut can bring back the old name after the call returned.
  if (auto synced = syncDirectoryOf(path); !synced) {
    return fail(Error(kDirectoryNotSynced, synced.error().text(), synced.error()));
  }
  return {};
}

Status acceptInPlace(Status written, std::string_view who, std::string_view path) {
  if (written || !written.error().is(kDirectoryNotSynced)) return written;
  logf("{}: {} holds the change, but its folder could not be synced, so a power cut may still undo it: {}", who, path,
       written.error().text());
  return {};
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  // Make the parent first (skipping trailing and repeated slashes).
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  size_t slash = end;
  while (slash > 0 && dir[slash - 1] != '/') --slash;
  while (slash > 0 && dir[slash - 1] == '/') --slash;
  if (slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, err));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) { return readFile(path, SIZE_MAX); }

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes));
  }
  char buf[64 * 1024];
  while (out.size() < maxBytes) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(pathError("readdirent", dir, err));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tq
