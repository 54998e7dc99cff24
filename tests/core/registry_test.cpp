/*
 * Checks in what order registrations, removals and deliveries pass the lock around the registry.
 * Fake connections and callbacks append to one shared list of events, which the tests then
 * compare. spawn() only queues a coroutine, which starts when the io_context is run; deliverTo()
 * may finish its work before it returns, when the lock is free and the connection takes the record
 * at once. The test's thread alone runs the io_context, so the list has no lock of its own.
 */
#include "core/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace nr {
namespace {

using namespace std::chrono_literals;

// A connection that records what is written to it and can be made slow or
// broken.
class RecordingConnection : public Connection {
 public:
  RecordingConnection(std::string name, std::vector<std::string>& events,
                      std::chrono::milliseconds delay = 0ms, bool broken = false)
      : name_(std::move(name)), events_(events), delay_(delay), broken_(broken) {}

  // Records an event on either side of the wait, so writes that overlap would show up interleaved.
  // The record must outlive the wait, as its ID is read again afterwards. A broken connection
  // reports its error only after the end event.
  asio::awaitable<Error> writeRecord(const Notification& record) override {
    events_.push_back(name_ + " begin " + record.ID);
    if (delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    events_.push_back(name_ + " end " + record.ID);
    co_return broken_ ? Error("broken pipe") : Error{};
  }

 private:
  std::string name_;
  std::vector<std::string>& events_;
  std::chrono::milliseconds delay_;
  bool broken_;
};

class RegistryTest : public testing::Test {
 protected:
  // Takes an awaitable or a callable that returns one. Each coroutine gets a strand of its own,
  // and detached drops its result.
  template <typename F>
  void spawn(F&& coro) {
    asio::co_spawn(asio::make_strand(io), std::forward<F>(coro), asio::detached);
  }
  void run() {
    // run() leaves the context stopped once it is out of work; without the restart a second call
    // would return at once.
    io.restart();
    io.run();
  }
  // Delivers a record with the given id to the user; records when it is done
  // and whether a connection was found.
  void deliverTo(std::string user, std::string id) {
    // Set by the callback that makes the record, which is asked for only when a connection was
    // found. It is shared because the delivery can end after this function has returned.
    auto found = std::make_shared<bool>(false);
    nr::deliver(
        ws, wsMu, io, user,
        [id, found] {
          *found = true;
          Notification n;
          n.ID = id;
          return n;
        },
        [this, id, found] { events.push_back((*found ? "done " : "nobody for ") + id); });
  }

  asio::io_context io;
  Registry ws;
  AsyncMutex wsMu;
  std::vector<std::string> events;
};

TEST_F(RegistryTest, LaterRegistrationReplacesAndEitherRemovalEndsDelivery) {
  auto c1 = std::make_shared<RecordingConnection>("C1", events);
  auto c2 = std::make_shared<RecordingConnection>("C2", events);
  spawn(registerConnection(ws, wsMu, "alice", c1));
  run();
  spawn(registerConnection(ws, wsMu, "alice", c2));
  run();
  EXPECT_EQ(ws.size(), 1u);
  deliverTo("alice", "1");
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"C2 begin 1", "C2 end 1", "done 1"}));

  // The first connection ends: its removal takes the entry that names C2.
  spawn(removeConnection(ws, wsMu, "alice"));
  run();
  EXPECT_EQ(ws.find("alice"), nullptr);
  deliverTo("alice", "2");
  // Removing an id that has no entry changes nothing.
  spawn(removeConnection(ws, wsMu, "alice"));
  run();
  EXPECT_EQ(events.back(), "nobody for 2");
  EXPECT_EQ(ws.size(), 0u);
}

TEST_F(RegistryTest, IdsAreComparedByteForByte) {
  spawn(registerConnection(ws, wsMu, "alice", std::make_shared<RecordingConnection>("lower", events)));
  run();
  deliverTo("Alice", "1");
  deliverTo("alice ", "2");
  deliverTo("alice", "3");
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"nobody for 1", "nobody for 2", "lower begin 3", "lower end 3", "done 3"}));
}

