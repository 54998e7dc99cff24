// The registry and the connections' queues alone, without sockets, from 1 to
// 8 threads. In BM_Sharded each thread delivers to the users of the next
// thread (as callers on one loop deliver to connections on another) and
// empties its own users' queues, as their writers would; in BM_ShardedOwn
// each thread delivers to users of its own, whose ids fall in shards of its
// own: the path itself, with nothing handed from one thread to another. A
// connection here queues a record as a WebSocket connection does for another
// loop's delivery: under its own lock, the record's buffer shared, its bytes
// taken from the shared bound's slices. BM_Sharded and BM_ShardedOwn are the
// path with send queues (each user's shard lock); BM_OneLock the path
// without (the registry's one lock around every delivery), for comparison.
// Deliveries per second per thread that hold as threads are added mean the
// path shares no cache line between them.
// BM_LoopbackSend is what the one lock covers when every delivery waits for
// its own write (WS_SEND_QUEUE_BYTES=0): one record sent with one sendmsg to
// a loopback client that reads everything. Its time per send is that mode's
// lock hold, and so its ceiling on deliveries per second on any machine.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async_mutex.h"
#include "core/registry.h"
#include "websocket/ws_codec.h"
#include "websocket/ws_connection.h"

namespace {

constexpr int kMaxThreads = 8;
constexpr int kUsersPerThread = 64;
constexpr uint64_t kBound = uint64_t{256} << 20;

class QueueingConnection final : public nr::Connection {
 public:
  explicit QueueingConnection(nr::SendQueueTotal& total) : total_(total) {}

  void write(std::string_view payload, Done done) override {
    const nr::Payload p(payload);
    nr::Error err;
    if (place(p, done, err) == Placement::Refused) done(err);
  }
  Placement place(const nr::Payload& payload, Done& done, nr::Error& err) override {
    std::lock_guard g(mu_);
    if (!total_.take(payload.view().size(), kBound)) {
      err = nr::Error("send queue full");
      return Placement::Refused;
    }
    queue_.push_back(Item{payload.shared(), std::move(done)});
    woken_ = true;  // the writer's one wake-up until the queue is empty again
    return Placement::Queued;
  }
  // The writer's part: everything queued, written (here: finished).
  void drain() {
    std::deque<Item> taken;
    {
      std::lock_guard g(mu_);
      if (!woken_) return;
      taken.swap(queue_);
      woken_ = false;
    }
    for (Item& i : taken) {
      total_.giveBack(i.bytes->size());
      i.done(nr::Error{});
    }
  }

 private:
  struct Item {
    std::shared_ptr<const std::string> bytes;
    Done done;
  };
  nr::SendQueueTotal& total_;
  std::mutex mu_;
  std::deque<Item> queue_;
  bool woken_ = false;
};

struct World {
  nr::Registry registry;
  nr::AsyncMutex oneLock;
  nr::SendQueueTotal total;
  std::vector<std::string> ids[kMaxThreads];
  std::vector<std::shared_ptr<QueueingConnection>> conns[kMaxThreads];
  // Users whose shards belong to thread t alone (kShards / kMaxThreads each).
  std::vector<std::string> ownIds[kMaxThreads];
  std::vector<std::shared_ptr<QueueingConnection>> ownConns[kMaxThreads];

  World() {
    registry.setSerialised(false);
    constexpr size_t kShardsPerThread = nr::Registry::kShards / kMaxThreads;
    for (int t = 0; t < kMaxThreads; ++t) {
      for (int u = 0; u < kUsersPerThread; ++u) {
        ids[t].push_back("user-" + std::to_string(t) + "-" + std::to_string(u));
        conns[t].push_back(std::make_shared<QueueingConnection>(total));
        registry.store(ids[t].back(), conns[t].back());
        std::string own;
        int k = 0;
        do own = "own-" + std::to_string(t) + "-" + std::to_string(u) + "-" + std::to_string(k++);
        while (nr::Registry::shardIndex(own) / kShardsPerThread != static_cast<size_t>(t));
        ownIds[t].push_back(own);
        ownConns[t].push_back(std::make_shared<QueueingConnection>(total));
        registry.store(own, ownConns[t].back());
      }
    }
  }
};

World& world() {
  static World w;
  return w;
}

// A record of the usual size, encoded.
const std::string kRecord =
    R"({"_id":"a91","details":"Ann & Bob liked <this>","mainuid":"u42","targetid":"p7","isreded":false,)"
    R"("createdAt":"2023-11-14T22:13:20Z","user":{"name":"Ann","avatar":"ann.png"}})"
    "\n";

template <bool Sharded, bool Own = false>
void deliverLoop(benchmark::State& state) {
  World& w = world();
  const int me = state.thread_index();
  const int to = Own ? me : (me + 1) % state.threads();
  auto& ids = Own ? w.ownIds : w.ids;
  auto& conns = Own ? w.ownConns : w.conns;
  size_t u = 0;
  for (auto _ : state) {
    const std::string& id = ids[to][u];
    nr::Payload payload(kRecord);
    // Finished by whichever thread drains the queue, maybe after this one
    // has ended: it refers to nothing of this thread's.
    nr::Connection::Done mine = [](nr::Error e) { benchmark::DoNotOptimize(e); };
    nr::Error refused;
    if constexpr (Sharded) {
      w.registry.visit(id, [&](const nr::ConnectionPtr& conn) {
        if (conn) conn->place(payload, mine, refused);
      });
    } else {
      while (!w.oneLock.try_lock()) {
      }
      if (nr::ConnectionPtr conn = w.registry.find(id)) conn->place(payload, mine, refused);
      w.oneLock.unlock();
    }
    if (refused) mine(refused);
    if (++u == kUsersPerThread) {
      u = 0;
      for (auto& c : conns[me]) c->drain();
    }
  }
  for (auto& c : conns[me]) c->drain();
  state.SetItemsProcessed(state.iterations());
}

void BM_Sharded(benchmark::State& state) { deliverLoop<true>(state); }
void BM_ShardedOwn(benchmark::State& state) { deliverLoop<true, true>(state); }
void BM_OneLock(benchmark::State& state) { deliverLoop<false>(state); }

void BM_LoopbackSend(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const int server = accept(listener, nullptr, nullptr);
  const int one = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread reader([&] {
    char buf[1 << 16];
    while (read(client, buf, sizeof buf) > 0) {
    }
  });
  // The record as one text frame, header and payload gathered as the writer
  // sends them.
  uint8_t header[nr::websocket::kMaxFrameHeader];
  const size_t headerSize = nr::websocket::writeFrameHeader(header, nr::websocket::kText, true, kRecord.size());
  iovec iov[2] = {{header, headerSize}, {const_cast<char*>(kRecord.data()), kRecord.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (auto _ : state) {
    if (sendmsg(server, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(headerSize + kRecord.size())) {
      state.SkipWithError("short send");
      break;
    }
  }
  shutdown(server, SHUT_WR);
  reader.join();
  close(server);
  close(client);
  close(listener);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Sharded)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_ShardedOwn)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_LoopbackSend)->UseRealTime();
BENCHMARK(BM_OneLock)->ThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
