/*
 * Lays out the start-up box as one string and decides whether it may be coloured. Without colours
 * the escape sequences are empty strings, so the same code gives the same layout either way.
 * Widths are counted in bytes of the plain text, before any escape sequence is added.
 */
#include "server/banner.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nr {

namespace {

// Columns for centred text; a space on either side makes the 51 of the frame lines.
constexpr int kInner = 49;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string makeBanner(const BannerInfo& info) {
  const std::string black = info.colours ? "\x1b[90m" : "";
  const std::string cyan = info.colours ? "\x1b[96m" : "";
  const std::string reset = info.colours ? "\x1b[0m" : "";

  auto centred = [&](std::string_view text, const std::string& before, const std::string& after) {
    // An odd column goes to the right: a text of 22 leaves 27, split into 13 and 14. A text longer
    // than 49 gets no padding and pushes the border out.
    const int spare = kInner - static_cast<int>(text.size());
    const int left = spare > 0 ? spare / 2 : 0;
    const int right = spare > 0 ? spare - left : 0;
    return black + " │ " + std::string(static_cast<size_t>(left), ' ') + before + std::string(text) +
           after + std::string(static_cast<size_t>(right), ' ') + " │";
  };
  auto filled = [&](std::string_view value, int width, bool colour) {
    // "3" at width 14 gives 13 dots, a space and the digit, 15 columns in all. After a coloured
    // value the colour returns to black, because the frame goes on behind it.
    const int dots = width - static_cast<int>(value.size());
    std::string out(static_cast<size_t>(dots > 0 ? dots : 0), '.');
    out += ' ';
    out += colour ? cyan + std::string(value) + black : std::string(value);
    return out;
  };

  const std::string port(info.port);
  std::string lines[8];
  lines[0] = black + " ┌" + repeat("─", 51) + "┐";
  lines[1] = centred(info.nameAndVersion, cyan, black);
  lines[2] = centred((info.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + port, "", "");
  lines[3] = centred("(bound on host 0.0.0.0 and port " + port + ")", "", "");
  lines[4] = black + " │" + std::string(51, ' ') + "│";
  // The parts add up to the frame's width: 10 + 15 + 12 + 13 + 1 = 51.
  lines[5] = black + " │ Handlers " + filled(std::to_string(info.handlers), 14, true) + "  Processes " +
             filled(std::to_string(info.processes), 12, true) + " │";
  lines[6] = black + " │ Prefork ." + filled("Disabled", 14, false) + "  PID ...." +
             filled(std::to_string(info.pid), 14, true) + " │";
  lines[7] = black + " └" + repeat("─", 51) + "┘" + reset;

  std::string out = "\n";
  for (const auto& l : lines) out += l + " \n";
  out += "\n";
  return out;
}

bool bannerColoursWanted() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && std::strcmp(noColor, "1") == 0) return false;
  return true;
}

}  // namespace nr
