#include "run/duration.h"

#include <cstdint>

namespace {

// v / 10^digits in decimal, with the fraction's trailing zeros (and then its point) dropped.
std::string decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string fracText = std::to_string(frac);
  fracText.insert(0, static_cast<size_t>(digits) - fracText.size(), '0');
  fracText.erase(fracText.find_last_not_of('0') + 1);
  return out + "." + fracText;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds elapsed) {
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  const int64_t count = elapsed.count();
  // Unsigned negation so that the most negative count has a magnitude too.
  const uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out = count < 0 ? "-" : "";

  if (u == 0) return "0s";
  if (u < kMicro) return out + decimal(u, 0) + "ns";
  if (u < kMilli) return out + decimal(u, 3) + "\u00b5s";
  if (u < kSecond) return out + decimal(u, 6) + "ms";

  const uint64_t seconds = u / kSecond;
  const uint64_t hours = seconds / 3600;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  return out + decimal(seconds % 60 * kSecond + u % kSecond, 9) + "s";
}
