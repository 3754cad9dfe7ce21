#include "lists/line_reader.h"

#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "lists/list_processor.h"
#include "support/temp_dir.h"

namespace {

struct ReadOutcome {
  std::vector<std::string> lines;
  std::vector<uint64_t> offsets;  // after each line
  LineReader::Status last;
  std::vector<std::string> errors;  // one per tooLong or failed, in order
};

ReadOutcome readAll(const std::string& content) {
  TempDir dir;
  std::string path = dir.file("list.txt");
  writeFile(path, content);
  auto fd = openFile(path, O_RDONLY);
  EXPECT_TRUE(fd.ok());
  LineReader reader(fd->get(), path);
  ReadOutcome out;
  std::string line;
  while ((out.last = reader.next(line)) != LineReader::Status::end) {
    if (out.last == LineReader::Status::line) {
      out.lines.push_back(line);
      out.offsets.push_back(reader.offset());
    } else {
      out.errors.push_back(reader.error() + " @" + std::to_string(reader.lineNumber()));
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

struct Case {
  const char* what;
  std::string content;
  Lines lines;
};

TEST(LineReader, SplitsLinesAsWritten) {
  const Case cases[] = {
      {"empty file", "", {}},
      {"one line", "a\n", {"a"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR at the end", "a\nb\r", {"a", "b"}},
      {"only one CR dropped", "a\r\r\n", {"a\r"}},
      {"CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"empty lines count", "\n\na\n\n", {"", "", "a", ""}},
      {"spaces kept", "  a \t\n", {"  a \t"}},
      {"byte-order mark at the start dropped", "\xEF\xBB\xBFhttp://a\r\nb\n", {"http://a", "b"}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"byte-order mark then an empty line", "\xEF\xBB\xBF\n", {""}},
      {"byte-order mark later kept", "a\n\xEF\xBB\xBF" "b\n", {"a", "\xEF\xBB\xBF" "b"}},
      {"two byte-order marks: only the first dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", {"\xEF\xBB\xBF" "a"}},
      {"part of a byte-order mark kept", "\xEF\xBB" "a\n", {"\xEF\xBB" "a"}},
  };
  for (const auto& c : cases) {
    auto out = readAll(c.content);
    EXPECT_EQ(out.lines, c.lines) << c.what;
    EXPECT_EQ(out.last, LineReader::Status::end) << c.what;
    if (!out.offsets.empty()) {
      EXPECT_EQ(out.offsets.back(), c.content.size()) << c.what;
    }
  }
}

TEST(LineReader, LongestLineIs65535Bytes) {
  std::string longest(kMaxLineBytes, 'x');

  auto fits = readAll("a\n" + longest + "\nb\n");
  EXPECT_EQ(fits.lines, (Lines{"a", longest, "b"}));

  auto withCr = readAll(std::string(kMaxLineBytes - 1, 'x') + "\r\n");
  EXPECT_EQ(withCr.lines, Lines{std::string(kMaxLineBytes - 1, 'x')});

  auto lastFits = readAll("a\n" + longest);
  EXPECT_EQ(lastFits.lines, (Lines{"a", longest}));

  // A byte-order mark does not count towards the first line.
  auto afterMark = readAll("\xEF\xBB\xBF" + longest + "\n");
  EXPECT_EQ(afterMark.lines, Lines{longest});
  for (const auto* out : {&fits, &withCr, &lastFits, &afterMark}) EXPECT_TRUE(out->errors.empty());
}

// A line too long is passed over alone, wherever its '\n' falls in the buffer: within the
// first fill, past it, or many fills later; reading goes on with the next line.
TEST(LineReader, LineTooLongIsPassedOverAndReadingGoesOn) {
  const std::string tooLong(kMaxLineBytes + 1, 'y');
  const std::string huge(5 * kMaxLineBytes, 'z');
  const std::string crCounted = std::string(kMaxLineBytes, 'x') + "\r";
  const std::string tooLong3 = "line 3 is longer than 65535 bytes @3";
  const Case cases[] = {
      {"third line too long", "a\nb\n" + tooLong + "\nc\n", {"a", "b", "c"}},
      {"many fills long", "a\nb\n" + huge + "\nc\nd", {"a", "b", "c", "d"}},
      {"its CR counts", "a\nb\n" + crCounted + "\nc\n", {"a", "b", "c"}},
      {"last line too long, without a line feed", "a\nb\n" + huge, {"a", "b"}},
      {"last line too long, with a line feed", "a\nb\n" + tooLong + "\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto out = readAll(c.content);
    EXPECT_EQ(out.lines, c.lines) << c.what;
    EXPECT_EQ(out.errors, Lines{tooLong3}) << c.what;
  }

  auto twoInARow = readAll(tooLong + "\n" + huge + "\nok\n\n" + tooLong);
  EXPECT_EQ(twoInARow.lines, (Lines{"ok", ""}));
  EXPECT_EQ(twoInARow.offsets, (std::vector<uint64_t>{tooLong.size() + huge.size() + 5, tooLong.size() + huge.size() + 6}))
      << "lines passed over count in the offset";
  EXPECT_EQ(twoInARow.errors, (Lines{"line 1 is longer than 65535 bytes @1", "line 2 is longer than 65535 bytes @2",
                                     "line 5 is longer than 65535 bytes @5"}));
}

TEST(LineReader, ManyLinesAcrossBufferRefills) {
  std::string content;
  Lines expected;
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 20000; ++i) {
    expected.push_back("http://example.com/" + std::to_string(i) + std::string(i % 97, 'p'));
    content += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
    offsets.push_back(content.size());
  }
  auto out = readAll(content);
  EXPECT_EQ(out.lines, expected);
  EXPECT_EQ(out.offsets, offsets) << "the offset is of lines taken, not of bytes buffered";
}

TEST(ListDirName, UpToTheFirstDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"news.txt", "news"}, {"a.b.txt", "a"}, {"urls", "urls"}, {".hidden", ""}, {"x.", "x"},
  };
  for (auto [fname, name] : cases) EXPECT_EQ(listDirName(fname), name) << fname;
}

}  // namespace
