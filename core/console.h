#pragma once
// Console conventions: prints go to standard output as they are; logger lines
// go to standard error with a local date-and-time header. Each print and each
// logger line is a single write that no other line can split.

#include <ctime>
#include <string>
#include <string_view>

namespace nr {

// Writes the text to standard output, nothing added.
void print(std::string_view text);

// Writes one logger line to standard error.
void logLine(std::string_view message);

// Writes one logger line, then ends the process with status 1 at once.
[[noreturn]] void fatal(std::string_view message);

// The logger line for a message at a given time: "YYYY/MM/DD HH:MM:SS " in the
// local zone, the message, and a line feed unless the message ends in one.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes all of the bytes to a file descriptor, resuming after interruptions
// and partial writes. Returns false if the descriptor refused them.
bool writeAll(int fd, std::string_view bytes);

}  // namespace nr
