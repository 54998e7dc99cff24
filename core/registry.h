#pragma once
// The registry of open connections, `ws`, keyed by user id, and its lock
// `wsMu`. Registration and removal hold the lock for one map change; a
// delivery holds it across look-up, write and log line, so deliveries go out
// one at a time and connections come and go only between them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async_mutex.h"
#include "core/error.h"
#include "core/notification.h"

namespace nr {

enum class WriteNow {
  Done,     // written, or failed: the error says which
  Busy,     // another write is in progress; nothing was sent
  Pending,  // under way: the outcome goes to the callback when it is known
};

// What the registry refers to: an open connection that records can be
// written to. The connection bounds the time of each write itself.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes one record as one message; the error of the write, if any.
  virtual asio::awaitable<Error> writeRecord(const Notification& record) = 0;
  // Writes the record from the calling thread without waiting for anything,
  // if the connection is free to take it now.
  virtual WriteNow tryWriteRecordNow(const Notification& /*record*/, Error& /*err*/,
                                     std::function<void(Error)> /*onDone*/) {
    return WriteNow::Busy;
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Registry {
 public:
  // Stores the connection under the id, replacing whatever was there.
  void store(std::string id, ConnectionPtr conn) { map_.insert_or_assign(std::move(id), std::move(conn)); }
  // Deletes the entry for the id, whichever connection it names.
  void remove(std::string_view id) {
    auto it = map_.find(id);
    if (it != map_.end()) map_.erase(it);
  }
  ConnectionPtr find(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ConnectionPtr, Hash, std::equal_to<>> map_;
};

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn);

asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId);

// Look-up-and-write, callable from any thread and never waiting on it: with
// wsMu held, finds the user's connection and, if there is one, writes the
// record that build() makes; a failed write is logged before the lock is let
// go. done() runs after that, on whichever thread finished the work. When
// the lock is free the work is done on the calling thread as far as it can
// go without waiting; otherwise it continues on the io_context.
void deliver(Registry& ws, AsyncMutex& wsMu, asio::io_context& io, std::string userId,
             std::function<Notification()> build, std::function<void()> done);

void logDeliveryFailure(const Error& err);

}  // namespace nr
