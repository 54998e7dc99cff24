/*
 * Keeps several connections per user id in age order and wraps registry changes as coroutines. A
 * change takes the AsyncMutex first, if the registry is serialised, then the shard's mutex inside
 * the Registry method. Connections that join() pushes out are collected under these locks and told
 * to close after both are released.
 */
#include "core/registry.h"

#include <algorithm>
#include <type_traits>

namespace nr {

namespace {

// Runs f() with the registry's one lock held when registrations and removals
// take it (serialised()), else at once.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> underRegistryLock(Registry& ws, AsyncMutex& wsMu, F f) {
  if (!ws.serialised()) co_return f();
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  co_return f();
}

}  // namespace

// Needs a non-empty newer and may leave it empty; the callers then reset it.
void Registry::promoteNext(Entry& e) {
  e.conn = std::move(e.newer->front().conn);
  e.entry = e.newer->front().entry;
  e.newer->erase(e.newer->begin());
}

void Registry::join(Shard& s, std::string id, ConnectionPtr conn, uint64_t entry, std::vector<ConnectionPtr>* evicted) {
  auto [it, inserted] = s.map.try_emplace(std::move(id));
  Entry& e = it->second;
  if (inserted) {
    // The user's first connection here: the broker hears of the user once,
    // and again only when the last one has gone.
    e.conn = std::move(conn);
    e.entry = entry;
    // id has been moved into the map, so the key is read back from there.
    if (broker_) broker_->held(it->first, entry);
    return;
  }
  if (!e.newer) e.newer = std::make_unique<std::vector<Slot>>();
  e.newer->push_back(Slot{std::move(conn), entry});
  // With a bound of 2 and A, B held, adding C gives 1 + 2 > 2: A goes out, B moves to the front
  // and newer keeps C. The bound is at least 1 here, since store() handles 0 itself; with 0 the
  // loop would promote from an empty vector.
  while (1 + e.newer->size() > perUser_) {
    if (evicted) evicted->push_back(std::move(e.conn));
    promoteNext(e);
  }
  if (e.newer->empty()) e.newer.reset();
}

bool Registry::leave(std::string_view id, Which which) {
  Shard& s = shardOf(id);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return false;
  Entry& e = it->second;
  if (which.is(e.conn, e.entry)) {
    // Only the last connection's leaving goes through erase(), which tells the broker; otherwise
    // the user is still held here.
    if (!e.newer) {
      erase(s, it, id);
      return true;
    }
    promoteNext(e);
  } else {
    if (!e.newer) return false;
    auto slot = std::find_if(e.newer->begin(), e.newer->end(), [&](const Slot& x) { return which.is(x.conn, x.entry); });
    if (slot == e.newer->end()) return false;
    e.newer->erase(slot);
  }
  if (e.newer->empty()) e.newer.reset();  // one connection again
  return true;
}

asio::awaitable<void> joinRegistry(Registry& ws, AsyncMutex& wsMu, std::string userId, ConnectionPtr conn) {
  std::vector<ConnectionPtr> evicted;
  co_await underRegistryLock(ws, wsMu, [&] { ws.store(std::move(userId), std::move(conn), &evicted); });
  for (const ConnectionPtr& c : evicted) c->evict();
}

asio::awaitable<void> leaveRegistry(Registry& ws, AsyncMutex& wsMu, std::string userId, const Connection* conn) {
  co_await underRegistryLock(ws, wsMu, [&] { ws.removeOne(userId, conn); });
}

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn) {
  co_await joinRegistry(ws, wsMu, std::move(userId), std::move(conn));
}

// userId is a view: its bytes must outlast the wait for the lock.
asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId) {
  co_await underRegistryLock(ws, wsMu, [&] { ws.remove(userId); });
}

asio::awaitable<bool> removeRegistryEntry(Registry& ws, AsyncMutex& wsMu, std::string userId, uint64_t entry) {
  co_return co_await underRegistryLock(ws, wsMu, [&] { return ws.removeEntry(userId, entry); });
}

}  // namespace nr
