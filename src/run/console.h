// Standard output and standard error, one whole line per call: each line goes out in a
// single write under a lock, so lines of different threads never mix. Any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Writes text and a line feed to standard output, each control of text (C0 but tab, DEL, C1;
// escapeControlBytes) written as \xHH, so that the line stays one line and inert on a terminal.
// A failed write does not stop the run (the archives and the log are what it is for); the
// first failure is kept for standardOutputFailure.
void printLine(std::string_view text);

// The same on standard error.
void printErrorLine(std::string_view text);

// Why the first write to standard output failed ("write /dev/stdout: No space left on
// device"), or nothing when every line went out.
std::optional<std::string> standardOutputFailure();
