// Reads a list file line by line in memory that does not depend on the file's length.
// A line ends at '\n' (not part of it); one '\r' before it, or at the very end, is dropped;
// a last line without '\n' counts when the file does not end right after a '\n'. A line may
// hold at most kMaxLineBytes before its '\n' ('\r' counted): a longer one is passed over
// without being held, and reading goes on with the next line.
// A UTF-8 byte-order mark at the very start of the file is dropped; anywhere else it stays.
// One reader per list, used by the list's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

inline constexpr size_t kMaxLineBytes = 65535;

class LineReader {
 public:
  enum class Status { line, end, tooLong, failed };

  // fd stays owned by the caller and must outlive the reader; path names it in errors.
  LineReader(int fd, std::string path);

  // Fills line with the next line and returns Status::line, or says why there is none.
  // tooLong: that line was passed over, error() says which, and the next call goes on after
  // it. failed: error() has the read error, and every later call returns end.
  Status next(std::string& line);

  // 1-based number of the last line returned, or of the line that was too long.
  size_t lineNumber() const { return lineNumber_; }
  // Bytes of the file up to the end of the last line returned, its '\n' and a byte-order mark
  // included.
  uint64_t offset() const { return fileBytesRead_ - (end_ - begin_); }
  // The problem of the last tooLong or failed: "line 3 is longer than 65535 bytes" or
  // "read <path>: ...".
  const std::string& error() const { return error_; }

 private:
  bool fill();  // reads more into buf_; false at end of file or on error (readFailed_ set)
  bool skipPastLineFeed();  // drops bytes up to the next '\n'; false when none comes

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  bool skipping_ = false;  // the rest of a line that was too long is still unread
  bool readFailed_ = false;
  bool startChecked_ = false;  // the byte-order mark has been looked for
  size_t lineNumber_ = 0;
  uint64_t fileBytesRead_ = 0;
  std::string error_;
};
