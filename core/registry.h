#pragma once
// The registry of open connections, keyed by user id, and its lock.
// Registration and removal hold the lock for one map change; a delivery
// holds it across look-up, write and log line, so deliveries go out one at a
// time and connections come and go only between them.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async_mutex.h"
#include "core/error.h"

namespace nr {

// What the registry refers to: an open connection that records can be
// written to.
class Connection {
 public:
  using Done = std::function<void(Error)>;
  virtual ~Connection() = default;

  // Writes one text message holding the payload (an encoded record), within
  // the connection's write bound. Called from any thread with the registry
  // lock held; the payload is only valid during the call. done() gets the
  // write's error, or none, exactly once: before write() returns when the
  // socket took everything at once (or refused it), otherwise later on the
  // connection's own executor.
  virtual void write(std::string_view payload, Done done) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Registry {
 public:
  // Stores the connection under the id, replacing whatever was there.
  void store(std::string id, ConnectionPtr conn) {
    map_.insert_or_assign(std::move(id), std::move(conn));
    size_.store(map_.size(), std::memory_order_relaxed);
  }
  // Deletes the entry for the id, whichever connection it names.
  void remove(std::string_view id) {
    auto it = map_.find(id);
    if (it != map_.end()) map_.erase(it);
    size_.store(map_.size(), std::memory_order_relaxed);
  }
  ConnectionPtr find(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  size_t size() const { return map_.size(); }
  // The number of entries as of the last change, readable without the lock
  // (for metrics).
  size_t sizeNow() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ConnectionPtr, Hash, std::equal_to<>> map_;
  std::atomic<size_t> size_{0};
};

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn);

asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId);

}  // namespace nr
