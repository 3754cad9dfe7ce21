// Standard output and standard error, one whole line per call: each line goes out in a
// single write under a lock, so lines of different threads never mix. Any thread may call.
#pragma once

#include <string_view>

// Writes text and a line feed to standard output, each control of text (C0 but tab, DEL, C1;
// escapeControlBytes) written as \xHH, so that the line stays one line and inert on a terminal.
// A failed write is dropped: the console is the user's view, and a closed pipe must not stop
// the run.
void printLine(std::string_view text);

// The same on standard error.
void printErrorLine(std::string_view text);
