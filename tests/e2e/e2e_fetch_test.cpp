// Fetching against the scripted loopback server: what is sent, what is saved, what is
// reported, for each kind of line and response.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/scope_guard.h"
#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

class Fetch : public ::testing::Test {
 protected:
  Lines log() const { return logMessages(dir.path()); }
  std::string url(const std::string& path) const { return server.url(path); }

  TempDir dir;
  TestServer server;
};

Response ok(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

// Holds server handlers until the test opens it.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mu_
};

TEST_F(Fetch, SavesEveryResponseWithItsIndexLine) {
  server.on("/a", ok("page a"));
  Response notFound = ok("no such page");
  notFound.status = 404;
  server.on("/gone", notFound);
  auto run = runList(dir.path(), {url("/a"), url("/gone")}, {"-r", "1"});

  Lines out = run.outLines();
  ASSERT_EQ(out.size(), 6u) << run.out;
  EXPECT_TRUE(std::regex_match(out.back(), std::regex(R"(TOTAL TIME: \d[^ ]*s)"))) << out.back();
  out.pop_back();
  EXPECT_EQ(out, (Lines{"-------> list.txt", "Getting " + url("/a"), "Getting " + url("/gone"),
                        "TOTAL FILES FETCHED: 2", "TOTAL ERRORS (check pagetrove.log for info): 0"}));
  EXPECT_EQ(run.page(1), "page a");
  EXPECT_EQ(run.page(2), "no such page");
  EXPECT_EQ(run.index(), (Lines{url("/a") + ", list/1.html", url("/gone") + ", list/2.html"}));
  EXPECT_EQ(log(), Lines{});
  EXPECT_FALSE(fileExists(dir.file("list")));
}

TEST_F(Fetch, SendsOnlyTheExpectedHeaders) {
  server.on("/h", ok("x"), TestServer::Match::prefix);
  auto run = runList(dir.path(), {url("/h/a b/\xc3\xbc?q=1 2&r=\xc3\xbc"), "http://user:pa%3Ass@" + server.hostPort() + "/h/auth"},
          {"-q", "-r", "1"}, {"http_proxy=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1", "ALL_PROXY=http://127.0.0.1:1"});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].head, "GET /h/a%20b/%C3%BC?q=1%202&r=\xc3\xbc HTTP/1.1\r\nHost: " + server.hostPort() +
                              "\r\nUser-Agent: pagetrove/" PAGETROVE_VERSION "\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(reqs[1].header("Authorization"), "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
  EXPECT_EQ(reqs[1].headers.size(), 4u);
  EXPECT_EQ(run.index()[1], "http://user:xxxxx@" + server.hostPort() + "/h/auth, list/2.html");
}

TEST_F(Fetch, SkipsBlankAndPdfLinesSilently) {
  server.on("/a", ok("a"));
  auto run = runList(dir.path(), {"", " \t ", "\xc2\xa0\xe3\x80\x80", "HTTP://EXAMPLE.COM/Report.PDF",
                      "http://pdfs.example.org/page", url("/a")},
                     {});
  EXPECT_EQ(run.outLines()[1], "Getting " + url("/a"));
  EXPECT_EQ(run.outLines().size(), 5u);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(log(), Lines{});
}

TEST_F(Fetch, LinesThatDoNotParseAreLoggedAndCounted) {
  server.on("/good", ok("good"));
  // With one request slot, each failed line must give its slot back for the next.
  auto run = runList(dir.path(), {"http://127.0.0.1/%zz", " " + url("/good"), "http://exa mple.com/x#frag",
                      "http://user:secret@127.0.0.1:8x/", url("/good")},
                     {"-q", "-r", "1"});
  EXPECT_EQ(log(), (Lines{
                       "parse http://127.0.0.1/%zz: invalid URL escape \"%zz\"",
                       "parse  " + url("/good") + ": first path segment in URL cannot contain colon",
                       "parse http://exa mple.com/x: invalid character \" \" in host name",
                       "parse http://user:xxxxx@127.0.0.1:8x/: invalid port \":8x\" after host",
                   }));
  EXPECT_EQ(run.outLines()[run.outLines().size() - 2], "TOTAL ERRORS (check pagetrove.log for info): 4");
  EXPECT_EQ(run.index(), Lines{url("/good") + ", list/1.html"});
}

