// One request/response exchange (one hop of a redirect chain) on a pooled
// curl slot: sets the handle up from a ClientRequest, runs it under a context
// (woken at once when the context ends) and captures status line, headers and
// body. What happens to the body is decided by a hook called as soon as the
// final header block has arrived. Used by HttpClient only; one Transfer is
// driven by one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/http/curl_pool.h"

namespace tq::http::detail {

enum class BodyAction {
  Keep,     // collect up to the body limit
  Stream,   // hand each chunk to onData
  Discard,  // read a little (so the connection may be reused), then stop
  Stop,     // end the transfer now; not an error
};

struct TransferSpec {
  const ClientRequest* request = nullptr;
  const url::Url* url = nullptr;
  const ClientOptions* options = nullptr;
  CURLSH* share = nullptr;
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 = none
  size_t bodyLimit = SIZE_MAX;
  std::function<BodyAction(ClientResponse& head)> onHead;  // required
  std::function<bool(std::string_view)> onData;           // for BodyAction::Stream
  // When set, the connection may only go to these addresses (the address
  // guard's answer for this hop's host).
  const std::vector<IpAddr>* pinned = nullptr;
};

struct TransferResult {
  ClientResponse response;
  bool headComplete = false;  // the final header block arrived
  bool stopped = false;       // ended on purpose by the limit, a callback or the hook
  bool canceled = false;      // the context ended during the transfer
  CURLcode code = CURLE_OK;
  std::string message;        // libcurl's description of a failure
  std::optional<Error> refused;  // the connect guard's first refusal
  // Why the answer's header frames its body past reading (two different
  // lengths, say); the transfer ended at that header, unseen by onHead.
  std::optional<std::string> badFraming;
};

// Checks that the request can be put on the wire (method token, header names
// and values without line breaks); the error text says what is wrong.
std::optional<std::string> invalidRequestReason(const ClientRequest& req);

// Runs one exchange on `slot`. The slot's easy handle is removed from its
// multi handle again before this returns.
TransferResult runTransfer(CurlSlot& slot, const ContextPtr& ctx, const TransferSpec& plan);

}  // namespace tq::http::detail
