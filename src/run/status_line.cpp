#include "run/status_line.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "common/text.h"

namespace {

constexpr int kFallbackColumns = 80;
// From the line's start (where the cursor rests) to the end of the screen: after a resize a
// reflowing terminal may have wrapped the line onto rows below.
constexpr std::string_view kClear = "\r\x1b[J";
constexpr std::string_view kFieldSeparator = " | ";

struct Terminal {
  std::mutex mu;
  bool enabled = false;           // guarded by mu
  // Read without the lock, so that lines to a standard output elsewhere never wait for a
  // terminal that is slow or stopped (^S).
  std::atomic<bool> stdoutIsSame{false};
  std::vector<std::string> fields;  // the last fields drawn; guarded by mu
  std::string shown;              // the fitted text on the screen, empty when none; guarded by mu
  int shownColumns = 0;           // the width shown was fitted to; guarded by mu
};

Terminal& terminal() {
  static Terminal t;
  return t;
}

// A failed write is dropped: the status line is a courtesy and must never stop the run.
void writeRaw(std::string_view data) { (void)writeAll(STDERR_FILENO, data, "standard error"); }

int terminalColumns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kFallbackColumns;
}

// Draws fitted (t.fields fitted to columns) over what was shown. Autowrap is off while the
// text goes out, so a character wider than counted cannot push the cursor to a second row;
// the cursor then goes back to the line's start. REQUIRES: t.mu held.
void drawLocked(Terminal& t, std::string fitted, int columns) {
  t.shown = std::move(fitted);
  t.shownColumns = columns;
  std::string out;
  out.reserve(t.shown.size() + 16);
  out.append("\r\x1b[?7l").append(t.shown).append("\x1b[J\x1b[?7h\r");
  writeRaw(out);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// Lines to standard output cannot land inside the status line: they go to the same terminal
// (through the console, which moves the line aside), to a file or nowhere.
bool stdoutKeepsOffTheLine() {
  struct stat out, err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  if (S_ISREG(out.st_mode)) return true;
  if (!S_ISCHR(out.st_mode)) return false;
  if (sameFile(out, err)) return true;
  struct stat null;
  return stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
}

// Length of the UTF-8 sequence at s[i] when it is well formed and printable, else 0.
size_t printableSequenceLength(std::string_view s, size_t i) {
  char32_t c = 0;
  size_t len = decodeUtf8(s, i, c);
  bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
  return control ? 0 : len;
}

// The cells of a row that text may take: the last stays free so the cursor never wraps.
size_t cellsInRow(int columns) { return columns > 1 ? static_cast<size_t>(columns - 1) : 0; }

// text made safe for the terminal (see fitToColumns), cut after at most maxCells cells.
struct SafeText {
  std::string text;
  size_t cells = 0;
  bool whole = true;  // nothing was cut
};

SafeText safeCells(std::string_view text, size_t maxCells) {
  SafeText out;
  size_t i = 0;
  for (; i < text.size() && out.cells < maxCells; ++out.cells) {
    size_t len = printableSequenceLength(text, i);
    if (len == 0) {
      out.text.push_back('?');
      ++i;
    } else {
      out.text.append(text.substr(i, len));
      i += len;
    }
  }
  out.whole = i == text.size();
  return out;
}

}  // namespace

bool terminalWantsStatusLine() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) && term && *term && std::string_view(term) != "dumb" && stdoutKeepsOffTheLine();
}

bool startStatusLine() {
  if (!terminalWantsStatusLine()) return false;
  Terminal& t = terminal();
  std::lock_guard lock(t.mu);
  struct stat out, err;
  t.stdoutIsSame = isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                   sameFile(out, err);
  t.enabled = true;
  return true;
}

void drawStatusLine(const std::vector<std::string>& fields) {
  Terminal& t = terminal();
  std::lock_guard lock(t.mu);
  if (!t.enabled) return;
  t.fields = fields;
  const int columns = terminalColumns();
  std::string fitted = fitFields(fields, columns);
  if (fitted == t.shown && columns == t.shownColumns) return;
  drawLocked(t, std::move(fitted), columns);
}

void stopStatusLine() {
  Terminal& t = terminal();
  std::lock_guard lock(t.mu);
  if (!t.shown.empty()) writeRaw(kClear);
  t.shown.clear();
  t.fields.clear();
  t.shownColumns = 0;
  t.enabled = false;
}

StatusLineGap::StatusLineGap(int fd) {
  Terminal& t = terminal();
  bool onTerminal = fd == STDERR_FILENO || (fd == STDOUT_FILENO && t.stdoutIsSame.load());
  if (!onTerminal) return;
  t.mu.lock();
  locked_ = true;
  if (t.enabled && !t.shown.empty()) {
    writeRaw(kClear);
    cleared_ = true;
  }
}

StatusLineGap::~StatusLineGap() {
  if (!locked_) return;
  Terminal& t = terminal();
  if (cleared_) {
    const int columns = terminalColumns();
    drawLocked(t, fitFields(t.fields, columns), columns);
  }
  t.mu.unlock();
}

std::string fitToColumns(std::string_view text, int columns) {
  return safeCells(text, cellsInRow(columns)).text;
}

std::string fitFields(const std::vector<std::string>& fields, int columns) {
  const size_t room = cellsInRow(columns);
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t separator = i == 0 ? 0 : kFieldSeparator.size();
    if (used + separator > room) break;
    SafeText safe = safeCells(fields[i], room - used - separator);
    // Only the first field may be cut: a later one cut short could read as another word.
    if (!safe.whole && i > 0) break;
    if (i > 0) out.append(kFieldSeparator);
    out.append(safe.text);
    used += separator + safe.cells;
    if (!safe.whole) break;
  }
  return out;
}