TEST_F(Fetch, FetchErrorsNameTheLineAndTheReason) {
  auto run = runList(dir.path(), {"example.com/page", "ftp://127.0.0.1/file", "file:///etc/passwd", "http://127.0.0.1:1/"},
                     {"-q", "-r", "1"});
  auto entries = log();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "GET example.com/page: unsupported protocol scheme \"\"");
  EXPECT_EQ(entries[1], "GET ftp://127.0.0.1/file: unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(entries[2], "GET file:///etc/passwd: unsupported protocol scheme \"file\"");
  EXPECT_EQ(entries[3].rfind("GET http://127.0.0.1:1/: ", 0), 0u) << entries[3];
  EXPECT_EQ(run.index(), Lines{});
}

TEST_F(Fetch, Redirects) {
  server.on("/to-rel", redirectTo(302, "/final?x=1"));
  server.on("/final?x=1", ok("final"));
  server.on("/301-none", redirectTo(301, ""));
  Response temp = ok("temporary, no location");
  temp.status = 307;
  server.on("/307-none", temp);
  server.on("/bad-loc", redirectTo(302, "/%zz"));
  server.on("/to-ftp", redirectTo(303, "ftp://127.0.0.1/x"));
  for (int i = 0; i < 12; ++i) server.on("/hop" + std::to_string(i), redirectTo(308, "/hop" + std::to_string(i + 1)));
  server.on("/hop9", ok("after nine redirects"));
  server.on("/loop", redirectTo(301, "/loop"));

  auto run = runList(dir.path(), {url("/to-rel"), url("/301-none"), url("/307-none"), url("/bad-loc"), url("/to-ftp"), url("/hop0"),
           url("/loop")},
          {"-q", "-r", "1"});
  EXPECT_EQ(run.index(), (Lines{url("/to-rel") + ", list/1.html", url("/307-none") + ", list/2.html",
                            url("/hop0") + ", list/3.html"}));
  EXPECT_EQ(run.page(1), "final");
  EXPECT_EQ(run.page(2), "temporary, no location");
  EXPECT_EQ(run.page(3), "after nine redirects");
  EXPECT_EQ(log(), (Lines{
                       "GET " + url("/301-none") + ": 301 response missing Location header",
                       "GET " + url("/bad-loc") + ": failed to parse Location header \"/%zz\": invalid URL escape \"%zz\"",
                       "GET " + url("/to-ftp") + ": unsupported protocol scheme \"ftp\"",
                       "GET " + url("/loop") + ": stopped after 10 redirects",
                   }));
  auto reqs = server.requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.target == "/loop"; }), 10);
  auto final = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.target == "/final?x=1"; });
  ASSERT_NE(final, reqs.end());
  EXPECT_EQ(final->header("Referer"), url("/to-rel"));
  EXPECT_EQ(reqs.front().header("Referer"), "");
}

