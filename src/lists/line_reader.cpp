#include "lists/line_reader.h"

#include <cstring>
#include <string_view>

#include "common/file.h"

namespace {
// One byte more than the longest line, so that a full line and its '\n' always fit.
constexpr size_t kBufferBytes = kMaxLineBytes + 1;
constexpr size_t kReadChunk = 16384;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

LineReader::LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buf_.resize(kBufferBytes + kReadChunk);
}

bool LineReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = readSome(fd_, buf_.data() + end_, buf_.size() - end_, path_);
  if (!n) {
    readFailed_ = true;
    error_ = n.error().text;
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  fileBytesRead_ += *n;
  return true;
}

bool LineReader::skipPastLineFeed() {
  for (;;) {
    auto* nl = static_cast<const char*>(std::memchr(buf_.data() + begin_, '\n', end_ - begin_));
    if (nl) {
      begin_ = static_cast<size_t>(nl - buf_.data()) + 1;
      skipping_ = false;
      return true;
    }
    begin_ = end_ = 0;
    if (!fill()) return false;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  if (done_) return Status::end;
  if (!startChecked_) {
    startChecked_ = true;
    // Editors on Windows write one; left in, it would make the first URL fail to parse.
    while (end_ - begin_ < kByteOrderMark.size() && fill()) {
    }
    if (readFailed_) {
      done_ = true;
      return Status::failed;
    }
    if (std::string_view(buf_.data() + begin_, end_ - begin_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      begin_ += kByteOrderMark.size();
    }
  }
  if (skipping_ && !skipPastLineFeed()) {
    done_ = true;
    return readFailed_ ? Status::failed : Status::end;
  }
  size_t scanned = begin_;  // bytes before this offset hold no '\n'
  for (;;) {
    const char* start = buf_.data() + scanned;
    auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - scanned));
    if (nl) {
      size_t len = static_cast<size_t>(nl - (buf_.data() + begin_));
      ++lineNumber_;
      if (len > kMaxLineBytes) {
        begin_ += len + 1;
        break;
      }
      line.assign(buf_.data() + begin_, len);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      begin_ += len + 1;
      return Status::line;
    }
    if (end_ - begin_ > kMaxLineBytes) {
      // Its '\n' is further on; what has been read of it is dropped, the rest on the next call.
      ++lineNumber_;
      begin_ = end_ = 0;
      skipping_ = true;
      break;
    }
    size_t offset = end_ - begin_;
    if (!fill()) {
      done_ = true;
      if (readFailed_) {
        return Status::failed;
      }
      if (end_ == begin_) return Status::end;
      ++lineNumber_;
      line.assign(buf_.data() + begin_, end_ - begin_);
      if (line.back() == '\r') line.pop_back();
      begin_ = end_;
      return Status::line;
    }
    scanned = begin_ + offset;
  }
  error_ = "line " + std::to_string(lineNumber_) + " is longer than " + std::to_string(kMaxLineBytes) + " bytes";
  return Status::tooLong;
}
