#include "core/registry.h"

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

asio::awaitable<bool> removeRegistryEntry(Registry& ws, AsyncMutex& wsMu, std::string userId, uint64_t entry) {
  co_await wsMu.lock();
  AsyncLockGuard guard(wsMu);
  co_return ws.removeEntry(userId, entry);
}

}  // namespace nr
