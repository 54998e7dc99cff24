/*
 * Turns the relay's running counts into metric families, one push_back per family, in a fixed
 * order. Nothing is counted here: each value comes from the Counters object, which is only read,
 * and the state changed is the caller's vector. Most families are built in a single helper call.
 * Close reasons and HTTP answers are held in a local first, because samples are added to them
 * before they are moved into the vector.
 */
#include "websocket/ws_metrics.h"

#include "core/counter_metrics.h"

namespace nr {

// Existing entries in out are kept, so calling this twice on one vector would list every family
// twice.
void addWebSocketMetrics(std::vector<metrics::Family>& out, const Counters& c, bool perUser) {
  using metrics::byLabel, metrics::openNow, metrics::total;
  out.push_back(openNow(c, "notify_relay_ws_connections", "Open WebSocket connections.", Count::WsOpened,
                        Count::WsClosed));
  out.push_back(openNow(c, "notify_relay_http_connections", "Open HTTP connections not (yet) upgraded.",
                        Count::HttpOpened, Count::HttpClosed));
  out.push_back(total(c, "notify_relay_ws_connections_opened_total", "WebSocket connections opened (after the 101).",
                      Count::WsOpened));
  // Each reason has its own counter, apart from the WsClosed one used for the open connections
  // above. A new close reason needs a row here, or it will not show up in this family.
  auto closed = byLabel(c, "notify_relay_ws_connections_closed_total", "WebSocket connections ended, by reason.",
                        "reason",
                        {{"client", Count::WsClosedClient},
                         {"error", Count::WsClosedError},
                         {"write_timeout", Count::WsClosedWriteTimeout},
                         {"slow_consumer", Count::WsClosedSlowConsumer},
                         {"read_limit", Count::WsClosedReadLimit},
                         {"shutdown", Count::WsClosedShutdown},
                         {"token_expired", Count::WsClosedExpired}});
  // Only where a user may have several connections can one push another out.
  if (perUser) closed.sample(static_cast<double>(c.total(Count::WsClosedTooMany)), {{"reason", "too_many_connections"}});
  // The move leaves closed unspecified, so any further sample has to be added before this line.
  out.push_back(std::move(closed));
  out.push_back(byLabel(c, "notify_relay_ws_handshakes_refused_total",
                        "WebSocket handshakes refused for their token, by reason.", "reason",
                        {{"missing_token", Count::RefusedMissingToken},
                         {"invalid_token", Count::RefusedInvalidToken},
                         {"token_expired", Count::RefusedTokenExpired},
                         {"token_not_yet_valid", Count::RefusedTokenNotYetValid},
                         {"other_user", Count::RefusedOtherUser}}));
  out.push_back(total(c, "notify_relay_http_connections_opened_total", "HTTP connections accepted and served.",
                      Count::HttpOpened));
  out.push_back(total(c, "notify_relay_http_connections_refused_total",
                      "HTTP connections answered 503 for the connection limit.", Count::HttpRefused));
  out.push_back(total(c, "notify_relay_echoes_total", "Records echoed to the WebSocket client that sent them.",
                      Count::Echoes));
  out.push_back(total(c, "notify_relay_ws_write_timeouts_total", "Record writes that ran out of time.",
                      Count::WriteTimeouts));
  auto answers = metrics::counter("notify_relay_http_answers_total", "HTTP answers on the WebSocket port, by status.");
  // Slots past the end of kHttpStatuses are labelled "other". With a table of 5 statuses and 6
  // slots, i = 0 to 4 give codes and i = 5 gives "other"; a seventh slot would repeat that label
  // within the family.
  for (size_t i = 0; i < kHttpStatusSlots; ++i)
    answers.sample(static_cast<double>(c.httpTotal(i)),
                   {{"status", i < kHttpStatuses.size() ? std::to_string(kHttpStatuses[i]) : "other"}});
  out.push_back(std::move(answers));
}

}  // namespace nr
