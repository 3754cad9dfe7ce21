// The web servers users run, in the configurations that have cost lists their pages, each
// serving a list over HTTPS and HTTP/2 while something happens to it. One row is a server with
// its configuration, the pages it serves and what happens during the list; a server or a
// configuration more is a row more. Every page is checked byte for byte against the file
// served, through the index and the archive, and every run has a bounded time: a list that
// stalls is stopped and fails its row.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/web_server.h"

namespace {

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// How long one run may take before it counts as stalled and is stopped.
constexpr int kRunLimitSeconds = kSanitized ? 60 : 40;

enum class Content {
  random,         // does not compress: on the fly, the compressed body is the larger
  text,           // a short line again and again
  repeatedBlock,  // 2,000 random bytes again and again: compresses only with a window that spans them
};

struct Page {
  size_t size;
  Content content;
};

// What happens while the list runs, after one of its pages (counted from 1).
struct Interlude {
  enum class Kind {
    gracefulRestart,  // the server restarts gracefully once the page's request has started
    idlePause,        // every request slot then waits pauseMs on another server: the connections
                      // to this one are idle
  };
  Kind kind;
  size_t afterPage;
  int pauseMs = 0;
};

struct Row {
  std::string name;
  WebServer::Options server;
  std::vector<Page> pages;
  std::vector<Interlude> during = {};
  int requestSlots = 4;  // -r
  // Set for a server known to break off HTTP/2 responses itself, to the end of libcurl's
  // reason: a line may then end with it in the log, its page (if it has one) a beginning of
  // the file served.
  std::string cutReason = {};
};

// Names the row in test listings instead of dumping its pages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// count pages from `from` to `to` bytes, in even steps, taking the kinds of content in turn.
std::vector<Page> spread(size_t count, size_t from, size_t to) {
  std::vector<Page> pages;
  for (size_t i = 0; i < count; ++i) {
    pages.push_back({from + (to - from) * i / (count > 1 ? count - 1 : 1), static_cast<Content>(i % 3)});
  }
  return pages;
}

std::vector<Page> operator+(std::vector<Page> a, const std::vector<Page>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A page larger than libcurl's HTTP/2 windows (32 MiB for the stream and the connection), so
// that the server waits on window updates through it.
const Page kOverTheWindows = {40 * kMiB + 7, Content::random};

// The pages of the list that stalled with nginx compressing on the fly, as they were: around
// the in-memory limit of 256 KiB and 1 MiB, 5 MiB, within a byte of 64 MiB, the rest between
// 50 KB and 600 KB. Sanitizer builds keep them too: at 32 MiB the list did not stall.
std::vector<Page> stalledListPages() {
  const std::vector<size_t> sizes = {262143, 262144, 262145, 262146, 1048576, 1048577, 5242880,
                                     67108863, 67108864, 67108865, 67112960, 339563, 158176, 414002,
                                     50631, 75954, 561913, 98702, 383452, 60816, 532084};
  std::vector<Page> pages;
  for (size_t i = 0; i < sizes.size(); ++i) pages.push_back({sizes[i], static_cast<Content>((i + 1) % 3)});
  return pages;
}

// A row's server. Not written with designated initializers in the table: nested there, they
// have GCC 12 warn that a string may be used uninitialized.
WebServer::Options serverOf(ServerKind kind, std::string config = "", int workers = 0) {
  return {.kind = kind, .config = std::move(config), .workers = workers};
}

const std::vector<Row> kRows = {
    {"NginxGzipOnTheFly",
     serverOf(ServerKind::nginx, "gzip on; gzip_types *; gzip_min_length 1;", 4),
     stalledListPages(),
     {},
     8},
    {"ApacheDeflateGracefulRestarts",
     serverOf(ServerKind::apache,
              "LoadModule filter_module modules/mod_filter.so\n"
              "LoadModule deflate_module modules/mod_deflate.so\n"
              "SetOutputFilter DEFLATE"),
     spread(40, 50 * kKiB, 700 * kKiB) + std::vector<Page>{kOverTheWindows},
     // Each restart ends the connections in use with a GOAWAY, some as requests go out on them.
     {{Interlude::Kind::gracefulRestart, 10}, {Interlude::Kind::gracefulRestart, 20},
      {Interlude::Kind::gracefulRestart, 30}},
     4,
     // mod_http2 2.4 ends a session with a PROTOCOL_ERROR GOAWAY as the restart begins, with
     // streams under way on it or just received: curl loses the same pages.
     "was not closed cleanly before end of the underlying stream"},
    {"LighttpdIdleLimitOfOneSecond",
     serverOf(ServerKind::lighttpd, "server.max-keep-alive-idle = 1"),
     spread(24, 50 * kKiB, 500 * kKiB) + std::vector<Page>{kOverTheWindows},
     // lighttpd looks for idle connections once a second: pauses a little short of 2 s most
     // often have it end one with a GOAWAY as the next request goes out on it.
     {{Interlude::Kind::idlePause, 4, 1800}, {Interlude::Kind::idlePause, 8, 1850},
      {Interlude::Kind::idlePause, 12, 1900}, {Interlude::Kind::idlePause, 16, 1950}}},
    {"H2o", serverOf(ServerKind::h2o), spread(30, 50 * kKiB, 1 * kMiB) + std::vector<Page>{kOverTheWindows}},
    {"H2oGzipOnTheFly",
     serverOf(ServerKind::h2o, "compress: [gzip]\ncompress-minimum-size: 1"),
     spread(30, 50 * kKiB, 1 * kMiB) + std::vector<Page>{kOverTheWindows}},
};

std::string pageBytes(const Page& page, unsigned seed) {
  std::mt19937_64 gen(seed);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = gen();
      std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
    }
    return s;
  };
  std::string unit;
  switch (page.content) {
    case Content::random:
      return randomBytes(page.size);
    case Content::text:
      unit = "<p>hello world " + std::to_string(seed) + "</p>\n";
      break;
    case Content::repeatedBlock:
      unit = randomBytes(2000);
      break;
  }
  std::string s;
  s.reserve(page.size + unit.size());
  while (s.size() < page.size) s += unit;
  s.resize(page.size);
  return s;
}

