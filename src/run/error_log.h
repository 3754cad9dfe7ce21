// The error log "pagetrove.log": one stamped line per entry, "ERROR: 2026/12/21 08:52:21 text\n".
// Any thread may log; entries are serialised and written unbuffered, one write each.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

inline constexpr const char* kLogFileName = "pagetrove.log";

class ErrorLog {
 public:
  // Opens path for appending, creating it (0666 before the umask) when missing; an existing
  // log is never truncated. Error: "open <path>: <reason>".
  static Result<ErrorLog> open(const std::string& path);

  ErrorLog(ErrorLog&&) = default;

  // Writes one entry: "ERROR: ", the local stamp, a space, message, a line feed, in one write
  // under the lock. A failed write is ignored: logging must never stop the run. A trailing
  // line feed of message is dropped; every other control (C0 but tab, DEL, C1;
  // escapeControlBytes) is written as \xHH (a line feed as \x0a), so an entry stays one line.
  void logError(std::string_view message);

 private:
  explicit ErrorLog(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  // Behind a pointer so that the log can be moved out of Result; guards writes to fd_.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

// Local date and time as "YYYY/MM/DD HH:MM:SS", the stamp of log entries and fatal messages.
std::string formatStamp(std::time_t when);
