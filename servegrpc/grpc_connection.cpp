#include "servegrpc/grpc_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "base/console.h"
#include "servegrpc/grpc_session.h"

namespace nr {

namespace {

using tcp = asio::ip::tcp;
using grpc::Clock;

// Output is written in pieces of about this size.
constexpr size_t kOutputPiece = 65536;
// A client that does not read its replies: once this many frames wait while
// the socket takes nothing more, or this many replies wait (for the socket or
// for the client's flow-control window), the connection reads nothing more
// until they have gone out.
constexpr size_t kMaxQueuedFrames = 4096;
constexpr size_t kMaxUnsentReplies = 4096;

class GrpcConnection final : public grpc::Session::Handler, public Live,
                             public std::enable_shared_from_this<GrpcConnection> {
 public:
  GrpcConnection(Stream stream, LiveList& live, GrpcContext& context, std::string initial)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        drained_(stream_.get_executor()),
        live_(live),
        context_(context),
        session_(*this, &context.counters, Clock::now(), context.callerToken,
                 context.relay ? grpc::Session::Service::Relay : grpc::Session::Service::Notification),
        initial_(std::move(initial)) {}

  void start() {
    context_.counters.add(Count::GrpcOpened);
    listed_ = true;
    live_.add(*this);
    if (closed_) return;  // asked to end as it joined
    if (!initial_.empty()) {
      const bool ok = session_.receive(reinterpret_cast<const uint8_t*>(initial_.data()), initial_.size(), Clock::now());
      std::string().swap(initial_);
      if (!ok) return close();
    }
    flush();
    auto self = shared_from_this();
    asio::co_spawn(stream_.get_executor(), readLoop(self), asio::detached);
    asio::co_spawn(stream_.get_executor(), timerLoop(self), asio::detached);
  }

  void requestShutdown() override { close(); }
  void requestDrain() override {
    if (closed_) return;
    session_.goAway(Clock::now());
    timer_.cancel();  // the session's deadline has moved
    flush();
  }

 private:
  static asio::awaitable<void> readLoop(std::shared_ptr<GrpcConnection> self) {
    uint8_t buf[16384];
    for (;;) {
      boost::system::error_code ec;
      // Backpressure: no more calls are read while the replies to earlier
      // ones cannot be written.
      while (self->backlogged() && !self->closed_) {
        self->drained_.expires_at(asio::steady_timer::time_point::max());
        co_await self->drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (self->closed_) co_return;
      const size_t n =
          co_await self->stream_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed_) break;
      if (!self->session_.receive(buf, n, Clock::now())) break;
      self->flush();
      if (self->closed_) co_return;
    }
    self->close();
  }

  // Wakes the session at its deadlines (set-up, keep-alive).
  static asio::awaitable<void> timerLoop(std::shared_ptr<GrpcConnection> self) {
    while (!self->closed_) {
      self->timer_.expires_at(self->session_.deadline());
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_) co_return;
      if (!self->session_.tick(Clock::now())) {
        self->close();
        co_return;
      }
      self->flush();
    }
  }

  void onRequest(int32_t stream, const NotificationGrpcRequest& request) override {
    auto self = shared_from_this();
    context_.service.SendGrpcNotification(request, stream_.get_executor(), [self, stream] {
      answer(self, [stream](grpc::Session& session) { session.complete(stream); });
    });
  }

  void onRelayCall(int32_t stream, grpc::RelayMethod method, std::string_view message) override {
    auto self = shared_from_this();
    context_.relay->call(method, message, stream_.get_executor(),
                         [self, stream](grpc::CallStatus status, std::string reply) {
                           answer(self, [stream, status = std::move(status),
                                         reply = std::move(reply)](grpc::Session& session) mutable {
                             if (status.code == 0) session.reply(stream, std::move(reply));
                             else session.fail(stream, status);
                           });
                         });
  }

  // A call has ended: give(session) queues its answer, on this connection's
  // loop (at once when the call ended on that loop's thread, else later).
  // Replies to calls read together go out together, after the read.
  template <typename Give>
  static void answer(const std::shared_ptr<GrpcConnection>& self, Give give) {
    auto finish = [self, give = std::move(give)]() mutable {
      if (self->closed_) return;
      give(self->session_);
      if (!self->session_.receiving()) self->flush();
    };
    if (self->stream_.get_executor().running_in_this_thread()) finish();
    else asio::post(self->stream_.get_executor(), std::move(finish));
  }

  // Writes what the session has to send; one write at a time.
  void flush() {
    if (closed_ || writing_) return;
    // A caller's OK goes out after its delivery's console line.
    flushConsoleLines();
    out_.clear();
    if (!session_.takeOutput(out_, kOutputPiece)) return close();
    if (out_.empty()) {
      if (session_.finished()) close();
      else if (!backlogged()) drained_.cancel();
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        self->writing_ = false;
                        if (ec) return self->close();
                        if (self->out_.capacity() > 4 * kOutputPiece) std::string().swap(self->out_);
                        self->flush();
                        if (!self->backlogged()) self->drained_.cancel();
                      });
  }

  bool backlogged() const {
    return (writing_ && session_.queuedFrames() > kMaxQueuedFrames) || session_.unsentReplies() > kMaxUnsentReplies;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    drained_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    if (listed_) live_.remove(*this);
    listed_ = false;
    context_.counters.add(Count::GrpcClosed);
  }

  Stream stream_;
  asio::steady_timer timer_;
  asio::steady_timer drained_;  // wakes a read loop that waits for the output to drain
  LiveList& live_;
  GrpcContext& context_;
  grpc::Session session_;
  std::string initial_;  // bytes read before the connection was handed here
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool listed_ = false;  // on live_
};

}  // namespace

void serveGrpcConnection(Stream stream, LiveList& live, GrpcContext& context, std::string initial) {
  auto ex = stream.get_executor();
  auto conn = std::make_shared<GrpcConnection>(std::move(stream), live, context, std::move(initial));
  asio::post(ex, [conn] { conn->start(); });
}

}  // namespace nr
