// /bridge/announce: one "started" announce to an HTTP(S) tracker on a
// browser's behalf, answered as JSON with an open cross-origin header.
// Holds no slot and charges no budget.
#pragma once

#include <memory>
#include <string>

#include "bridge/fetch/address_policy.h"
#include "platform/http/client.h"
#include "platform/http/response_writer.h"

namespace tq::bridge {

struct AnnounceDeps {
  Resolver resolve;
  std::shared_ptr<http::HttpClient> client;  // see announceClient()
};

// The shared announce client: 12 seconds in all, redirects only to public
// hosts and at most three of them.
std::shared_ptr<http::HttpClient> announceClient(Resolver resolve);

// n characters of [a-z0-9] for the peer id.
std::string randomID(int n);

// The tracker address with the announce query added before any fragment,
// which is dropped.
std::string announceAddress(const url::Url& tracker, const std::string& infoHash, const std::string& peerId);

http::Handler announceHandler(AnnounceDeps deps);

}  // namespace tq::bridge
