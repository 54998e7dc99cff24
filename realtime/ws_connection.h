#pragma once
// One WebSocket connection after the handshake: reads records and echoes
// them, takes deliveries, answers control frames. Everything it does runs on
// the strand of its socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/error.h"
#include "core/json_scan.h"
#include "core/notification.h"
#include "core/registry.h"
#include "realtime/strand_lock.h"
#include "realtime/ws_codec.h"

namespace nr {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

struct WsSettings {
  // The largest message, in payload bytes, that a connection accepts.
  uint64_t readLimit = 65536;
  // How long one record write (echo or delivery) may take, waiting included.
  std::chrono::milliseconds writeTimeout{10000};
};

class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  static constexpr size_t kInputBuffer = 1024;
  static constexpr size_t kOutputFrame = 1024;

  // buffered: bytes that arrived behind the upgrade request; they are read
  // first.
  WsConnection(Socket socket, std::string userId, std::string buffered, const WsSettings& settings);

  // The connection handler: registers the connection, reads and echoes
  // records until a read fails, then unregisters and closes it.
  static asio::awaitable<void> serve(std::shared_ptr<WsConnection> self, Registry& ws, AsyncMutex& wsMu);

  // Writes one record as one text message; callable from any executor.
  asio::awaitable<Error> writeRecord(const Notification& record) override;

  // From any thread: when no other write is in progress, hands the whole
  // record to the socket at once; what the socket does not take goes out on
  // the connection's strand, within the write bound.
  WriteNow tryWriteRecordNow(const Notification& record, Error& err, std::function<void(Error)> onDone) override;

  const std::string& userId() const { return userId_; }
  Strand executor() { return socket_.get_executor(); }

 private:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<Error> readAndEcho();
  asio::awaitable<Error> readRecord(Notification& out);
  asio::awaitable<Error> nextDataFrame();
  asio::awaitable<Error> fill();
  asio::awaitable<Error> writeRecordHere(const Notification& record);
  asio::awaitable<Error> writeMessage(uint8_t opcode, std::string_view payload, Clock::time_point deadline);
  // Sends a control frame within 1 second. passing is set when the frame
  // lock was not had in time (an error that does not stay).
  asio::awaitable<Error> sendControl(uint8_t opcode, std::string_view payload, bool* passing = nullptr);
  asio::awaitable<Error> sendFrame(uint8_t opcode, bool fin, std::string_view payload, Clock::time_point deadline);
  static asio::awaitable<void> finishRest(std::shared_ptr<WsConnection> self, std::string rest,
                                         Clock::time_point deadline, Error enc, std::function<void(Error)> onDone);
  // Writes what a non-blocking send left over, bounded by the deadline.
  asio::awaitable<Error> writeRest(std::vector<asio::const_buffer> rest, Clock::time_point deadline);
  void closeSocket();

  size_t available() const { return inEnd_ - inBegin_; }

  Socket socket_;
  std::string userId_;
  std::string buffered_;
  const WsSettings& settings_;

  // Reading.
  // The input buffer exists while the connection has something to read; an
  // idle connection gives it back.
  std::unique_ptr<uint8_t[]> in_;
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
  bool readFinal_ = true;     // the last data frame had FIN set
  uint64_t frameLeft_ = 0;    // payload bytes of the current data frame not read yet
  uint64_t frameOffset_ = 0;  // position within its payload, for unmasking
  uint8_t mask_[4] = {0, 0, 0, 0};
  uint64_t messageLength_ = 0;

  // Writing. writeMu_ guards the two locks' state and the first write error
  // against writers on other threads (tryWriteRecordNow).
  std::mutex writeMu_;
  StrandLock recordLock_{writeMu_};
  StrandLock frameLock_{writeMu_};
  Error writeErr_;  // the first write error; every later write returns it
  bool closeSent_ = false;
  bool writeTimedOut_ = false;
  std::unique_ptr<asio::steady_timer> writeTimer_;  // made by the first write that has to wait
  std::string out_;
};

}  // namespace nr
