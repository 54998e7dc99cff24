#include "core/registry.h"

namespace nr {

asio::awaitable<void> registerConnection(Registry& ws, AsyncMutex& wsMu, std::string userId,
                                         ConnectionPtr conn) {
  if (!ws.serialised()) {
    ws.store(std::move(userId), std::move(conn));
    co_return;
  }
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  ws.store(std::move(userId), std::move(conn));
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
