// Formats an elapsed time the way the summary prints it: 2h0m5s, 3m20s, 12.04s, 250ms, 1.5µs, 0s.
#pragma once

#include <chrono>
#include <string>

std::string formatDuration(std::chrono::nanoseconds elapsed);
