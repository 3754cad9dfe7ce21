/*
 * Names and numbers turn into each other as plain decimal text, so numberOf undoes nameOf for
 * numbers from 1 up to 19 digits.
 */
#include "common/dir_layout.h"

std::string DirLayout::nameOf(uint64_t n) const {
  std::string name = std::to_string(n);
  name += suffix;
  return name;
}

std::optional<uint64_t> DirLayout::numberOf(std::string_view name) const {
  // The strict size test leaves at least one character for digits[0]: the bare suffix is no
  // number.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  // 19 digits always fit in 64 bits.
  if (digits.size() > 19 || digits[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool DirLayout::nameOrderIsKnown() const {
  return (suffix.empty() || suffix.front() < '0') && (lastName.empty() || lastName.front() > '9');
}
