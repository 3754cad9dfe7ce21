// The status line: one line of text kept at the bottom of the terminal on standard error,
// below the console's lines. It exists only once startStatusLine has found a terminal there;
// otherwise every call here is a cheap no-op, so nothing is ever drawn into a pipe or a file.
// Any thread may call. Lock order: the console's lock, then this module's.
#pragma once

#include <string>
#include <string_view>

// True when standard error is a terminal and TERM is set and not "dumb".
bool terminalWantsStatusLine();

// Enables the status line when terminalWantsStatusLine(); notes whether standard output is
// the same terminal. Returns whether it is enabled. Nothing is drawn yet.
bool startStatusLine();

// Shows text as the status line, cut to the terminal's width, replacing what was shown.
// Does nothing before startStatusLine or after stopStatusLine.
void drawStatusLine(std::string_view text);

// Clears the status line for good: later draws do nothing, console lines go out plain.
void stopStatusLine();

// Held by the console around the write of one line to fd. When the status line is shown on
// the terminal fd writes to, the constructor clears it and the destructor draws it again
// below the new line; the status line cannot be drawn in between. A line to a standard output
// that is not that terminal neither waits nor touches the status line.
class StatusLineGap {
 public:
  explicit StatusLineGap(int fd);
  ~StatusLineGap();
  StatusLineGap(const StatusLineGap&) = delete;
  StatusLineGap& operator=(const StatusLineGap&) = delete;

 private:
  bool locked_ = false;
  bool cleared_ = false;
};

// text made safe and short enough for one terminal row of columns cells: bytes that are not
// printable UTF-8 (controls, escapes, broken sequences) become '?', and the text is cut at
// a character boundary so that it takes at most columns - 1 cells (one code point = one cell);
// the last cell stays free so the cursor never wraps.
std::string fitToColumns(std::string_view text, int columns);
