#include "websocket/http_session.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/log_limit.h"

#include "core/texts.h"
#include "http1/multipart.h"
#include "websocket/http_answer.h"
#include "websocket/request_view.h"

namespace nr {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeadLimit = 4096;
constexpr uint64_t kBodyLimit = 4194304;
constexpr size_t kOutputBuffer = 4096;

// A request body. No route here uses one, so it is read and dropped, except
// that a multipart/form-data body with a declared length and no content
// encoding is checked as it is read; what is wrong with it ends in a 400.
struct DiscardBody {
  struct value_type {
    std::optional<http::MultipartChecker> multipart;
    Error error;  // the first fault of a multipart body
  };
  struct reader {
    // Made with the parser, before the header is read: the header is looked
    // at when the body begins.
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& h, value_type& v) : fields_(h), v_(v) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      auto type = fields_.find(bhttp::field::content_type);
      if (!length || *length == 0 || type == fields_.end()) return;
      if (fields_.find(bhttp::field::content_encoding) != fields_.end()) return;
      if (fields_.find(bhttp::field::transfer_encoding) != fields_.end()) return;
      std::string boundary;
      if (http::isMultipartForm(std::string_view(type->value().data(), type->value().size()), boundary))
        v_.multipart.emplace(boundary);
    }
    // A multipart body is checked piece by piece as it arrives; the rest of
    // a bad one is still read (and dropped) before the answer.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      if (v_.multipart && !v_.error) {
        for (auto b : beast::buffers_range_ref(buffers)) {
          v_.error = v_.multipart->feed(std::string_view(static_cast<const char*>(b.data()), b.size()));
          if (v_.error) break;
        }
      }
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) {
      ec = {};
      if (v_.multipart && !v_.error) v_.error = v_.multipart->finish();
      v_.multipart.reset();
    }

   private:
    const bhttp::fields& fields_;
    value_type& v_;
  };
};

// Counts one HTTP connection for as long as it is served as HTTP, and keeps
// it on its thread's list of live connections.
class Served final : public Live {
 public:
  Served(HttpContext& ctx, LiveList& live, Socket& socket) : ctx_(&ctx), live_(&live), socket_(socket) {
    ctx.counters.add(Count::HttpOpened);
    live.add(*this);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() { release(); }
  void release() {
    if (!ctx_) return;
    live_->remove(*this);
    ctx_->connections.fetch_sub(1, std::memory_order_relaxed);
    ctx_->counters.add(Count::HttpClosed);
    ctx_ = nullptr;
  }
  // Ends reading and writing; the session then ends on its own.
  void requestShutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

 private:
  HttpContext* ctx_;
  LiveList* live_;
  Socket& socket_;
};

// The answer to a request that could not be read, or nothing when the
// connection ended before a request began.
bool readFailureAnswer(const beast::error_code& ec, http::Answer& a) {
  if (ec == bhttp::error::end_of_stream) return false;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    a.error(431, text::kHeadTooLarge);
  } else if (ec == bhttp::error::body_limit) {
    a.error(413, text::kBodyTooLarge);
  } else if (ec == bhttp::error::partial_message) {
    a.error(400, std::string(text::kParseFailed).append(text::kUnexpectedEof));
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    a.error(400, std::string(text::kParseFailed) + ec.message());
  } else if (ec == asio::error::timed_out) {
    a.error(408, text::kRequestTimeout);
  } else {
    a.error(502, text::kBadGateway);
  }
  return true;
}

asio::awaitable<void> flush(Stream& socket, std::string& out) {
  if (out.empty()) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  out.clear();
  if (out.capacity() > 2 * kOutputBuffer) std::string().swap(out);
}

using HeadBuffer = beast::flat_static_buffer_base;

// The head buffer of a connection that is still read as HTTP lives in a page
// of its own, outside the heap, so that a burst of handshakes leaves no holes
// in the heap between the connections that stay open. A thread keeps a few
// free pages for reuse; the rest go back to the system (unmapping is costly,
// so only bursts pay for it).
class HeadPage {
 public:
  HeadPage() {
    if (!freePages_.empty()) {
      data_ = freePages_.back();
      freePages_.pop_back();
      return;
    }
    void* p = ::mmap(nullptr, kHeadLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      heap_ = std::make_unique_for_overwrite<char[]>(kHeadLimit);
      p = heap_.get();
    }
    data_ = p;
  }
  ~HeadPage() {
    if (heap_) return;
    if (freePages_.size() < kKeptPages) freePages_.push_back(data_);
    else ::munmap(data_, kHeadLimit);
  }
  HeadPage(const HeadPage&) = delete;
  HeadPage& operator=(const HeadPage&) = delete;
  void* data() const { return data_; }

 private:
  static constexpr size_t kKeptPages = 32;
  static inline thread_local std::vector<void*> freePages_;
  void* data_;
  std::unique_ptr<char[]> heap_;  // when no page could be mapped
};

// A Transfer-Encoding whose last coding is not chunked leaves the body
// without an end: the request cannot be read (and must not be read as if it
// had no body).
beast::error_code checkTransferEncoding(const bhttp::request_header<>& req) {
  auto [begin, end] = req.equal_range(bhttp::field::transfer_encoding);
  if (begin == end) return {};
  std::string values;
  for (auto it = begin; it != end; ++it) {
    if (!values.empty()) values += ',';
    values.append(it->value().data(), it->value().size());
  }
  if (http::lastCodingIsChunked(values)) return {};
  return bhttp::error::bad_transfer_encoding;
}

