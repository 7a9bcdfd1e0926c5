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

Status writeShared(ResponseWriter& w, std::shared_ptr<const std::string> data) {
  if (auto* shared = dynamic_cast<SharedBodyWriter*>(&w)) return shared->writeShared(std::move(data));
  return data ? w.write(*data) : Status{};
}

std::shared_ptr<const std::string> ownedBytes(std::string bytes) {
  // An eighth spare is kept: giving it back costs a copy of the whole answer.
  if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace tq::http
