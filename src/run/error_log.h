// The error log "pagetrove.log": one stamped line per entry, "ERROR: 2026/12/21 08:52:21 text\n".
// Any thread may log; entries are serialised and written unbuffered, one write each.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

inline constexpr const char* kLogFileName = "pagetrove.log";

// Entries of a log that could not be written (a full disk, a quota, a failing device).
struct LogLoss {
  uint64_t lost = 0;       // entries not written whole
  uint64_t attempted = 0;  // entries logged, lost ones included
  std::string reason;      // the first failure: "write pagetrove.log: No space left on device"
};

class ErrorLog {
 public:
  // Opens path for appending, creating it (0666 before the umask) when missing; an existing
  // log is never truncated. Error: "open <path>: <reason>".
  static Result<ErrorLog> open(const std::string& path);

  ErrorLog(ErrorLog&&) = default;

  // Writes one entry: "ERROR: ", the local stamp, a space, message, a line feed, in one write
  // under the lock. A failed write does not stop the run; it is kept for losses(). A trailing
  // line feed of message is dropped; every other control (C0 but tab, DEL, C1;
  // escapeControlBytes) is written as \xHH (a line feed as \x0a), so an entry stays one line.
  void logError(std::string_view message);

  // The entries that could not be written so far, or nothing when every one was.
  std::optional<LogLoss> losses() const;

 private:
  explicit ErrorLog(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  // Behind a pointer so that the log can be moved out of Result; guards writes to fd_ and
  // loss_.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  LogLoss loss_;
};

// Local date and time as "YYYY/MM/DD HH:MM:SS", the stamp of log entries and fatal messages.
std::string formatStamp(std::time_t when);
