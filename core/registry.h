#pragma once
// The registry of open connections, keyed by user id.
//
// It is split into shards by a hash of the id, each a map with a lock of its
// own, held only while an entry is looked up, changed, or a record is placed
// in its connection's order: deliveries for users of different shards never
// meet, and records for one user are placed in the order their deliveries
// took the shard's lock.
//
// Without send queues, deliveries also hold the registry's one AsyncMutex
// across look-up, write and log line (see Delivery), so they go out one at a
// time and connections come and go only between them; registrations and
// removals then take that lock too (serialised(), the default).
//
// By default an id names one connection: a new one replaces it. With a
// bound of connections per user (setPerUser), an id names up to that many,
// oldest first; a new one beyond the bound pushes the oldest out, and each
// leaves on its own (removeEntry).

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "base/error.h"
#include "base/strings.h"
#include "core/broker.h"

namespace nr {

// A record's encoded bytes as a delivery holds them: a view into the
// delivery's own buffer, copied once into a buffer shared by every queue
// that keeps the record (several connections, the broker's fan-out). A
// record for one connection alone is copied into that queue's own entry
// instead: one allocation less, made on one thread and freed on another.
class Payload {
 public:
  enum Use : uint8_t { OneQueue, SeveralQueues };
  explicit Payload(std::string_view bytes, Use use = SeveralQueues) : view_(bytes), use_(use) {}
  explicit Payload(std::shared_ptr<const std::string> bytes) : view_(*bytes), shared_(std::move(bytes)) {}
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  std::string_view view() const { return view_; }
  // The bytes in a buffer that outlives the delivery (copied on the first
  // call only).
  const std::shared_ptr<const std::string>& shared() const {
    if (!shared_) shared_ = std::make_shared<const std::string>(view_);
    return shared_;
  }
  // For a queue that keeps the record: its own copy when no other queue
  // takes it, else the shared buffer.
  void keep(std::string& own, std::shared_ptr<const std::string>& shared) const {
    if (use_ == OneQueue && !shared_) own.assign(view_);
    else shared = this->shared();
  }

 private:
  std::string_view view_;
  mutable std::shared_ptr<const std::string> shared_;
  Use use_ = SeveralQueues;
};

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
  // record was refused (or, on the connection's own thread, the socket took
  // it at once), otherwise later on the connection's own executor.
  virtual void write(std::string_view payload, Done done) = 0;

  // The same in two steps, for a caller that holds only the user's shard
  // lock. place() runs under it and gives the record its place among the
  // connection's writes: Queued (done taken, to be called later), Refused
  // (err set), or SendHere ("now, on this thread"). After a refusal or a
  // SendHere the caller lets the lock go, then calls done(err), or
  // sendPlaced() with the same payload and done: nothing slow, a failure's
  // log line included, happens under the lock.
  enum class Placement { Queued, Refused, SendHere };
  virtual Placement place(const Payload& payload, Done& done, Error& /*err*/) {
    write(payload.view(), std::move(done));
    return Placement::Queued;
  }
  virtual void sendPlaced(std::string_view /*payload*/, Done /*done*/) {}

  // A newer connection of its user has pushed it out of the registry (the
  // bound of connections per user): it closes, no longer reached by any
  // delivery. Called from any thread, with no lock held.
  virtual void evict() {}
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Registry {
 public:
  static constexpr size_t kShards = 64;
  // The shard that holds an id.
  static size_t shardIndex(std::string_view id) {
    // The high bits: the map's own use of the hash starts at the low ones.
    return (StringHash{}(id) >> 58) % kShards;
  }

  // Stores the connection under the id and returns its entry's number (see
  // removeEntry). By default it replaces whatever was there; with a bound
  // per user it joins the id's other connections, and those it pushes out
  // beyond the bound (oldest first) are appended to `evicted`.
  uint64_t store(std::string id, ConnectionPtr conn, std::vector<ConnectionPtr>* evicted = nullptr) {
    Shard& s = shardOf(id);
    std::lock_guard lock(s.mu);
    const uint64_t entry = lastEntry_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (perUser_ == 0) {
      if (broker_) broker_->held(id, entry);
      s.map.insert_or_assign(std::move(id), Entry{std::move(conn), entry, nullptr});
    } else {
      join(s, std::move(id), std::move(conn), entry, evicted);
    }
    s.size.store(s.map.size(), std::memory_order_relaxed);
    return entry;
  }
  // Deletes the entry for the id, whichever connection it names.
  void remove(std::string_view id) {
    Shard& s = shardOf(id);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(id);
    if (it != s.map.end()) erase(s, it, id);
  }
  // Deletes the entry for the id only if it is still entry `entry`: false
  // when a newer connection has taken the id since, or it has gone. With a
  // bound per user: deletes that connection alone, wherever it stands among
  // the id's connections.
  bool removeEntry(std::string_view id, uint64_t entry) { return leave(id, Which{nullptr, entry}); }
  // With a bound per user: deletes the connection from the id's connections,
  // if it is still there.
  bool removeOne(std::string_view id, const Connection* conn) { return leave(id, Which{conn, 0}); }
  ConnectionPtr find(std::string_view id) const {
    const Shard& s = shardOf(id);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(id);
    return it == s.map.end() ? nullptr : it->second.conn;
  }
  // Runs f(conn) with the id's shard locked; conn (a const ConnectionPtr&)
  // is the connection registered under the id, or null. f must not wait for anything.
  template <typename F>
  decltype(auto) visit(std::string_view id, F&& f) {
    Shard& s = shardOf(id);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(id);
    static const ConnectionPtr none;
    return f(it == s.map.end() ? none : it->second.conn);
  }
  // Runs f(held) with the id's shard locked, where held.each(g) calls g on
  // every connection under the id (a const ConnectionPtr&), oldest first,
  // and held.empty() tells whether there is none. f must not wait for
  // anything.
  class Held;
  template <typename F>
  decltype(auto) visitAll(std::string_view id, F&& f);
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }
  // The number of entries as of the last changes, readable without the
  // locks (for metrics).
  size_t sizeNow() const {
    size_t n = 0;
    for (const Shard& s : shards_) n += s.size.load(std::memory_order_relaxed);
    return n;
  }

