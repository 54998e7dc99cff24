#pragma once
// The registry of open connections, keyed by user id, and its lock.
// Registration and removal hold the lock for one map change; a delivery
// holds it across look-up, write and log line, so deliveries go out one at a
// time and connections come and go only between them.

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async_mutex.h"
#include "core/broker.h"
#include "core/error.h"
#include "core/strings.h"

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
  // Stores the connection under the id, replacing whatever was there; the
  // entry gets a number of its own (see removeEntry).
  void store(std::string id, ConnectionPtr conn) {
    const uint64_t entry = ++lastEntry_;
    if (broker_) broker_->held(id, entry);
    map_.insert_or_assign(std::move(id), Entry{std::move(conn), entry});
    size_.store(map_.size(), std::memory_order_relaxed);
  }
  // Deletes the entry for the id, whichever connection it names.
  void remove(std::string_view id) {
    auto it = map_.find(id);
    if (it != map_.end()) erase(it, id);
  }
  // Deletes the entry for the id only if it is still entry `entry`: false
  // when a newer connection has taken the id since, or it has gone.
  bool removeEntry(std::string_view id, uint64_t entry) {
    auto it = map_.find(id);
    if (it == map_.end() || it->second.entry != entry) return false;
    erase(it, id);
    return true;
  }
  ConnectionPtr find(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.conn;
  }
  size_t size() const { return map_.size(); }
  // The number of entries as of the last change, readable without the lock
  // (for metrics).
  size_t sizeNow() const { return size_.load(std::memory_order_relaxed); }

  // The broker told of every change (none: a single node). Set before any
  // connection registers.
  void setBroker(Broker* broker) { broker_ = broker; }

 private:
  struct Entry {
    ConnectionPtr conn;
    uint64_t entry;
  };
  // Open addressing: a look-up reads one group of tags and one slot, where
  // a node-based map follows a bucket, a node and the next node's hash (the
  // look-up that dominates a delivery once the table outgrows the cache).
  using Map = boost::unordered_flat_map<std::string, Entry, StringHash, std::equal_to<>>;
  void erase(Map::iterator it, std::string_view id) {
    map_.erase(it);
    if (broker_) broker_->released(id);
    size_.store(map_.size(), std::memory_order_relaxed);
  }

  Map map_;
  std::atomic<size_t> size_{0};
  uint64_t lastEntry_ = 0;
  Broker* broker_ = nullptr;
};

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn);

asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId);

// Deletes entry `entry` of the id if it is still there (see removeEntry).
asio::awaitable<bool> removeRegistryEntry(Registry& ws, AsyncMutex& wsMu, std::string userId, uint64_t entry);

}  // namespace nr
