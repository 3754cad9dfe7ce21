// The part of a response body that the fetch loop holds in memory. It grows by doubling as bytes
// arrive, as a string does, but never reserves more than its limit: std::string's own growth
// can reserve almost twice what it holds, and a body's limit is what the memory budget counts
// for it. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends bytes to body when the two together hold at most limit bytes and returns true;
// returns false, body unchanged, when they would hold more. body's capacity does not grow past
// limit (REQUIRES: limit of at least 32, a string's own short buffer).
bool appendWithinLimit(std::string& body, std::string_view bytes, size_t limit);
