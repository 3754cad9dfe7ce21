/*
 * Turns output bytes into logical lines of cells. feed() splits the bytes and hands characters to
 * put() and escapes to escape(), which edit the line the cursor is in. Rows are not stored: they
 * follow from dividing the cursor's cell by columns_, so a resize moves no cells. columns_ must be
 * above zero for those divisions.
 */
#include "support/terminal_screen.h"

#include <algorithm>

#include <gtest/gtest.h>

// With a wrap pending, offset_ is already one past the cell written: at 10 columns, after the
// tenth cell it is 10 while the cursor is still on cell 9.
size_t TerminalScreen::cursorCell() const { return pendingWrap_ ? offset_ - 1 : offset_; }

size_t TerminalScreen::cursorRowStart() const { return cursorCell() / columns_ * columns_; }

void TerminalScreen::put(std::string cell) {
  // With autowrap on, a cell after the last column goes to the next row; with it off, the
  // last column is written over and over.
  const size_t at = autowrap_ ? offset_ : cursorCell();
  const bool lastColumn = at - at / columns_ * columns_ == columns_ - 1;
  Line& line = lines_[line_];
  if (line.size() <= at) {
    // After a line feed the cursor may stand past the line's end; the gap is filled with blanks.
    line.resize(at, " ");
    line.push_back(std::move(cell));
  } else {
    line[at] = std::move(cell);
  }
  pendingWrap_ = autowrap_ && lastColumn;
  offset_ = autowrap_ || !lastColumn ? at + 1 : at;
}

bool TerminalScreen::escape(std::string_view rest, size_t& used) {
  Line& line = lines_[line_];
  const size_t from = cursorCell();
  if (rest.starts_with("\x1b[K")) {
    const size_t rowEnd = cursorRowStart() + columns_;
    // On the line's last row the cells are cut off; on an earlier one they are blanked, since a
    // cut would take the later rows with it.
    if (rowEnd >= line.size()) {
      line.resize(std::min(line.size(), from));
    } else {
      for (size_t k = from; k < rowEnd; ++k) line[k].assign(1, ' ');
    }
    used = 3;
  } else if (rest.starts_with("\x1b[J")) {
    line.resize(std::min(line.size(), from));
    lines_.resize(line_ + 1);
    used = 3;
  } else if (rest.starts_with("\x1b[?7l") || rest.starts_with("\x1b[?7h")) {
    autowrap_ = rest[4] == 'h';
    used = 5;
  } else {
    return false;
  }
  return true;
}

void TerminalScreen::feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      offset_ = cursorRowStart();
      pendingWrap_ = false;
      ++i;
    } else if (c == '\n') {
      // Down one row, in the same column: a row further in the line when it goes on there.
      const size_t column = cursorCell() - cursorRowStart();
      // At 10 columns in a line of 25 cells, a line feed at cell 13 finds the next row at 20 and
      // lands on 23; from there 30 is past the end, so the cursor goes to column 3 of the next
      // line.
      const size_t nextRow = cursorRowStart() + columns_;
      if (nextRow < lines_[line_].size()) {
        offset_ = nextRow + column;
      } else {
        if (++line_ == lines_.size()) lines_.emplace_back();
        offset_ = column;
      }
      pendingWrap_ = false;
      ++i;
    } else if (c == 0x1b) {
      size_t used = 0;
      if (!escape(bytes.substr(i), used)) {
        ADD_FAILURE() << "unknown escape at byte " << i << " of " << bytes;
        return;
      }
      i += used;
    } else if (c < 0x20 || c == 0x7f) {
      ADD_FAILURE() << "unknown control " << static_cast<int>(c) << " at byte " << i << " of " << bytes;
      return;
    } else {
      size_t end = i + 1;
      while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80) ++end;
      put(std::string(bytes.substr(i, end - i)));
      i = end;
    }
  }
}

void TerminalScreen::resize(int columns) {
  columns_ = static_cast<size_t>(columns);
  pendingWrap_ = false;
}

std::vector<std::string> TerminalScreen::lines() const {
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    std::string text;
    for (const auto& cell : line) text += cell;
    // For an all-blank line find_last_not_of gives npos, and npos + 1 is 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    out.push_back(std::move(text));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}
