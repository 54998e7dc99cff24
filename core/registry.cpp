#include "core/registry.h"

#include <algorithm>

namespace nr {

void Registry::join(Shard& s, std::string id, ConnectionPtr conn, uint64_t entry, std::vector<ConnectionPtr>* evicted) {
  auto [it, inserted] = s.map.try_emplace(std::move(id));
  Entry& e = it->second;
  if (inserted) {
    // The user's first connection here: the broker hears of the user once,
    // and again only when the last one has gone.
    e.conn = std::move(conn);
    e.entry = entry;
    if (broker_) broker_->held(it->first, entry);
    return;
  }
  if (!e.newer) e.newer = std::make_unique<std::vector<Slot>>();
  e.newer->push_back(Slot{std::move(conn), entry});
  while (1 + e.newer->size() > perUser_) {
    if (evicted) evicted->push_back(std::move(e.conn));
    e.conn = std::move(e.newer->front().conn);
    e.entry = e.newer->front().entry;
    e.newer->erase(e.newer->begin());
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
    if (!e.newer) {
      erase(s, it, id);
      return true;
    }
    // The next oldest takes the first place.
    e.conn = std::move(e.newer->front().conn);
    e.entry = e.newer->front().entry;
    e.newer->erase(e.newer->begin());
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
  if (!ws.serialised()) {
    ws.store(std::move(userId), std::move(conn), &evicted);
  } else {
    co_await wsMu.lock();
    AsyncLockGuard guard(wsMu);
    ws.store(std::move(userId), std::move(conn), &evicted);
  }
  for (const ConnectionPtr& c : evicted) c->evict();
}

asio::awaitable<void> leaveRegistry(Registry& ws, AsyncMutex& wsMu, std::string userId, const Connection* conn) {
  if (!ws.serialised()) {
    ws.removeOne(userId, conn);
    co_return;
  }
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  ws.removeOne(userId, conn);
}

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn) {
  co_await joinRegistry(ws, wsMu, std::move(userId), std::move(conn));
}

asio::awaitable<void> removeConnection(Registry& ws, AsyncMutex& wsMu, std::string_view userId) {
  if (!ws.serialised()) {
    ws.remove(userId);
    co_return;
  }
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  ws.remove(userId);
}

asio::awaitable<bool> removeRegistryEntry(Registry& ws, AsyncMutex& wsMu, std::string userId, uint64_t entry) {
  if (!ws.serialised()) co_return ws.removeEntry(userId, entry);
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  co_return ws.removeEntry(userId, entry);
}

}  // namespace nr
