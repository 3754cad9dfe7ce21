// What a list's lines carry besides a plain URL: user information (which credentials reach the
// server, and that no password reaches the console, the log or the index) and control bytes.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

TEST(Userinfo, LastAtEndsItAndTheRequestCarriesExactlyThoseCredentials) {
  TempDir dir;
  TestServer server;
  Response page;
  page.body = "page";
  server.on("/", page, TestServer::Match::prefix);
  server.on("/redirect", redirectTo(302, "/after"));
  const std::string hp = server.hostPort();

  const Lines lines = {
      "http://user:p@ss-word@" + hp + "/a",
      "http://a@b@" + hp + "/b",
      "http://user:p:%40%23%3F%2F@" + hp + "/c",
      "http://user:p@ss-word@" + hp + "/redirect",
      "http://user:pa/ss-word@" + hp + "/d",     // a raw '/' in the password: does not parse
      "http://user:p@ss-word@127.0.0.1:1/e",     // nothing listens: a fetch error naming the line
  };
  ListRun run = runList(dir.path(), lines, {"-r", "1"});
  ASSERT_EQ(run.status, 0) << run.err;

  std::map<std::string, std::string> authorization;  // target -> header value
  for (const auto& r : server.requests()) authorization[r.target] = r.header("Authorization");
  EXPECT_EQ(authorization, (std::map<std::string, std::string>{
                               {"/a", "Basic dXNlcjpwQHNzLXdvcmQ="},         // user:p@ss-word
                               {"/b", "Basic YUBiOg=="},                     // a@b:
                               {"/c", "Basic dXNlcjpwOkAjPy8="},             // user:p:@#?/
                               {"/redirect", "Basic dXNlcjpwQHNzLXdvcmQ="},
                               {"/after", "Basic dXNlcjpwQHNzLXdvcmQ="},     // a relative hop sends it again
                           }));

  const std::string masked = "http://user:xxxxx@";
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(Lines(out.begin() + 1, out.begin() + 7),
            (Lines{"Getting " + masked + hp + "/a", "Getting http://a@b@" + hp + "/b", "Getting " + masked + hp + "/c",
                   "Getting " + masked + hp + "/redirect", "Getting " + masked + hp + "/d",
                   "Getting " + masked + "127.0.0.1:1/e"}));

  Lines log = logMessages(dir.path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "parse " + masked + hp + "/d: invalid port after host, or a password holding a raw '/', '?' or '#'");
  EXPECT_TRUE(log[1].starts_with("GET " + masked + "127.0.0.1:1/e: ")) << log[1];

  std::string index = run.files["list/index.txt"];
  EXPECT_EQ(splitLines(index), (Lines{masked + hp + "/a, list/1.html", "http://a@b@" + hp + "/b, list/2.html",
                                      masked + hp + "/c, list/3.html", masked + hp + "/redirect, list/4.html"}));

  std::string logText = readFile(dir.file("pagetrove.log"));
  for (std::string_view secret : {"ss-word", "%40%23", "pa/ss"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
    EXPECT_EQ(index.find(secret), std::string::npos) << secret;
  }
}

// Every form in which a line or a Location can carry user information, fetchable or not: the
// password reaches neither standard output nor the log nor the index. "<hp>" stands for the
// server's host and port.
TEST(Userinfo, PasswordIsMaskedInEveryFormOfALine) {
  struct Case {
    const char* what;
    const char* line;
    const char* shown;  // the line with its password masked
    const char* logEntry;  // empty: the page is saved and indexed
  };
  const Case kCases[] = {
      {"scheme-relative", "//alice:s3cretA@<hp>/a", "//alice:xxxxx@<hp>/a",
       "GET //alice:xxxxx@<hp>/a: unsupported protocol scheme \"\""},
      {"no scheme", "alice:s3cretB@<hp>/b", "alice:xxxxx@<hp>/b",
       "GET alice:xxxxx@<hp>/b: unsupported protocol scheme \"alice\""},
      {"one slash", "http:/alice:s3cretC@<hp>/c", "http:/alice:xxxxx@<hp>/c",
       "GET http:/alice:xxxxx@<hp>/c: no Host in request URL"},
      {"\"://\" in the password", "http://alice:a://s3cretD@<hp>/d", "http://alice:xxxxx@<hp>/d",
       "parse http://alice:xxxxx@<hp>/d: invalid port after host, or a password holding a raw '/', '?' or '#'"},
      {"a Location that does not parse", "http://<hp>/to-bad-host", "http://<hp>/to-bad-host",
       "GET http://<hp>/to-bad-host: failed to parse Location header \"//u:xxxxx@bad host/\": "
       "invalid character \" \" in host name"},
      {"a space in the password", "http://alice:s3cret F@<hp>/f", "http://alice:xxxxx@<hp>/f", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestServer server;
    server.on("/", Response{.body = "page"}, TestServer::Match::prefix);
    server.on("/to-bad-host", redirectTo(302, "//u:s3cretE@bad host/"));
    auto withHost = [&](std::string text) {
      for (size_t at; (at = text.find("<hp>")) != std::string::npos;) text.replace(at, 4, server.hostPort());
      return text;
    };
    ListRun run = runList(dir.path(), {withHost(c.line)}, {});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string shown = withHost(c.shown);
    Lines out = run.outLines();
    ASSERT_EQ(out.size(), 5u) << run.out;
    EXPECT_EQ(out[1], "Getting " + shown);
    const bool saved = *c.logEntry == '\0';
    EXPECT_EQ(logMessages(dir.path()), saved ? Lines{} : Lines{withHost(c.logEntry)});
    EXPECT_EQ(run.index(), saved ? Lines{shown + ", list/1.html"} : Lines{});

    const std::string logText = readFile(dir.file("pagetrove.log"));
    EXPECT_EQ((run.out + run.err).find("s3cret"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(logText.find("s3cret"), std::string::npos) << logText;
    EXPECT_EQ(run.files["list/index.txt"].find("s3cret"), std::string::npos);
  }
}

}  // namespace

// Control bytes of a list, in its name or its lines, reach the console and the log only as
// \xHH: a binary file or an escape sequence in a line cannot steer the user's terminal.
TEST(ControlBytes, AreEscapedOnTheConsoleAndInTheLog) {
  TempDir dir;
  writeFile(dir.file("ctl\x01.txt"), "http://127.0.0.1/a\x1b[2J\n\x7f" "ELF\x02\x01\t\n");
  RunOutput run = runProgram(dir.path(), {});
  ASSERT_EQ(run.status, 0) << run.err;
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(Lines(out.begin(), out.begin() + 3),
            (Lines{"-------> ctl\\x01.txt", "Getting http://127.0.0.1/a\\x1b[2J", "Getting \\x7fELF\\x02\\x01\t"}));
  EXPECT_EQ(logMessages(dir.path()), (Lines{"parse http://127.0.0.1/a\\x1b[2J: invalid control character in URL",
                                            "parse \\x7fELF\\x02\\x01\t: invalid control character in URL"}));
  std::string logText = readFile(dir.file("pagetrove.log"));
  for (char c : std::string("\x01\x02\x1b\x7f", 4)) {
    EXPECT_EQ(run.out.find(c), std::string::npos) << int(c);
    EXPECT_EQ(logText.find(c), std::string::npos) << int(c);
  }
}

// C1 controls (CSI as U+009B, NEL as U+0085, and the same as raw bytes of text that is not
// UTF-8) act on terminals as ESC sequences do: on the console and in the log they are escaped
// byte by byte, while the index keeps each line as read.
TEST(ControlBytes, C1ControlsAreEscapedButTheIndexKeepsTheLine) {
  TempDir dir;
  TestServer server;
  server.on("/", Response{.body = "page"}, TestServer::Match::prefix);
  const std::string utf8Line = server.url("/u\xc2\x9b" "2J");
  const std::string rawLine = server.url("/r\x9b" "31m\xe9");
  writeFile(dir.file("c1\xc2\x85.txt"), utf8Line + "\n" + rawLine + "\nhttp://bad host\x85/\n");
  RunOutput run = runProgram(dir.path(), {"-p", "1", "-r", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(Lines(out.begin(), out.begin() + 4),
            (Lines{"-------> c1\\xc2\\x85.txt", "Getting " + server.url("/u\\xc2\\x9b2J"),
                   "Getting " + server.url("/r\\x9b31m\xe9"), "Getting http://bad host\\x85/"}));
  Lines log = logMessages(dir.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("parse http://bad host\\x85/: ")) << log[0];

  auto files = archiveFiles(dir.file("c1\xc2\x85.zip"));
  EXPECT_EQ(splitLines(files["c1\xc2\x85/index.txt"]),
            (Lines{utf8Line + ", c1\xc2\x85/1.html", rawLine + ", c1\xc2\x85/2.html"}));
  std::string logText = readFile(dir.file("pagetrove.log"));
  for (char c : {'\x85', '\x9b'}) {
    EXPECT_EQ(run.out.find(c), std::string::npos) << int(c);
    EXPECT_EQ(logText.find(c), std::string::npos) << int(c);
  }
}
