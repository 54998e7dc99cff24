// The gRPC library reads and closes its connections' sockets itself, through
// recvmsg() and close(). This program's own definitions of those two stand in
// front of the C library's for the whole process: connections that are
// guarded (gRPC connections, see guardConnection) have what is read from them
// checked; every other descriptor goes straight to the system call.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "servegrpc/header_guard.h"

namespace nr {
namespace {

struct Guards {
  size_t size;
  std::unique_ptr<std::atomic<HeaderBlockGuard*>[]> slots;
  Guards() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    size = static_cast<size_t>(std::min<rlim_t>(rl.rlim_max, rlim_t{1} << 22));
    slots.reset(new std::atomic<HeaderBlockGuard*>[size]());
  }
};

Guards& guards() {
  static Guards g;
  return g;
}

std::atomic<bool> anyGuard{false};

HeaderBlockGuard* guardOf(int fd) {
  if (!anyGuard.load(std::memory_order_relaxed) || fd < 0) return nullptr;
  Guards& g = guards();
  if (static_cast<size_t>(fd) >= g.size) return nullptr;
  return g.slots[fd].load(std::memory_order_acquire);
}

}  // namespace

void guardConnection(int fd, uint64_t headerBlockLimit) {
  Guards& g = guards();
  if (fd < 0 || static_cast<size_t>(fd) >= g.size) return;
  delete g.slots[fd].exchange(new HeaderBlockGuard(headerBlockLimit), std::memory_order_acq_rel);
  anyGuard.store(true, std::memory_order_release);
}

}  // namespace nr

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  const ssize_t n = ::syscall(SYS_recvmsg, fd, msg, flags);
  if (n <= 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE))) return n;
  nr::HeaderBlockGuard* guard = nr::guardOf(fd);
  if (!guard) return n;
  size_t left = static_cast<size_t>(n);
  bool ok = true;
  for (size_t i = 0; i < msg->msg_iovlen && left > 0 && ok; ++i) {
    const size_t take = std::min(left, msg->msg_iov[i].iov_len);
    ok = guard->feed(static_cast<const uint8_t*>(msg->msg_iov[i].iov_base), take);
    left -= take;
  }
  if (ok) return n;
  // Nothing of this read reaches the server: the connection is reset.
  ::shutdown(fd, SHUT_RDWR);
  errno = ECONNRESET;
  return -1;
}

extern "C" int close(int fd) {
  if (nr::anyGuard.load(std::memory_order_relaxed) && fd >= 0 &&
      static_cast<size_t>(fd) < nr::guards().size)
    delete nr::guards().slots[fd].exchange(nullptr, std::memory_order_acq_rel);
  return static_cast<int>(::syscall(SYS_close, fd));
}