// A delivery holds the lock across its write: a registration and a second
// delivery that come meanwhile wait, and go in the order they came.
TEST_F(RegistryTest, DeliveriesAreSerialisedAndRegistrationsWaitForThem) {
  spawn(registerConnection(ws, wsMu, "slow", std::make_shared<RecordingConnection>("S", events, 50ms)));
  spawn(registerConnection(ws, wsMu, "fast", std::make_shared<RecordingConnection>("F", events)));
  run();
  // This write holds the lock for about 50 ms. Bob asks for it at 10 ms and the second delivery at
  // 20 ms, so both find it taken and are served in that order, although F itself writes without
  // delay.
  deliverTo("slow", "1");
  spawn([this]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await registerConnection(ws, wsMu, "bob", std::make_shared<RecordingConnection>("B", events));
    events.push_back("bob registered");
  });
  spawn([this]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    deliverTo("fast", "2");
  });
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"S begin 1", "S end 1", "done 1", "bob registered", "F begin 2",
                                              "F end 2", "done 2"}));
  EXPECT_FALSE(wsMu.locked());
}

TEST_F(RegistryTest, FailedWriteIsLoggedAndLeavesTheEntry) {
  spawn(registerConnection(ws, wsMu, "u", std::make_shared<RecordingConnection>("X", events, 0ms, true)));
  run();
  char path[] = "/tmp/nr-registry-XXXXXX";
  int tmp = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(tmp, STDERR_FILENO);
  deliverTo("u", "1");
  run();
  // Standard error is put back before the checks, so that a failing one leaves later tests with
  // their normal output.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(tmp);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  const std::string log = ss.str();
  // The first 20 characters are not compared, but the exact size shows that nothing beyond this
  // one message was logged, and that substr(20) stays within the text.
  ASSERT_EQ(log.size(), 20 + std::string("Error sending notifncation to websocket server: broken pipe\n").size());
  EXPECT_EQ(log.substr(20), "Error sending notifncation to websocket server: broken pipe\n");
  EXPECT_NE(ws.find("u"), nullptr);
  EXPECT_FALSE(wsMu.locked());
}

// A connection that takes records at once, or finishes them later.
class ImmediateConnection : public RecordingConnection {
 public:
  ImmediateConnection(std::vector<std::string>& events, bool finishLater)
      : RecordingConnection("I", events), events_(events), finishLater_(finishLater) {}
  // Done means the write is over and err holds its outcome, so onDone is not used. Pending leaves
  // the outcome to a later call of onDone, which is kept for the test to make.
  WriteNow tryWriteRecordNow(const Notification& record, Error& err, std::function<void(Error)> onDone) override {
    events_.push_back("now " + record.ID);
    if (!finishLater_) {
      err = Error("gone");
      return WriteNow::Done;
    }
    pending = std::move(onDone);
    return WriteNow::Pending;
  }
  std::function<void(Error)> pending;

 private:
  std::vector<std::string>& events_;
  bool finishLater_;
};

TEST_F(RegistryTest, WriteDoneAtOnceNeedsNoIoThread) {
  auto conn = std::make_shared<ImmediateConnection>(events, false);
  spawn(registerConnection(ws, wsMu, "u", conn));
  run();
  testing::internal::CaptureStderr();
  deliverTo("u", "1");  // all of it on this thread, before the io_context runs again
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(events, (std::vector<std::string>{"now 1", "done 1"}));
  EXPECT_EQ(log.substr(20), "Error sending notifncation to websocket server: gone\n");
  EXPECT_FALSE(wsMu.locked());
}

TEST_F(RegistryTest, PendingWriteKeepsTheLockUntilItEnds) {
  auto conn = std::make_shared<ImmediateConnection>(events, true);
  spawn(registerConnection(ws, wsMu, "u", conn));
  run();
  deliverTo("u", "1");
  spawn([this]() -> asio::awaitable<void> {
    co_await removeConnection(ws, wsMu, "u");
    events.push_back("removed");
  });
  // run_for() does not restart a stopped context itself. Its limit ends the wait while the removal
  // is still held up by the lock.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // the removal is left waiting
  EXPECT_EQ(events, (std::vector<std::string>{"now 1"}));
  EXPECT_TRUE(wsMu.locked());
  // Ends the write with success, which lets the delivery finish and release the lock; the removal
  // completes in the run that follows.
  conn->pending(Error{});
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"now 1", "done 1", "removed"}));
  EXPECT_FALSE(wsMu.locked());
}

}  // namespace
}  // namespace nr
