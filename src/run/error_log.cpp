#include "run/error_log.h"

#include <fcntl.h>

#include "common/text.h"

Result<ErrorLog> ErrorLog::open(const std::string& path) {
  // O_APPEND: an earlier run's entries stay, and every write lands at the current end.
  Result<Fd> fd = openFile(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return fd.error();
  return ErrorLog(std::move(*fd));
}

void ErrorLog::logError(std::string_view message) {
  if (!mu_) return;  // moved from
  // System and libcurl messages may end in a line feed; any other control byte, line feeds
  // included, is escaped so that an entry stays one inert line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string text = escapeControlBytes(message);
  std::lock_guard<std::mutex> lock(*mu_);
  // Stamped under the lock so that the stamps in the file never go backwards.
  std::string entry = "ERROR: " + formatStamp(std::time(nullptr)) + " " + text + "\n";
  ++loss_.attempted;
  // Logging must never stop the run; the driver reports the losses at its end.
  if (auto err = writeAll(fd_.get(), entry, kLogFileName)) {
    if (loss_.lost++ == 0) loss_.reason = std::move(err->text);
  }
}

std::optional<LogLoss> ErrorLog::losses() const {
  if (!mu_) return std::nullopt;
  std::lock_guard<std::mutex> lock(*mu_);
  if (loss_.lost == 0) return std::nullopt;
  return loss_;
}

std::string formatStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}
