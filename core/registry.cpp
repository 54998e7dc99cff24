#include "core/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/console.h"

namespace nr {

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn) {
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  ws.store(std::move(userId), std::move(conn));
}

asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId) {
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  ws.remove(userId);
}

namespace {

// With wsMu held: writes the record, logs a failure, lets wsMu go and calls
// done().
void writeHeld(AsyncMutex& wsMu, asio::io_context& io, ConnectionPtr conn, Notification record,
               std::function<void()> done) {
  auto finish = [&wsMu, done = std::move(done)](Error err) {
    if (err) logDeliveryFailure(err);
    wsMu.unlock();
    done();
  };
  Error err;
  switch (conn->tryWriteRecordNow(record, err, finish)) {
    case WriteNow::Done:
      finish(std::move(err));
      return;
    case WriteNow::Pending:
      return;
    case WriteNow::Busy:
      asio::co_spawn(
          io,
          [conn = std::move(conn), record = std::move(record), finish]() -> asio::awaitable<void> {
            finish(co_await conn->writeRecord(record));
          },
          asio::detached);
      return;
  }
}

// With wsMu held: looks the user up and writes, or lets wsMu go and calls
// done() when nobody is registered.
void lookUpHeld(Registry& ws, AsyncMutex& wsMu, asio::io_context& io, const std::string& userId,
                const std::function<Notification()>& build, std::function<void()> done) {
  ConnectionPtr conn = ws.find(userId);
  if (!conn) {
    wsMu.unlock();
    done();
    return;
  }
  writeHeld(wsMu, io, std::move(conn), build(), std::move(done));
}

}  // namespace

void deliver(Registry& ws, AsyncMutex& wsMu, asio::io_context& io, std::string userId,
             std::function<Notification()> build, std::function<void()> done) {
  if (wsMu.try_lock()) {
    lookUpHeld(ws, wsMu, io, userId, build, std::move(done));
    return;
  }
  asio::co_spawn(
      io,
      [&ws, &wsMu, &io, userId = std::move(userId), build = std::move(build),
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        co_await wsMu.lock();
        lookUpHeld(ws, wsMu, io, userId, build, std::move(done));
      },
      asio::detached);
}

void logDeliveryFailure(const Error& err) {
  logLine("Error sending notifncation to websocket server: " + err.text());
}

}  // namespace nr