TEST_F(Fetch, AuthorizationFollowsOnlyRelativeRedirects) {
  TestServer other;
  server.on("/rel", redirectTo(302, "/rel2"));
  server.on("/rel2", ok("rel"));
  server.on("/abs", redirectTo(302, server.url("/abs2")));
  server.on("/abs2", ok("abs"));
  server.on("/other", redirectTo(302, "http://u3:p3@" + other.hostPort() + "/o"));
  other.on("/o", ok("other"));
  std::string auth = "http://user:pw@" + server.hostPort();
  auto run = runList(dir.path(), {auth + "/rel#top", auth + "/abs", auth + "/other"}, {"-r", "1"});
  EXPECT_EQ(run.outLines()[1], "Getting http://user:xxxxx@" + server.hostPort() + "/rel#top");
  EXPECT_EQ(run.out.find(":pw@"), std::string::npos);
  std::map<std::string, RecordedRequest> byTarget;
  for (auto& r : server.requests()) byTarget[r.target] = r;
  for (auto& r : other.requests()) byTarget[r.target] = r;
  EXPECT_EQ(byTarget["/rel2"].header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_FALSE(byTarget["/abs2"].hasHeader("Authorization"));
  EXPECT_EQ(byTarget["/o"].header("Authorization"), "Basic dTM6cDM=");
  // The Referer never carries user information or a fragment.
  EXPECT_EQ(byTarget["/rel2"].header("Referer"), server.url("/rel"));
  EXPECT_EQ(run.files.size(), 5u);
}

TEST_F(Fetch, OnlyExactGzipIsDecoded) {
  const std::string html = "<html>" + std::string(3000, 'g') + "</html>";
  Response gz = ok(html);
  gz.gzip = true;
  server.on("/gz", gz);
  Response chunkedGz = gz;
  chunkedGz.chunked = true;
  chunkedGz.chunkSize = 7;
  server.on("/chunked-gz", chunkedGz);
  Response twoMembers = ok(gzipBytes("first ") + gzipBytes("second"));
  twoMembers.headers = {{"Content-Encoding", "gzip"}};
  server.on("/members", twoMembers);
  Response other = ok(gzipBytes("kept as received"));
  other.headers = {{"Content-Encoding", "x-foo"}};
  server.on("/x-foo", other);
  Response upper = other;
  upper.headers = {{"Content-Encoding", "GZIP"}};
  server.on("/upper", upper);

  auto run = runList(dir.path(), {url("/gz"), url("/chunked-gz"), url("/members"), url("/x-foo"), url("/upper")}, {"-q", "-r", "1"});
  EXPECT_EQ(run.page(1), html);
  EXPECT_EQ(run.page(2), html);
  EXPECT_EQ(run.page(3), "first second");
  EXPECT_EQ(run.page(4), gzipBytes("kept as received"));
  EXPECT_EQ(run.page(5), gzipBytes("kept as received"));
  EXPECT_EQ(log(), Lines{});
}

TEST_F(Fetch, BodyThatEndsWholeIsSavedWithoutError) {
  Response noLength = ok("until close");
  noLength.noContentLength = true;
  server.on("/no-length", noLength);
  Response empty = ok("ignored");
  empty.status = 204;
  empty.headers = {{"Content-Encoding", "gzip"}};  // nothing to decode is not a broken stream
  server.on("/204", empty);
  auto run = runList(dir.path(), {url("/no-length"), url("/204")}, {"-q", "-r", "1"});
  EXPECT_EQ(run.page(1), "until close");
  EXPECT_EQ(run.page(2), "");
  EXPECT_EQ(log(), Lines{});
}

// A body that cannot be stored whole keeps its page and index line, and the line gets one
// counted entry saying why.
TEST_F(Fetch, BodyNotStoredWholeIsSavedAndCounted) {
  const std::string html = "<html>" + std::string(3000, 'g') + "</html>";
  struct Case {
    std::string path;
    Response response;
    std::string page;
    std::string reason;
  };
  Response shortLength = ok("7 bytes");
  shortLength.headers = {{"Content-Length", "1000"}};
  shortLength.close = true;
  Response cut = ok(std::string(5000, 'c'));
  cut.cutAfterBytes = 1200;
  Response badChunk;
  badChunk.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n";
  badChunk.close = true;
  Response notGzip = ok("plain text");
  notGzip.headers = {{"Content-Encoding", "gzip"}};
  std::string gz = gzipBytes(html);
  Response noTrailer = ok(gz.substr(0, gz.size() - 8));
  noTrailer.headers = {{"Content-Encoding", "gzip"}};
  Response halfGzip = ok(gz.substr(0, gz.size() / 2));
  halfGzip.headers = {{"Content-Encoding", "gzip"}};
  halfGzip.close = true;
  const Case cases[] = {
      {"/short-length", shortLength, "7 bytes", "transfer closed with 993 bytes remaining to read"},
      {"/cut", cut, std::string(1200, 'c'), "transfer closed with 3800 bytes remaining to read"},
      {"/bad-chunk", badChunk, "hello", "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"/not-gzip", notGzip, "plain text", "gzip: incorrect header check"},
      {"/no-trailer", noTrailer, html, "gzip: unexpected end of data"},
      {"/half-gzip", halfGzip, "", "gzip: unexpected end of data"},
  };
  Lines lines, expectedLog, expectedIndex;
  for (const auto& c : cases) {
    server.on(c.path, c.response);
    lines.push_back(url(c.path));
    expectedLog.push_back("GET " + url(c.path) + ": " + c.reason);
    expectedIndex.push_back(url(c.path) + ", list/" + std::to_string(lines.size()) + ".html");
  }
  auto run = runList(dir.path(), lines, {"-q", "-r", "1"});
  EXPECT_EQ(log(), expectedLog);
  EXPECT_EQ(run.index(), expectedIndex);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].path == "/half-gzip") {
      // Whatever was decoded before the stream broke off is a prefix of the page.
      EXPECT_EQ(html.rfind(run.page(6), 0), 0u);
    } else {
      EXPECT_EQ(run.page(static_cast<int>(i) + 1), cases[i].page) << cases[i].path;
    }
  }
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 3], "TOTAL FILES FETCHED: 6");
  EXPECT_EQ(out[out.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): 6");
}

