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

}  // namespace tq::http
