// Which lines of a list are fetched. Pure functions; any thread.
#pragma once

#include <string_view>

// True for lines that are not fetched: blank (only Unicode white space, the line read as
// UTF-8; a byte that is not well-formed UTF-8 is not white space) or holding "pdf" in any
// ASCII case anywhere.
bool isSkippedLine(std::string_view line);