using Clock = std::chrono::steady_clock;

// Polls the program's output file until it holds text; false when the deadline comes first.
bool waitForOutput(const std::string& outPath, const std::string& text, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (fileExists(outPath) && readFile(outPath).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// For a run that was stopped: the lines without an index line and the indexed pages that are
// short, as the list's directory holds them.
std::string whatWasLeft(const std::string& dir, const std::vector<std::string>& lines,
                        const std::map<std::string, std::string>& expected) {
  std::string report, index = fileExists(dir + "/list/index.txt") ? readFile(dir + "/list/index.txt") : "";
  std::set<std::string> indexed;
  for (const auto& entry : splitLines(index)) {
    size_t comma = entry.find(", ");
    if (comma == std::string::npos) continue;
    indexed.insert(entry.substr(0, comma));
    const std::string page = dir + "/" + entry.substr(comma + 2);
    size_t size = fileExists(page) ? readFile(page).size() : 0;
    auto want = expected.find(entry.substr(0, comma));
    if (want != expected.end() && size != want->second.size()) {
      report += "\n  short: " + entry + ", " + std::to_string(size) + " of " + std::to_string(want->second.size());
    }
  }
  for (const auto& line : lines) {
    if (!indexed.count(line)) report += "\n  not indexed: " + line;
  }
  return report;
}

class ServerMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(ServerMatrix, EveryPageArrivesWhole) {
  const Row& row = GetParam();
  WebServer server(row.server);
  ASSERT_TRUE(server.ok()) << server.error();
  TestServer pauses;

  // The list, and what each of its lines must bring.
  std::vector<std::string> lines;
  std::map<std::string, std::string> expected;  // line -> page
  std::map<size_t, std::string> restartAfter;   // the Getting line after which the server restarts
  auto interludeAfter = [&](size_t page) {
    for (const auto& interlude : row.during) {
      if (interlude.afterPage != page) continue;
      if (interlude.kind == Interlude::Kind::gracefulRestart) {
        restartAfter[page] = "Getting " + lines.back() + "\n";
        continue;
      }
      const std::string path = "/pause-" + std::to_string(page) + "/";
      pauses.on(path, Response{.body = "a pause", .delayMs = interlude.pauseMs}, TestServer::Match::prefix);
      for (int slot = 0; slot < row.requestSlots; ++slot) {
        lines.push_back(pauses.url(path + std::to_string(slot)));
        expected[lines.back()] = "a pause";
      }
    }
  };
  for (size_t i = 0; i < row.pages.size(); ++i) {
    const std::string name = "p" + std::to_string(i + 1) + ".html";
    std::string body = pageBytes(row.pages[i], static_cast<unsigned>(i + 1));
    server.putFile(name, body);
    lines.push_back(server.url("/" + name));
    expected[lines.back()] = std::move(body);
    interludeAfter(i + 1);
  }
  TempDir dir;
  std::string list;
  for (const auto& line : lines) list += line + "\n";
  writeFile(dir.file("list.txt"), list);

  TempDir outputDir;
  const std::string outPath = outputDir.file("out");
  const auto deadline = Clock::now() + std::chrono::seconds(kRunLimitSeconds);
  RunningProgram program(dir.path(), {"-r", std::to_string(row.requestSlots), "-t", "0"},
                         {.env = {"SSL_CERT_FILE=" + testCertificates().caFile}, .outPath = outPath});
  for (const auto& [page, gettingLine] : restartAfter) {
    if (!waitForOutput(outPath, gettingLine, deadline)) break;
    auto err = server.restartGracefully();
    ASSERT_FALSE(err) << err->text;
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  auto ended = program.wait(static_cast<int>(std::max<long long>(left, 1)));
  ASSERT_TRUE(ended.exited) << "the list did not end: " << whatWasLeft(dir.path(), lines, expected) << "\n"
                            << server.logs();
  EXPECT_EQ(ended.status, 0) << ended.err;

  // The lines the server broke off, each logged once with the row's reason; nothing else logged.
  std::set<std::string> cut;
  for (const auto& message : logMessages(dir.path())) {
    size_t reason = message.find(": HTTP/2 stream ");
    bool known = !row.cutReason.empty() && message.rfind("GET ", 0) == 0 && reason != std::string::npos &&
                 message.ends_with(row.cutReason);
    std::string line = known ? message.substr(4, reason - 4) : "";
    EXPECT_TRUE(known && expected.count(line) && cut.insert(line).second) << "logged: " << message << "\n"
                                                                           << server.logs();
  }
  if (!cut.empty()) RecordProperty("linesCutByTheServer", static_cast<int>(cut.size()));

  // Each line once in the index, each page as it was served (or, broken off, a beginning of it).
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"list.txt", "list.zip", "pagetrove.log"}));
  auto files = archiveFiles(dir.file("list.zip"));
  std::set<std::string> indexed;
  for (const auto& entry : splitLines(files["list/index.txt"])) {
    size_t comma = entry.find(", ");
    ASSERT_NE(comma, std::string::npos) << entry;
    const std::string line = entry.substr(0, comma);
    EXPECT_TRUE(indexed.insert(line).second) << "indexed twice: " << line;
    auto want = expected.find(line);
    ASSERT_NE(want, expected.end()) << entry;
    const std::string& got = files[entry.substr(comma + 2)];
    const bool asServed = cut.count(line) ? want->second.starts_with(got) : got == want->second;
    EXPECT_TRUE(asServed) << entry << ": " << got.size() << " bytes, served " << want->second.size();
  }
  for (const auto& line : lines) EXPECT_TRUE(indexed.count(line) || cut.count(line)) << "lost: " << line;

  // The archive holds the directory, the page files numbered from 1 and the index.
  std::set<std::string> wantNames = {"list/", "list/index.txt"};
  for (size_t n = 1; n <= indexed.size(); ++n) wantNames.insert("list/" + std::to_string(n) + ".html");
  std::set<std::string> names;
  for (const auto& [name, data] : files) names.insert(name);
  EXPECT_EQ(names, wantNames);

  // One Getting line per line of the list, however often its request went out, and the totals.
  std::vector<std::string> out = splitLines(readFile(outPath)), gettings;
  std::copy_if(out.begin(), out.end(), std::back_inserter(gettings),
               [](const std::string& l) { return l.rfind("Getting ", 0) == 0; });
  EXPECT_EQ(gettings.size(), lines.size());
  auto printed = [&](const std::string& text) { return std::find(out.begin(), out.end(), text) != out.end(); };
  EXPECT_TRUE(printed("TOTAL FILES FETCHED: " + std::to_string(indexed.size())));
  EXPECT_TRUE(printed("TOTAL ERRORS (check pagetrove.log for info): " + std::to_string(cut.size())));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