  // The broker told of every change (none: a single node). Set before any
  // connection registers.
  void setBroker(Broker* broker) { broker_ = broker; }

  // Whether registrations and removals take the one registry lock, as
  // deliveries that hold it across their writes need (the default). Set
  // before any connection registers.
  void setSerialised(bool serialised) { serialised_ = serialised; }
  bool serialised() const { return serialised_; }

  // Connections kept per id: 0 (the default) one, replaced by the next;
  // N > 0 up to N, a new one beyond them pushing out the oldest. Set before
  // any connection registers.
  void setPerUser(size_t n) { perUser_ = n; }
  size_t perUser() const { return perUser_; }

 private:
  struct Slot {
    ConnectionPtr conn;
    uint64_t entry;
  };
  // The id's connection (with a bound per user: its oldest), and, only
  // while it has more than one, the others, oldest first.
  struct Entry {
    ConnectionPtr conn;
    uint64_t entry;
    std::unique_ptr<std::vector<Slot>> newer;
  };
  // Open addressing: a look-up reads one group of tags and one slot, where
  // a node-based map follows a bucket, a node and the next node's hash (the
  // look-up that dominates a delivery once the table outgrows the cache).
  using Map = boost::unordered_flat_map<std::string, Entry, StringHash, std::equal_to<>>;
  // A cache line (or more) of its own: shards used by different threads
  // share nothing.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    Map map;
    std::atomic<size_t> size{0};
  };
  Shard& shardOf(std::string_view id) { return shards_[shardIndex(id)]; }
  const Shard& shardOf(std::string_view id) const { return shards_[shardIndex(id)]; }
  void erase(Shard& s, Map::iterator it, std::string_view id) {
    // The id may point into the entry's key: the broker hears it first.
    if (broker_) broker_->released(id);
    s.map.erase(it);
    s.size.store(s.map.size(), std::memory_order_relaxed);
  }

  void join(Shard& s, std::string id, ConnectionPtr conn, uint64_t entry, std::vector<ConnectionPtr>* evicted);
  // The next oldest of the id's connections takes the first place.
  static void promoteNext(Entry& e);
  // A connection named by its entry's number, or (conn set) by itself.
  struct Which {
    const Connection* conn;
    uint64_t entry;
    bool is(const ConnectionPtr& c, uint64_t e) const { return conn ? c.get() == conn : e == entry; }
  };
  bool leave(std::string_view id, Which which);

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> lastEntry_{0};
  Broker* broker_ = nullptr;
  bool serialised_ = true;
  size_t perUser_ = 0;
};

class Registry::Held {
 public:
  explicit Held(const Entry* e) : e_(e) {}
  bool empty() const { return e_ == nullptr; }
  template <typename G>
  void each(G&& g) const {
    if (!e_) return;
    g(e_->conn);
    if (e_->newer)
      for (const Slot& slot : *e_->newer) g(slot.conn);
  }

 private:
  const Entry* e_;
};

template <typename F>
decltype(auto) Registry::visitAll(std::string_view id, F&& f) {
  Shard& s = shardOf(id);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(id);
  return f(Held(it == s.map.end() ? nullptr : &it->second));
}

// Registers the connection (see store); the connections it pushed out are
// evicted once every lock is let go.
asio::awaitable<void> joinRegistry(Registry& ws, AsyncMutex& wsMu, std::string userId, ConnectionPtr conn);

// Deletes the connection from the id's connections (a bound per user).
asio::awaitable<void> leaveRegistry(Registry& ws, AsyncMutex& wsMu, std::string userId, const Connection* conn);

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn);

asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId);

// Deletes entry `entry` of the id if it is still there (see removeEntry).
asio::awaitable<bool> removeRegistryEntry(Registry& ws, AsyncMutex& wsMu, std::string userId, uint64_t entry);

}  // namespace nr
