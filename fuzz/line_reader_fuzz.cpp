// Line reader: the input, expanded (see decode), is read from a memfd or through a pipe fed
// in uneven pieces, and the lines are compared with a plain model of the reading rules:
// split at '\n', one '\r' dropped from each line's end, a last line without '\n' counted
// when anything follows the last '\n', and a line longer than the limit passed over alone.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file.h"
#include "lists/line_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Byte 0xff followed by a byte n stands for n * 1024 - 1 + (n % 3) copies of 'a', so short
// inputs reach lines at and around the length limit; every other byte stands for itself.
// Expansion stops at a few limits' worth, which keeps each run quick.
std::string decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size() && out.size() < 4 * kMaxLineBytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0xff && i + 1 < in.size()) {
      size_t n = static_cast<unsigned char>(in[++i]);
      if (n > 0) out.append(n * 1024 - 1 + n % 3, 'a');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Each line of text in order: its content, or nullopt for one longer than the limit.
std::vector<std::optional<std::string>> model(std::string_view text) {
  std::vector<std::optional<std::string>> lines;
  // A UTF-8 byte-order mark at the very start is dropped, and does not count towards the limit.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t len = (nl == std::string_view::npos ? text.size() : nl) - pos;
    if (len > kMaxLineBytes) {
      lines.push_back(std::nullopt);
    } else {
      std::string line(text.substr(pos, len));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

// A reader that fails early closes the pipe under its writer: EPIPE, not a signal.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool viaPipe = data[0] & 1;
  const size_t pieceSeed = data[0] >> 1;
  const std::string text = decode({reinterpret_cast<const char*>(data) + 1, size - 1});

  Fd readEnd;
  std::thread writer;
  if (viaPipe) {
    int fds[2];
    check(pipe(fds) == 0);
    readEnd = Fd(fds[0]);
    writer = std::thread([&text, pieceSeed, w = Fd(fds[1])] {
      // Pieces of varying sizes, so that lines and '\r\n' pairs straddle reads.
      size_t pos = 0, step = pieceSeed + 1;
      while (pos < text.size()) {
        size_t n = std::min(text.size() - pos, step);
        if (writeAll(w.get(), std::string_view(text).substr(pos, n), "pipe")) break;
        pos += n;
        step = step * 7 % 20011 + 1;
      }
    });
  } else {
    readEnd = Fd(memfd_create("list", MFD_CLOEXEC));
    check(readEnd.isOpen());
    check(!writeAll(readEnd.get(), text, "memfd"));
    check(lseek(readEnd.get(), 0, SEEK_SET) == 0);
  }

  const auto expected = model(text);
  LineReader reader(readEnd.get(), "list.txt");
  std::vector<std::optional<std::string>> got;
  std::string line;
  LineReader::Status status;
  while ((status = reader.next(line)) != LineReader::Status::end) {
    check(status != LineReader::Status::failed);
    check(reader.lineNumber() == got.size() + 1);
    if (status == LineReader::Status::line) {
      check(line.find('\n') == std::string::npos);
      check(line.size() <= kMaxLineBytes);
      got.push_back(line);
    } else {
      check(reader.error() == "line " + std::to_string(got.size() + 1) + " is longer than " +
                                  std::to_string(kMaxLineBytes) + " bytes");
      got.push_back(std::nullopt);
    }
  }
  readEnd = Fd();
  if (writer.joinable()) writer.join();

  check(got == expected);
  check(reader.next(line) == LineReader::Status::end);
  return 0;
}
