#include "bridge/relay/hello.h"

#include "bridge/fetch/address_policy.h"
#include "platform/json/decode.h"
#include "platform/json/value.h"
#include "platform/sys/ip.h"

namespace tq::bridge {

// Found by argument-dependent lookup, so outside the anonymous namespace.
static tq::Status readJson(const json::Node& v, Hello& h) {
  if (!v.isObject() && !v.isNull()) return fail(Error("hello: not an object"));
  return json::ObjectReader(v).field("proto", h.proto).field("host", h.host).field("port", h.port).done();
}

namespace {

// Mail submission and relay ports: an open relay to them is a spam relay.
bool mailPort(int64_t port) { return port == 25 || port == 465 || port == 587; }

}  // namespace

std::optional<Hello> parseHello(std::string_view text) {
  Hello h;
  // The hello is one WebSocket message, within the socket's message limit,
  // and its record keeps nothing but three members.
  if (!json::decodeWhole(text, h, json::budgetFor(text.size()))) return std::nullopt;
  return h;
}

std::string Target::text() const {
  const std::string addr = ipString(ip);
  return ip.is4() ? addr + ":" + std::to_string(port) : "[" + addr + "]:" + std::to_string(port);
}

std::optional<std::string> checkHello(const Hello& h, Target& target) {
  auto ip = parseIp(h.host);
  if (!ip || !publicUnicast(ip)) return "target not permitted";
  if (h.port < 1 || h.port > 65535) return "bad port";
  if (mailPort(h.port)) return "port not permitted";
  target.ip = *ip;  // IPv4-mapped addresses dial and print as IPv4
  target.port = static_cast<uint16_t>(h.port);
  return std::nullopt;
}

}  // namespace tq::bridge