TEST_F(Fetch, PageWriteFailureIsSavedAndCounted) {
  // A file size limit makes writes past it fail as a full disk would, without a mount.
  server.on("/big", ok(std::string(10000, 'b')));
  server.on("/small", ok("small"));
  auto run = runList(dir.path(), {url("/big"), url("/small")}, {"-q", "-r", "1"}, {}, {{RLIMIT_FSIZE, 4096}});
  EXPECT_EQ(log(), Lines{"GET " + url("/big") + ": write list/1.html: File too large"});
  EXPECT_EQ(run.page(1), std::string(4096, 'b'));
  EXPECT_EQ(run.page(2), "small");
  EXPECT_EQ(run.index(), (Lines{url("/big") + ", list/1.html", url("/small") + ", list/2.html"}));
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): 1");
}

TEST_F(Fetch, TimeoutAbortsWithoutCounting) {
  // The slow answers would come only long after the limit; what must come within it (the
  // stalled page's first bytes, the fast page after a slot was freed) has 3 s, time enough
  // under a loaded sanitizer build.
  Response slow = ok("late");
  slow.delayMs = 60000;
  server.on("/slow", slow);
  Response stall = ok(std::string(4000, 's'));
  stall.stallAfterBytes = 1000;
  stall.stallMs = 60000;
  server.on("/stall", stall);
  server.on("/fast", ok("fast"));
  std::string secret = "http://user:secret@" + server.hostPort();
  auto run = runList(dir.path(), {secret + "/slow", url("/stall"), url("/fast")}, {"-q", "-t", "3", "-r", "2"});

  Lines out = run.outLines();
  EXPECT_NE(std::find(out.begin(), out.end(), "Aborting http://user:xxxxx@" + server.hostPort() + "/slow"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "Aborting " + url("/stall")), out.end());
  EXPECT_EQ(out[out.size() - 3], "TOTAL FILES FETCHED: 2");
  EXPECT_EQ(out[out.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): 0");
  Lines entries = log();
  std::sort(entries.begin(), entries.end());
  Lines expected{"timed out: http://user:xxxxx@" + server.hostPort() + "/slow", "timed out: " + url("/stall")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
  // The stalled page keeps what had arrived, and is indexed.
  Lines idx = run.index();
  std::sort(idx.begin(), idx.end());
  ASSERT_EQ(idx.size(), 2u);
  std::string stalledPage = idx[1].substr(idx[1].rfind('/') + 1);
  EXPECT_EQ(run.files["list/" + stalledPage], std::string(1000, 's'));
}

TEST_F(Fetch, DeadlineStartsWhenTheLineGetsItsSlot) {
  // One slot and a limit of 5 s. The first line is answered 2.5 s after it arrives, the
  // second only once 5.5 s have passed since then: after a deadline counted from the list's
  // start would have fired, but at most 3 s after the second line got the slot. Each line
  // keeps 2 s or more to spare, enough under a loaded sanitizer build.
  using Clock = std::chrono::steady_clock;
  auto firstArrived = std::make_shared<std::atomic<Clock::time_point>>();
  server.onHandler("/s1", [firstArrived](const RecordedRequest&) {
    firstArrived->store(Clock::now());
    Response r = ok("first");
    r.delayMs = 2500;
    return r;
  });
  server.onHandler("/s2", [firstArrived](const RecordedRequest&) {
    std::this_thread::sleep_until(firstArrived->load() + std::chrono::milliseconds(5500));
    return ok("second");
  });
  auto run = runList(dir.path(), {url("/s1"), url("/s2")}, {"-q", "-r", "1", "-t", "5"});
  EXPECT_EQ(log(), Lines{});
  EXPECT_EQ(run.page(1), "first");
  EXPECT_EQ(run.page(2), "second");
}

TEST_F(Fetch, QuietKeepsAbortingLines) {
  Response slow = ok("late");
  slow.delayMs = 3000;
  server.on("/slow", slow);
  auto run = runList(dir.path(), {url("/slow")}, {"-q", "-t", "1"});
  EXPECT_EQ(run.outLines()[1], "Aborting " + url("/slow"));
  EXPECT_EQ(run.outLines().size(), 5u);
}

TEST_F(Fetch, TimeLimitOfZeroOrBelowMeansNone) {
  // The page is answered only after a run with the default limit, started later, has given
  // up on a page that never comes: a limit of 0 taken as the default would have fired too.
  auto answer = std::make_shared<Latch>();
  server.onHandler("/held", [answer](const RecordedRequest&) {
    answer->wait();
    return ok("late but whole");
  });
  ScopeGuard answerAtEnd([&] { answer->open(); });  // before the server waits for its handlers
  Response never = ok("never");
  never.delayMs = 120000;
  server.on("/never", never);

  const std::vector<const char*> limits = {"0", "-3"};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<RunningProgram>> held;
  for (const char* limit : limits) {
    dirs.push_back(std::make_unique<TempDir>());
    writeFile(dirs.back()->file("list.txt"), url("/held") + "\n");
    held.push_back(std::make_unique<RunningProgram>(dirs.back()->path(), std::vector<std::string>{"-q", "-t", limit}));
  }
  ASSERT_TRUE(server.waitForRequests(limits.size(), std::chrono::seconds(60)));
  auto withDefault = runList(dir.path(), {url("/never")}, {"-q"});
  EXPECT_EQ(log(), Lines{"timed out: " + url("/never")});
  answer->open();

  for (size_t i = 0; i < limits.size(); ++i) {
    SCOPED_TRACE(std::string("-t ") + limits[i]);
    auto run = held[i]->wait();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(archiveFiles(dirs[i]->file("list.zip"))["list/1.html"], "late but whole");
    EXPECT_EQ(logMessages(dirs[i]->path()), Lines{});
  }
}

TEST_F(Fetch, PageNumbersFollowArrival) {
  constexpr int kLines = 12;
  // Later lines answer first: line i answers only once the lines after it are indexed, which
  // orders the answers by events rather than by delays.
  std::string indexPath = dir.file("list/index.txt");
  auto indexedLines = [indexPath] {
    std::ifstream in(indexPath);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  Lines lines;
  for (int i = 0; i < kLines; ++i) {
    server.onHandler("/p" + std::to_string(i), [=](const RecordedRequest&) {
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (indexedLines() < kLines - 1 - i && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ok("page " + std::to_string(i));
    });
    lines.push_back(url("/p" + std::to_string(i)));
  }
  auto run = runList(dir.path(), lines, {"-q", "-r", std::to_string(kLines)});
  Lines expected;
  for (int n = 1; n <= kLines; ++n) {
    expected.push_back(url("/p" + std::to_string(kLines - n)) + ", list/" + std::to_string(n) + ".html");
    EXPECT_EQ(run.page(n), "page " + std::to_string(kLines - n));
  }
  EXPECT_EQ(run.index(), expected);
}

TEST_F(Fetch, PageFileThatCannotBeMadeUsesUpItsNumber) {
  std::string listDir = dir.file("list");
  server.onHandler("/first", [listDir](const RecordedRequest&) {
    mkdir((listDir + "/1.html").c_str(), 0755);  // page 1 cannot be created as a file
    return ok("first");
  });
  server.on("/second", ok("second"));
  auto run = runList(dir.path(), {url("/first"), url("/second")}, {"-q", "-r", "1", "-t", "30"});
  EXPECT_EQ(log(), Lines{"GET " + url("/first") + ": open list/1.html: Is a directory"});
  EXPECT_EQ(run.index(), Lines{url("/second") + ", list/2.html"});
  Lines out = run.outLines();
  EXPECT_EQ(out[out.size() - 3], "TOTAL FILES FETCHED: 2");
  EXPECT_EQ(out[out.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): 1");
}

TEST_F(Fetch, TooFewDescriptorsIsNamedAndEveryLineAccountedFor) {
  // Every answer waits until the log names a connection that found no descriptor, so the
  // connections stay open until the later ones have run out.
  const std::string logPath = dir.file("pagetrove.log");
  server.onHandler("/d", [logPath](const RecordedRequest&) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto logText = [&] {
      std::ifstream in(logPath);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    while (logText().find(": too many open files\n") == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok("slow");
  }, TestServer::Match::prefix);
  Lines lines;
  for (int i = 0; i < 20; ++i) lines.push_back(url("/d" + std::to_string(i)));
  // The hard limit too, so that the program cannot raise it.
  auto run = runList(dir.path(), lines, {"-q", "-r", "20"}, {}, {{RLIMIT_NOFILE, 16}});

  size_t noSocket = 0, pagesNotMade = 0;
  for (const auto& entry : log()) {
    // Each entry names its line, a page file that could not be made included.
    bool named = false;
    for (const auto& line : lines) named = named || entry.rfind("GET " + line + ": ", 0) == 0;
    EXPECT_TRUE(named) << entry;
    if (entry.size() > 21 && entry.substr(entry.size() - 21) == ": too many open files") {
      ++noSocket;
    } else if (entry.find(": open list/") != std::string::npos && entry.find(": Too many open files") != std::string::npos) {
      ++pagesNotMade;
    } else {
      ADD_FAILURE() << "unexpected entry: " << entry;
    }
  }
  EXPECT_GT(noSocket, 0u);
  size_t saved = run.index().size();
  EXPECT_EQ(saved + noSocket + pagesNotMade, lines.size());
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 3], "TOTAL FILES FETCHED: " + std::to_string(saved + pagesNotMade));
  EXPECT_EQ(out[out.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): " + std::to_string(noSocket + pagesNotMade));
}

TEST_F(Fetch, OneListAtATimeWithP1) {
  Response slow = ok("slow");
  slow.delayMs = 300;
  server.on("/a", slow);
  server.on("/b", slow);
  writeFile(dir.file("a.txt"), url("/a") + "\n");
  writeFile(dir.file("b.txt"), url("/b") + "\n");
  Lines out = runProgram(dir.path(), {"-p", "1"}).outLines();
  ASSERT_EQ(out.size(), 7u);
  out.resize(4);
  EXPECT_EQ(out, (Lines{"-------> a.txt", "Getting " + url("/a"), "-------> b.txt", "Getting " + url("/b")}));
  EXPECT_TRUE(fileExists(dir.file("a.zip")) && fileExists(dir.file("b.zip")));
}

TEST_F(Fetch, HostHeaderNamesTheHostAsWritten) {
  server.on("/idn", ok("idn"));
  TestServer v6(TestServer::Family::ipv6);
  v6.on("/v6", ok("v6"));
  // Non-ASCII names go out in punycode (libcurl resolves *.localhost itself, without DNS).
  auto run = runList(dir.path(), {"http://B\xc3\x9c" "cher.localhost:" + std::to_string(server.port()) + "/idn", v6.url("/v6")});
  EXPECT_EQ(log(), Lines{});
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "xn--bcher-kva.localhost:" + std::to_string(server.port()));
  ASSERT_EQ(v6.requestCount(), 1u);
  EXPECT_EQ(v6.requests()[0].header("Host"), v6.hostPort());
}

// The zone of an IPv6 literal picks the interface to connect by and names nothing on the server:
// neither the Host header nor the Referer of a hop carries it.
TEST_F(Fetch, ZoneOfAnIpv6HostIsNotSent) {
  TestServer v6(TestServer::Family::ipv6);
  v6.on("/zone", redirectTo(302, "/after"));
  v6.on("/after", ok("after"));
  const std::string zoned = "http://[::1%25lo]:" + std::to_string(v6.port());
  auto run = runList(dir.path(), {zoned + "/zone"});
  EXPECT_EQ(log(), Lines{});
  EXPECT_EQ(run.page(1), "after");
  ASSERT_EQ(v6.requestCount(), 2u);
  for (const auto& r : v6.requests()) EXPECT_EQ(r.header("Host"), v6.hostPort()) << r.target;
  EXPECT_EQ(v6.requests()[1].header("Referer"), v6.url("/zone"));
  EXPECT_EQ(run.index(), Lines{zoned + "/zone, list/1.html"});
}

}  // namespace
