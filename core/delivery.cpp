#include "core/delivery.h"

#include <boost/asio/bind_executor.hpp>
#include <memory>

#include "core/console.h"
#include "core/texts.h"

namespace nr {

namespace {

// Encoded records above this size do not keep their buffer afterwards.
constexpr size_t kKeptEncodeBuffer = 64 * 1024;

}  // namespace

void Delivery::deliver(const Notification& record, const asio::any_io_executor& ex, Done done) {
  thread_local std::string encoded;
  encoded.clear();
  Error enc = encodeNotification(record, encoded);
  if (enc) encoded.clear();
  deliverEncoded(record.MainUID, record.Details, encoded, std::move(enc), ex, std::move(done));
  if (encoded.capacity() > kKeptEncodeBuffer) std::string().swap(encoded);
}

void Delivery::deliverEncoded(std::string_view userId, std::string_view details, std::string_view payload,
                              Error encodeErr, const asio::any_io_executor& ex, Done done) {
  {
    std::string line;
    line.reserve(userId.size() + details.size() + 36);
    text::appendSendingNotification(line, userId, details);
    print(line);
  }
  if (wsMu_.try_lock()) {
    deliverHeld(userId, payload, std::move(encodeErr), std::move(done));
    return;
  }
  // The lock is busy: wait for it on ex with copies of what is needed.
  struct Waiting {
    std::string userId, payload;
    Error encodeErr;
    Done done;
  };
  auto w = std::make_shared<Waiting>(Waiting{std::string(userId), std::string(payload), std::move(encodeErr),
                                             std::move(done)});
  wsMu_.async_lock(asio::bind_executor(ex, [this, w] {
    deliverHeld(w->userId, w->payload, std::move(w->encodeErr), std::move(w->done));
  }));
}

void Delivery::deliverHeld(std::string_view userId, std::string_view payload, Error encodeErr, Done done) {
  ConnectionPtr conn = ws_.find(userId);
  if (!conn) {
    counters_.add(Count::NotConnected);
    wsMu_.unlock();
    done();
    return;
  }
  conn->write(payload, [this, encodeErr = std::move(encodeErr), done = std::move(done)](Error err) {
    // A record that could not be encoded went out as an empty message; its
    // encoding error is the delivery's failure.
    const Error& failure = encodeErr ? encodeErr : err;
    if (failure) {
      counters_.add(Count::WriteFailed);
      logLine(text::deliveryFailed(failure.text()));
    } else {
      counters_.add(Count::Delivered);
    }
    wsMu_.unlock();
    done();
  });
}

}  // namespace nr
