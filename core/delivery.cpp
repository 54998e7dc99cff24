#include "core/delivery.h"

#include <boost/asio/bind_executor.hpp>
#include <memory>

#include "base/console.h"
#include "core/texts.h"

namespace nr {

namespace {

// Encoded records above this size do not keep their buffer afterwards.
constexpr size_t kKeptEncodeBuffer = 64 * 1024;

}  // namespace

void Delivery::deliver(const Notification& record, const asio::any_io_executor& ex, Done done) {
  const auto start = Clock::now();
  thread_local std::string encoded;
  encoded.clear();
  Error enc = encodeNotification(record, encoded);
  if (enc) encoded.clear();
  deliverEncoded(record.MainUID, record.Details, encoded, std::move(enc), ex, std::move(done), start);
  if (encoded.capacity() > kKeptEncodeBuffer) std::string().swap(encoded);
}

void Delivery::deliverEncoded(std::string_view userId, std::string_view details, std::string_view payload,
                              Error encodeErr, const asio::any_io_executor& ex, Done done,
                              Clock::time_point start) {
  deliverVia(userId, details, payload, std::move(encodeErr), ex, std::move(done), start, true);
}

void Delivery::deliverFromBroker(std::string_view userId, std::string_view details, std::string_view payload,
                                 Error encodeErr, const asio::any_io_executor& ex, Done done) {
  deliverVia(userId, details, payload, std::move(encodeErr), ex, std::move(done), Clock::now(), false);
}

void Delivery::deliverVia(std::string_view userId, std::string_view details, std::string_view payload,
                          Error encodeErr, const asio::any_io_executor& ex, Done done, Clock::time_point start,
                          bool mayPublish) {
  std::string line;
  line.reserve(userId.size() + details.size() + 36);
  text::appendSendingNotification(line, userId, details);
  const bool printed = tryPrint(line);
  if (printed && queuedWrites_) {
    deliverPlaced(userId, details, payload, std::move(encodeErr), ex, std::move(done), start, mayPublish);
    return;
  }
  if (printed && wsMu_.try_lock()) {
    deliverHeld(userId, details, payload, std::move(encodeErr), ex, std::move(done), start, mayPublish);
    return;
  }
  // The console or the lock is busy: wait for them on ex, with copies of
  // what is needed.
  struct Waiting {
    std::string userId, details, payload;
    Error encodeErr;
    asio::any_io_executor ex;
    Done done;
    Clock::time_point start;
    bool mayPublish;
  };
  // The details are only needed when a record that did not encode may go
  // to the broker.
  const bool keepDetails = encodeErr && mayPublish && broker_;
  auto w = std::make_shared<Waiting>(Waiting{std::string(userId), keepDetails ? std::string(details) : std::string(),
                                             std::string(payload), std::move(encodeErr), ex, std::move(done), start,
                                             mayPublish});
  if (queuedWrites_) {
    printThen(std::move(line), ex, [this, w] {
      deliverPlaced(w->userId, w->details, w->payload, std::move(w->encodeErr), w->ex, std::move(w->done), w->start,
                    w->mayPublish);
    });
    return;
  }
  auto lockThenDeliver = [this, w] {
    wsMu_.async_lock(asio::bind_executor(w->ex, [this, w] {
      deliverHeld(w->userId, w->details, w->payload, std::move(w->encodeErr), w->ex, std::move(w->done), w->start,
                  w->mayPublish);
    }));
  };
  if (printed) lockThenDeliver();  // only the lock was busy
  else printThen(std::move(line), ex, std::move(lockThenDeliver));
}

void Delivery::deliverPlaced(std::string_view userId, std::string_view details, std::string_view payload,
                             Error encodeErr, const asio::any_io_executor& ex, Done done, Clock::time_point start,
                             bool mayPublish) {
  // The record's outcome is its own: counted and logged whenever it comes,
  // with the lock long gone. A record that could not be encoded goes out as
  // an empty message, and its encoding error is its failure whatever the
  // write does: that is counted and logged as soon as the record has its
  // place, before the caller hears back.
  Connection::Done outcome;
  if (encodeErr) outcome = [](Error) {};
  else outcome = [this, ex, start](Error err) {
    if (!counted(err, start)) logThen(text::deliveryFailed(err.text()), ex, [] {});
  };
  const Payload record(payload);
  enum { Published, Nobody, Placed, Refused, SendHere } placed = Nobody;
  ConnectionPtr here;
  Error refused;
  ws_.visit(userId, [&](const ConnectionPtr& conn) {
    if (!conn && mayPublish && broker_) {
      // Handed over before the lock goes, so that records for one user
      // leave this node in the order of their calls.
      broker_->publish(userId, details, payload, encodeErr, ex, std::move(done));
      placed = Published;
    } else if (!conn) {
      placed = Nobody;
    } else {
      switch (conn->place(record, outcome, refused)) {
        case Connection::Placement::Queued:
          placed = Placed;
          break;
        case Connection::Placement::Refused:
          placed = Refused;
          break;
        case Connection::Placement::SendHere:
          here = conn;
          placed = SendHere;
          break;
      }
    }
  });
  if (encodeErr && placed != Published && placed != Nobody) {
    counted(encodeErr, start);
    logThen(text::deliveryFailed(encodeErr.text()), ex, [] {});
  }
  switch (placed) {
    case Published:
      return;
    case Nobody:
      counters_.add(Count::NotConnected);
      break;
    case Refused:
      outcome(std::move(refused));
      break;
    case SendHere:
      here->sendPlaced(record.view(), std::move(outcome));
      break;
    case Placed:
      break;
  }
  done();
}

bool Delivery::counted(const Error& failure, Clock::time_point start) {
  if (failure) {
    counters_.add(Count::WriteFailed);
    return false;
  }
  counters_.add(Count::Delivered);
  counters_.duration(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
  return true;
}

void Delivery::deliverHeld(std::string_view userId, std::string_view details, std::string_view payload,
                           Error encodeErr, const asio::any_io_executor& ex, Done done, Clock::time_point start,
                           bool mayPublish) {
  ConnectionPtr conn = ws_.find(userId);
  if (!conn && mayPublish && broker_) {
    // Handed over before the lock goes, so that records for one user leave
    // this node in the order of their calls.
    broker_->publish(userId, details, payload, encodeErr, ex, std::move(done));
    wsMu_.unlock();
    return;
  }
  if (!conn) {
    counters_.add(Count::NotConnected);
    wsMu_.unlock();
    done();
    return;
  }
  conn->write(payload, [this, ex, encodeErr = std::move(encodeErr), done = std::move(done), start](Error err) mutable {
    // A record that could not be encoded went out as an empty message; its
    // encoding error is the delivery's failure.
    const Error& failure = encodeErr ? encodeErr : err;
    if (counted(failure, start)) {
      wsMu_.unlock();
      done();
      return;
    }
    // The lock is held until the failure's line has its place.
    logThen(text::deliveryFailed(failure.text()), ex, [this, done = std::move(done)] {
      wsMu_.unlock();
      done();
    });
  });
}

}  // namespace nr
