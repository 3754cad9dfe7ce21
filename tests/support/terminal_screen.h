// A model of the terminal a test's pseudo-terminal stands in for, fed the bytes the program
// wrote to it: printable UTF-8 (one cell per code point), "\r", "\n", erase to the end of the
// row ("\x1b[K") or of the screen ("\x1b[J"), autowrap off and on ("\x1b[?7l", "\x1b[?7h").
// Like tmux and most emulators it reflows on a resize: it keeps the logical lines written,
// each wrapped to the width of the moment, and the cursor keeps its place in its line. Nothing
// scrolls away. One thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TerminalScreen {
 public:
  explicit TerminalScreen(int columns) : columns_(static_cast<size_t>(columns)) {}

  // Acts on bytes as the terminal would; a control or escape not listed above fails the test.
  void feed(std::string_view bytes);
  // The window is now columns wide; every line reflows.
  void resize(int columns);
  // The logical lines on the screen, each with its trailing blanks dropped, without the empty
  // ones after the last text.
  std::vector<std::string> lines() const;

 private:
  using Line = std::vector<std::string>;  // a cell per code point; " " for a blank one
  size_t cursorCell() const;              // where the next erase starts
  size_t cursorRowStart() const;
  void put(std::string cell);
  bool escape(std::string_view rest, size_t& used);

  size_t columns_;
  std::vector<Line> lines_{Line{}};
  size_t line_ = 0;    // the cursor's line
  size_t offset_ = 0;  // the cursor's cell in it
  // The last column was just written with autowrap on: the cursor stays there until the next
  // cell, which goes to the next row.
  bool pendingWrap_ = false;
  bool autowrap_ = true;
};
