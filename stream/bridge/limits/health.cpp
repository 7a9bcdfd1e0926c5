/*
 * Answers each request with the relay counters and both budgets as one JSON line, read at that
 * moment through references. The values are loaded one by one without a common lock, so under load
 * they need not belong to one instant.
 */
#include "bridge/limits/health.h"

#include "platform/http/request.h"
#include "platform/json/writer.h"

namespace tq::bridge {

http::Handler healthHandler(HealthDeps d) {
  // The copy holds only references, so the counters and budgets must outlive the handler.
  return [d](http::ResponseWriter& w, http::Request&) {
    json::JsonWriter j;
    j.beginObject();  // members in alphabetical order
    j.key("active");
    j.value(d.cnt.active.load());
    j.key("budget_cap");
    j.value(d.relay.cap());
    j.key("budget_used");
    j.value(d.relay.used());
    j.key("degraded");
    j.value(d.relay.spent());
    j.key("dialed");
    j.value(d.cnt.dialed.load());
    j.key("iptv_budget_cap");
    j.value(d.iptv.cap());
    j.key("iptv_budget_used");
    j.value(d.iptv.used());
    j.key("refused");
    j.value(d.cnt.refused.load());
    j.key("relayed_down");
    j.value(d.cnt.bytesDown.load());
    j.key("relayed_up");
    j.value(d.cnt.bytesUp.load());
    j.endObject();
    std::string body = j.take();
    body += '\n';
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(body);
  };
}

}  // namespace tq::bridge
