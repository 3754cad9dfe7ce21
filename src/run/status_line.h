// The status line: one line of text kept at the bottom of the terminal on standard error,
// below the console's lines. It exists only once startStatusLine has found a terminal there;
// otherwise every call here is a cheap no-op, so nothing is ever drawn into a pipe or a file.
// The cursor rests at the start of the line between draws: a terminal that reflows a line on
// a resize keeps the cursor at its start, so clearing from there to the end of the screen
// takes every row the line has come to fill. Any thread may call. Lock order: the console's
// lock, then this module's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when standard error is a terminal, TERM is set and not "dumb", and standard output is
// that terminal, a regular file or /dev/null. A pipe or a socket may lead to a reader that
// writes to the same terminal (`| tee`), whose lines would cut into the status line's.
bool terminalWantsStatusLine();

// Enables the status line when terminalWantsStatusLine(); notes whether standard output is
// the same terminal. Returns whether it is enabled. Nothing is drawn yet.
bool startStatusLine();

// Shows fields as the status line, fitted to the terminal's width by fitFields, replacing what
// was shown; drawn again when the width has changed. Does nothing before startStatusLine or
// after stopStatusLine.
void drawStatusLine(const std::vector<std::string>& fields);

// Clears the status line for good: later draws do nothing, console lines go out plain.
void stopStatusLine();

// Held by the console around the write of one line to fd. When the status line is shown on
// the terminal fd writes to, the constructor clears it and the destructor draws it again
// below the new line, fitted to the width of the moment; the status line cannot be drawn in
// between. A line to a standard output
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

// fields joined by " | ", as many whole fields from the left as fit in one row of columns cells
// as fitToColumns counts them; the rest are dropped. A first field wider than the row alone is
// cut as fitToColumns cuts.
std::string fitFields(const std::vector<std::string>& fields, int columns);
