#pragma once
// Port 8088's metrics: HTTP and WebSocket connections, how WebSocket
// connections ended, handshakes refused for their token, echoes, write
// time-outs and HTTP answers by status.

#include "base/metric_list.h"
#include "core/counters.h"

namespace nr {

// Appends the families for a scrape; perUser: users may have several
// connections (a bound per user), so one may push another out.
void addWebSocketMetrics(std::vector<metrics::Family>& out, const Counters& counters, bool perUser = false);

}  // namespace nr
