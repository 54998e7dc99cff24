#include "core/delivery.h"

#include <boost/asio/bind_executor.hpp>
#include <atomic>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/console.h"
#include "core/texts.h"

namespace nr {

namespace {

// Encoded records above this size do not keep their buffer afterwards.
constexpr size_t kKeptEncodeBuffer = 64 * 1024;

}  // namespace

void Delivery::deliver(const Notification& record, const asio::any_io_executor& ex, Done done,
                       ReceiptPtr receipt) {
  const auto start = Clock::now();
  thread_local std::string encoded;
  encoded.clear();
  Error enc = encodeNotification(record, encoded);
  if (enc) encoded.clear();
  deliverEncoded(record.MainUID, record.Details, encoded, std::move(enc), ex, std::move(done), start,
                 std::move(receipt));
  if (encoded.capacity() > kKeptEncodeBuffer) std::string().swap(encoded);
}

void Delivery::deliverEncoded(std::string_view userId, std::string_view details, std::string_view payload,
                              Error encodeErr, const asio::any_io_executor& ex, Done done,
                              Clock::time_point start, ReceiptPtr receipt) {
  deliverVia({userId, details, payload, std::move(encodeErr), ex, std::move(done), start, true, std::move(receipt)});
}

void Delivery::deliverFromBroker(std::string_view userId, std::string_view details, std::string_view payload,
                                 Error encodeErr, const asio::any_io_executor& ex, Done done,
                                 ReceiptPtr receipt) {
  deliverVia({userId, details, payload, std::move(encodeErr), ex, std::move(done), Clock::now(), false,
              std::move(receipt)});
}

void Delivery::publishJob(Job& job, Done done) {
  if (job.receipt) job.receipt->publishing();
  broker_->publish(job.userId, job.details, job.payload, job.encodeErr, job.ex, std::move(done), job.receipt);
}

void Delivery::deliverVia(Job job) {
  // The line's buffer is the thread's: the batch copies what it takes.
  thread_local std::string line;
  line.clear();
  struct KeepSmall {
    ~KeepSmall() {
      if (line.capacity() > kKeptEncodeBuffer) std::string().swap(line);
    }
  } keepSmall;
  line.reserve(job.userId.size() + job.details.size() + 36);
  text::appendSendingNotification(line, job.userId, job.details);
  const bool printed = tryPrint(line);
  const bool toAll = ws_.perUser() > 0;
  if (printed && queuedWrites_) {
    toAll ? deliverPlacedToAll(job) : deliverPlaced(job);
    return;
  }
  if (printed && wsMu_.try_lock()) {
    toAll ? deliverHeldToAll(job) : deliverHeld(job);
    return;
  }
  // The console or the lock is busy: wait for them on the job's executor,
  // with copies of what is needed.
  struct Waiting {
    std::string userId, details, payload;
    Job job;
  };
  // The details are only needed when a record that did not encode may go
  // to the broker.
  const bool keepDetails = job.encodeErr && job.mayPublish && broker_;
  auto w = std::make_shared<Waiting>(Waiting{std::string(job.userId),
                                             keepDetails ? std::string(job.details) : std::string(),
                                             std::string(job.payload), std::move(job)});
  w->job.userId = w->userId;
  w->job.details = w->details;
  w->job.payload = w->payload;
  const asio::any_io_executor ex = w->job.ex;
  if (queuedWrites_) {
    printThen(std::move(line), ex, [this, w, toAll] { toAll ? deliverPlacedToAll(w->job) : deliverPlaced(w->job); });
    return;
  }
  auto lockThenDeliver = [this, w, toAll] {
    wsMu_.async_lock(asio::bind_executor(w->job.ex, [this, w, toAll] {
      toAll ? deliverHeldToAll(w->job) : deliverHeld(w->job);
    }));
  };
  if (printed) lockThenDeliver();  // only the lock was busy
  else printThen(std::move(line), ex, std::move(lockThenDeliver));
}

void Delivery::deliverPlaced(Job& job) {
  // The record's outcome is its own: counted and logged whenever it comes,
  // with the lock long gone. A record that could not be encoded goes out as
  // an empty message, and its encoding error is its failure whatever the
  // write does: that is counted and logged as soon as the record has its
  // place, before the caller hears back.
  Connection::Done outcome = outcomeOf(job);
  const Payload record(job.payload, Payload::OneQueue);
  enum { Published, Nobody, Placed, Refused, SendHere } placed = Nobody;
  ConnectionPtr here;
  Error refused;
  ws_.visit(job.userId, [&](const ConnectionPtr& conn) {
    if (!conn && job.mayPublish && broker_) {
      // Handed over before the lock goes, so that records for one user
      // leave this node in the order of their calls.
      publishJob(job, std::move(job.done));
      placed = Published;
    } else if (!conn) {
      placed = Nobody;
    } else {
      if (job.receipt) job.receipt->starting();
      switch (conn->place(record, outcome, refused)) {
        case Connection::Placement::Queued:
          placed = Placed;
          break;
        case Connection::Placement::Refused:
          if (job.receipt) job.receipt->refused();
          placed = Refused;
          break;
        case Connection::Placement::SendHere:
          here = conn;
          placed = SendHere;
          break;
      }
    }
  });
  if (job.receipt) job.receipt->settle();
  if (job.encodeErr && placed != Published && placed != Nobody) {
    counted(job.encodeErr, job.start);
    logInTurn(text::deliveryFailed(job.encodeErr.text()));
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
  job.done();
}

Connection::Done Delivery::outcomeOf(const Job& job) {
  if (job.encodeErr) {
    if (!job.receipt) return [](Error) {};
    return [receipt = job.receipt](Error) { receipt->ended(false); };
  }
  // Nobody waits for a failure's line. Without a receipt the outcome fits
  // in the function itself: nothing to allocate on the delivering thread
  // and free on the connection's.
  if (!job.receipt) {
    auto outcome = [this, start = job.start](Error err) {
      if (!counted(err, start)) logInTurn(text::deliveryFailed(err.text()));
    };
    static_assert(sizeof(outcome) <= 2 * sizeof(void*) && std::is_trivially_copyable_v<decltype(outcome)>);
    return outcome;
  }
  return [this, start = job.start, receipt = job.receipt](Error err) {
    const bool written = counted(err, start);
    receipt->ended(written);
    if (!written) logInTurn(text::deliveryFailed(err.text()));
  };
}

void Delivery::deliverPlacedToAll(Job& job) {
  // As deliverPlaced, once for each of the user's connections: each has its
  // own place, outcome and failure line. The record is copied at most once,
  // into a buffer every queue that keeps it shares.
  struct Placed {
    ConnectionPtr here;  // the record is sent now, on this thread
    Connection::Done outcome;
    Error refused;
    bool queued = false;
  };
  std::vector<Placed> placed;
  const Payload record(job.payload);
  bool brokerAnswers = false;
  ws_.visitAll(job.userId, [&](const Registry::Held& held) {
    held.each([&](const ConnectionPtr& conn) {
      Placed& p = placed.emplace_back();
      p.outcome = outcomeOf(job);
      if (job.receipt) job.receipt->starting();
      switch (conn->place(record, p.outcome, p.refused)) {
        case Connection::Placement::Queued:
          p.queued = true;
          break;
        case Connection::Placement::Refused:
          if (job.receipt) job.receipt->refused();
          break;
        case Connection::Placement::SendHere:
          p.here = conn;
          break;
      }
    });
    if (job.mayPublish && broker_) {
      // The user's connections on other nodes get it through the broker,
      // handed over before the lock goes (the order of the calls). When
      // some are here, nobody waits for the broker.
      brokerAnswers = held.empty();
      publishJob(job, brokerAnswers ? std::move(job.done) : Done());
    }
  });
  if (job.receipt) job.receipt->settle();
  for (Placed& p : placed) {
    if (job.encodeErr) {
      counted(job.encodeErr, job.start);
      logInTurn(text::deliveryFailed(job.encodeErr.text()));
    }
    if (p.queued) continue;
    if (p.here) p.here->sendPlaced(record.view(), std::move(p.outcome));
    else p.outcome(std::move(p.refused));
  }
  if (brokerAnswers) return;
  if (placed.empty()) counters_.add(Count::NotConnected);
  job.done();
}

void Delivery::deliverHeldToAll(Job& job) {
  // As deliverHeld: the one lock is held until every connection's write
  // (and failure line) has ended, the writes under way side by side.
  std::vector<ConnectionPtr> conns;
  ws_.visitAll(job.userId, [&](const Registry::Held& held) {
    held.each([&](const ConnectionPtr& conn) { conns.push_back(conn); });
  });
  if (job.receipt)
    for (size_t i = 0; i < conns.size(); ++i) job.receipt->starting();
  const bool published = job.mayPublish && broker_;
  if (published) publishJob(job, conns.empty() ? std::move(job.done) : Done());
  if (job.receipt) job.receipt->settle();
  if (published && conns.empty()) {
    wsMu_.unlock();
    return;
  }
  if (conns.empty()) {
    counters_.add(Count::NotConnected);
    wsMu_.unlock();
    job.done();
    return;
  }
  struct Writes {
    std::atomic<size_t> left;
    Done done;
  };
  auto writes = std::make_shared<Writes>();
  writes->left.store(conns.size());
  writes->done = std::move(job.done);
  auto oneEnded = [this, writes] {
    if (writes->left.fetch_sub(1) != 1) return;
    wsMu_.unlock();
    writes->done();
  };
  for (const ConnectionPtr& conn : conns) {
    conn->write(job.payload, [this, ex = job.ex, encodeErr = job.encodeErr, start = job.start,
                              receipt = job.receipt, oneEnded](Error err) {
      const Error& failure = encodeErr ? encodeErr : err;
      const bool written = counted(failure, start);
      if (receipt) receipt->ended(written);
      if (written) oneEnded();
      else logThen(text::deliveryFailed(failure.text()), ex, oneEnded);
    });
  }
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

void Delivery::deliverHeld(Job& job) {
  ConnectionPtr conn = ws_.find(job.userId);
  if (!conn && job.mayPublish && broker_) {
    // Handed over before the lock goes, so that records for one user leave
    // this node in the order of their calls.
    publishJob(job, std::move(job.done));
    if (job.receipt) job.receipt->settle();
    wsMu_.unlock();
    return;
  }
  if (!conn) {
    counters_.add(Count::NotConnected);
    wsMu_.unlock();
    if (job.receipt) job.receipt->settle();
    job.done();
    return;
  }
  if (job.receipt) {
    job.receipt->starting();
    job.receipt->settle();
  }
  conn->write(job.payload, [this, ex = job.ex, encodeErr = std::move(job.encodeErr), done = std::move(job.done),
                            start = job.start, receipt = std::move(job.receipt)](Error err) mutable {
    // A record that could not be encoded went out as an empty message; its
    // encoding error is the delivery's failure.
    const Error& failure = encodeErr ? encodeErr : err;
    const bool written = counted(failure, start);
    if (receipt) receipt->ended(written);
    if (written) {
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
