#pragma once
// Console conventions: prints go to standard output as they are; logger lines
// go to standard error with a local date-and-time header.
//
// Lines are written by one writer thread, whole and in the order they were
// handed over, so that a console nobody reads (a full pipe) never stalls an
// I/O thread. The writer's queue is bounded: a task whose line does not fit
// waits for room without blocking its thread (printAsync, logAsync,
// printThen, logThen); the plain print and logLine never wait and are for
// rare lines (start-up, diagnostics), which may pass the bound.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace nr {

// Bytes of lines that may wait for the writer before tasks must wait.
constexpr size_t kConsoleQueueBytes = 1 << 20;

// Hands the text for standard output over, nothing added.
void print(std::string_view text);

// Hands one logger line for standard error over.
void logLine(std::string_view message);

// Queues the text for standard output if there is room for it now; false,
// with the text left as it was, if the task must wait (printThen).
bool tryPrint(std::string& text);

// The same, for tasks: done() runs (on ex, or at once when there was room)
// once the line has its place in the queue.
void printThen(std::string text, const boost::asio::any_io_executor& ex, std::function<void()> done);
void logThen(std::string_view message, const boost::asio::any_io_executor& ex, std::function<void()> done);
// Hands one logger line over for a caller that goes on at once whatever the
// room: the line keeps its turn in the queue (waiting for room as the lines
// of logThen do), and no task waits for it.
void logInTurn(std::string_view message);
boost::asio::awaitable<void> printAsync(std::string text);
boost::asio::awaitable<void> logAsync(std::string_view message);

// For the thread that runs an event loop (on ex): standard-output lines that
// tryPrint() takes are written together once per turn of the loop, before it
// waits again; every other standard-output line of the thread goes after
// them. endConsoleBatching() writes what is left (when the loop has ended).
void batchConsoleLines(const boost::asio::any_io_executor& ex);
void endConsoleBatching();
// Hands this thread's batch over now: before an answer that must not
// overtake the lines of the work it answers.
void flushConsoleLines();

// Blocks until every line handed over so far has been written (batches of
// event loops that are still running go out with their loop's turn).
void flushConsole();

// For the owner of an event loop whose threads have ended, before it goes:
// lines that tasks of the loop still wait to hand over are written in their
// turn all the same, and those tasks (never to run now) are let go here,
// not posted to the loop once their lines have room.
void forgetConsoleWaiters(const boost::asio::execution_context& ctx);

// Writes one logger line after what is queued (waiting at most a second for
// that), then ends the process with status 1 at once.
[[noreturn]] void fatal(std::string_view message);

// The logger line for a message at a given time: "YYYY/MM/DD HH:MM:SS " in the
// local zone, the message, and a line feed unless the message ends in one.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes all of the bytes to a file descriptor, resuming after interruptions
// and partial writes. Returns false if the descriptor refused them.
bool writeAll(int fd, std::string_view bytes);

}  // namespace nr
