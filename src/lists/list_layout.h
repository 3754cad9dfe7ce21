// How a list's directory is laid out: a page file "<n>.html" for each response, numbered from 1
// in the order the responses came, and the index "index.txt", which names each saved page. The
// archiver and the directory's removal are told this layout; they spell no name of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dir_layout.h"

inline constexpr std::string_view kIndexFileName = "index.txt";

// The layout of a list's directory whose responses got the numbers 1 to pageCount.
constexpr DirLayout listLayout(uint64_t pageCount) {
  return DirLayout{.suffix = ".html", .count = pageCount, .lastName = kIndexFileName};
}

// "<n>.html": the page file of response n.
inline std::string pageFileName(uint64_t n) { return listLayout(n).nameOf(n); }
