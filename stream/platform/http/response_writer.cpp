/*
 * Keeps a taken-over socket with one owner, a move leaving -1 behind, and picks between handing
 * over owned bytes and a plain write.
 */
#include "platform/http/response_writer.h"

#include <unistd.h>

namespace tq::http {

TakenConnection& TakenConnection::operator=(TakenConnection&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    buffered = std::move(o.buffered);
    o.fd = -1;
  }
  return *this;
}

TakenConnection::~TakenConnection() {
  if (fd >= 0) ::close(fd);
}

Status writeShared(ResponseWriter& w, SharedBytes data) {
  if (auto* shared = dynamic_cast<SharedBodyWriter*>(&w)) return shared->writeShared(std::move(data));
  // Null data succeeds without sending the header.
  return data ? w.write(*data) : Status{};
}

}  // namespace tq::http
