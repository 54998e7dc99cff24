#pragma once
// The one path by which a notification reaches a connection, whatever its
// source: the console line, the encoding (once, before any lock), and under
// the registry's lock the look-up and the write (with send queues: the
// user's shard lock, and the record's place in the connection's queue).

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/error.h"
#include "core/broker.h"
#include "core/counters.h"
#include "core/notification.h"
#include "core/receipt.h"
#include "core/registry.h"

namespace nr {

class Delivery {
 public:
  using Done = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  Delivery(Registry& ws, AsyncMutex& wsMu, Counters& counters) : ws_(ws), wsMu_(wsMu), counters_(counters) {}

  // Prints "Sending notifjcation to user <MainUID> : <Details>", then
  // delivers the record to the connection registered under its MainUID, if
  // any. done() runs once the delivery has ended, whatever came of it: on
  // the calling thread when the registry lock was free and the socket took
  // the record at once, otherwise on `ex` or on the connection's executor.
  // Never waits on the calling thread. A record written is counted with its
  // duration, from this call to the end of the write (or to its place in
  // the connection's send queue).
  //
  // With a receipt, the delivery also reports where the record went and
  // how its writes ended (see Receipt); settle() is called on it just
  // before done().
  void deliver(const Notification& record, const asio::any_io_executor& ex, Done done,
               ReceiptPtr receipt = nullptr);

  // The same for a record already encoded (payload) or found not to encode
  // (encodeErr set, payload empty: one empty message goes out and the
  // encoding error is what is logged).
  void deliverEncoded(std::string_view userId, std::string_view details, std::string_view payload,
                      Error encodeErr, const asio::any_io_executor& ex, Done done,
                      Clock::time_point start = Clock::now(), ReceiptPtr receipt = nullptr);

  // Connections with a send queue: a delivery takes only its user's shard
  // of the registry, for as long as the record takes to find its place in
  // the connection's order, and the record's outcome (counted and, when it
  // failed, logged) may come later. Without it (the default) a delivery
  // holds the registry's one lock until its write ends. Set before the
  // first delivery.
  void setQueuedWrites(bool queued) { queuedWrites_ = queued; }

  // With a broker, a record for a user nobody holds here goes to the broker
  // (under the registry lock, so in the order of the calls) instead of
  // being counted as not connected. Set before the first delivery.
  void setBroker(Broker* broker) { broker_ = broker; }

  // A record another node handed over through the broker, for a user held
  // here: the same line, look-up, write and failure log as any delivery,
  // but a user found gone is not handed back to the broker. With a receipt:
  // the writes here, for the node that asked for a report.
  void deliverFromBroker(std::string_view userId, std::string_view details, std::string_view payload,
                         Error encodeErr, const asio::any_io_executor& ex, Done done,
                         ReceiptPtr receipt = nullptr);

 private:
  // One delivery on its way: the record (views that live as long as the
  // call that hands it over, or its copies while it waits), where its end
  // is reported, and whether a user not held here goes to the broker.
  struct Job {
    std::string_view userId, details, payload;
    Error encodeErr;
    asio::any_io_executor ex;
    Done done;
    Clock::time_point start;
    bool mayPublish;
    ReceiptPtr receipt{};  // none: nobody asked
  };

  // The line, then the look-up and the write (or the wait for the console
  // or the lock, with copies of what is needed).
  void deliverVia(Job job);
  // With send queues: under the user's shard lock alone, look-up and the
  // record's place in its connection's order (or hand-over to the broker);
  // then, with the lock let go, the write when it is this thread's, done.
  void deliverPlaced(Job& job);
  // Without: with the one lock held, look-up, write (or hand-over to the
  // broker), log, unlock, done.
  void deliverHeld(Job& job);
  // The same two for users with several connections (a bound per user):
  // the record goes to each of them, and with a broker also to the other
  // nodes, whether or not some are here.
  void deliverPlacedToAll(Job& job);
  void deliverHeldToAll(Job& job);
  // A record's outcome on one connection, counted and logged (see
  // deliverPlaced).
  Connection::Done outcomeOf(const Job& job);

  // Hands the record to the broker (the receipt told first).
  void publishJob(Job& job, Done done);

  // Counts a record's outcome (with its duration when written); true when
  // it was written.
  bool counted(const Error& failure, Clock::time_point start);

  Registry& ws_;
  AsyncMutex& wsMu_;
  Counters& counters_;
  Broker* broker_ = nullptr;
  bool queuedWrites_ = false;
};

}  // namespace nr