// Reads one request head into the parser. The request line, the header lines
// and the empty line that ends them must fit in kHeadLimit bytes.
asio::awaitable<beast::error_code> readHead(Stream& socket, HeadBuffer& buf,
                                            bhttp::request_parser<DiscardBody>& parser) {
  size_t consumed = 0;
  for (;;) {
    beast::error_code ec;
    if (buf.size() > 0) {
      const size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      consumed += n;
      if (!ec && parser.is_header_done()) co_return checkTransferEncoding(parser.get());
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    if (consumed + buf.size() >= kHeadLimit) co_return bhttp::error::header_limit;
    const size_t got = co_await socket.async_read_some(buf.prepare(kHeadLimit - buf.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      co_return consumed + buf.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
    buf.commit(got);
  }
}

// A refused handshake is counted, and logged at most once a second per
// reason (never its token), with how many were not logged since.
void noteRefusal(Counters& counters, http::Refusal r) {
  static constexpr Count kCounts[] = {Count::kNumber, Count::RefusedMissingToken, Count::RefusedInvalidToken,
                                      Count::RefusedTokenExpired, Count::RefusedTokenNotYetValid,
                                      Count::RefusedOtherUser};
  const auto i = static_cast<size_t>(r);
  counters.add(kCounts[i]);
  static LogLimit limits[std::size(kCounts)];
  uint64_t unlogged;
  if (limits[i].allow(unlogged)) logLine(text::handshakeRefused(http::refusalText(r), unlogged));
}

asio::awaitable<void> flushAndClose(Stream& stream, std::string& out) {
  co_await flush(stream, out);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serveHttp(Stream socket, HttpContext& srv, LiveList& live) {
  Served served(srv, live, socket.socket());
  HeadPage page;
  HeadBuffer buf(page.data(), kHeadLimit);
  std::string out;
  for (;;) {
    bhttp::request_parser<DiscardBody> parser;
    parser.header_limit(2 * kHeadLimit);  // the exact limit is kept by readHead
    parser.body_limit(kBodyLimit);
    beast::error_code ec = co_await readHead(socket, buf, parser);
    const auto& req = parser.get();
    if (!ec) {
      auto expect = req.find(bhttp::field::expect);
      if (expect != req.end() && beast::iequals(expect->value(), "100-continue") && !parser.is_done()) {
        out += "HTTP/1.1 100 Continue\r\n\r\n";
        co_await flush(socket, out);
      }
      if (!parser.is_done())
        co_await bhttp::async_read(socket, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    const Error& formError = parser.get().body().error;
    if (ec || formError) {
      // A request that cannot be read (a malformed form included) gets its
      // answer, if any, and ends the connection.
      http::Answer failure;
      bool answer = true;
      if (ec) answer = readFailureAnswer(ec, failure);
      else failure.error(400, std::string(text::kParseFailed) + formError.text());
      if (answer) {
        srv.counters.httpStatus(failure.status);
        http::writeAnswer(failure, {.head = false, .close = true, .keepAlive = false, .date = http::currentDate()}, out);
      }
      co_await flushAndClose(socket, out);
      co_return;
    }

    const http::RequestView view = http::requestView(req);
    const std::string_view method = view.method;
    http::WsAuth auth;
    if (!srv.auth.key.empty()) {
      auth.key = srv.auth.key;
      auth.leewaySeconds = srv.auth.leewaySeconds;
      auth.now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    http::Decision d = http::handleRequest(view, srv.trustedOrigins, srv.auth.key.empty() ? nullptr : &auth);
    if (d.refusal != http::Refusal::None) noteRefusal(srv.counters, d.refusal);
    http::WriteOptions opt{.head = method == "HEAD", .close = false, .keepAlive = false, .date = http::currentDate()};
    if (!d.upgrade) {
      const bool keepAliveAsked = websocket::headerHasToken(view.connection, "keep-alive");
      opt.close = view.connection == "close" || (req.version() < 11 && !keepAliveAsked);
      opt.keepAlive = !opt.close && req.version() < 11;
      if (d.close) {
        opt.close = true;
        opt.keepAlive = false;
      }
    }
    srv.counters.httpStatus(d.answer.status);
    http::writeAnswer(d.answer, opt, out);

    if (d.upgrade) {
      co_await flush(socket, out);
      // Bytes already read behind the request belong to the WebSocket.
      std::string buffered(static_cast<const char*>(buf.data().data()), buf.size());
      served.release();
      auto conn = std::make_shared<WsConnection>(std::move(socket), std::move(d.userId), std::move(buffered), srv.websocket);
      if (d.expiresAt > 0) conn->expireAt(d.expiresAt);
      asio::co_spawn(conn->executor(), WsConnection::serve(conn, live), asio::detached);
      co_return;
    }
    if (opt.close) {
      co_await flushAndClose(socket, out);
      co_return;
    }
    // Answers to requests that came back to back go out together.
    if (buf.size() == 0 || out.size() >= kOutputBuffer) co_await flush(socket, out);
  }
}

void refuseHttp(Socket& socket) {
  http::Answer a;
  a.status = 503;
  a.contentType = "text/plain";
  a.body = text::kTooManyConnections;
  std::string out;
  http::writeAnswer(a, {.head = false, .close = true, .keepAlive = false, .date = http::currentDate()}, out);
  const int fd = socket.native_handle();
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Closing with the client's request unread would reset the connection and
  // could discard the answer: end the sending side, drop what arrived, close.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace nr
