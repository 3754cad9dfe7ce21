#include "lists/body_buffer.h"

#include <algorithm>

bool appendWithinLimit(std::string& body, std::string_view bytes, size_t limit) {
  const size_t needed = body.size() + bytes.size();
  if (needed > limit) return false;
  if (needed > body.capacity()) {
    // reserve() on a string that holds bytes rounds a request below twice its capacity up to
    // twice it; an empty string reserves what it is asked for.
    std::string grown;
    grown.reserve(std::min(limit, std::max(needed, 2 * body.capacity())));
    grown.append(body);
    body.swap(grown);
  }
  body.append(bytes);
  return true;
}
