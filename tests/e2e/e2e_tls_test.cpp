// HTTPS and HTTP/2 against a real nginx with a test CA.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// Each test gets a fresh directory and its own nginx serving three pages of different length and
// letter, so a mixed-up body shows in a comparison. Tests that need extra server configuration
// start a second nginx and must pass that one's CA file.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    for (int i = 1; i <= 3; ++i) {
      // Page 1 is 2000 times 'b', page 2 is 4000 times 'c' and page 3 is 6000 times 'd'. body()
      // builds the same text, so the two must change together.
      nginx.putFile("p" + std::to_string(i) + ".html", "<html>" + std::string(2000 * i, 'a' + i) + "</html>");
    }
  }
  // Hides the free function of the same name. The archive goes into the files member, which stays
  // as it was when no list.zip was made.
  RunOutput runList(const Lines& lines, const std::vector<std::string>& env) {
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    writeFile(dir.file("list.txt"), content);
    RunOutput run = runProgram(dir.path(), {"-q"}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    if (fileExists(dir.file("list.zip"))) files = archiveFiles(dir.file("list.zip"));
    return run;
  }
  std::string caEnv() const { return "SSL_CERT_FILE=" + nginx.caFile(); }
  std::string body(int i) const { return "<html>" + std::string(2000 * i, 'a' + i) + "</html>"; }

  TempDir dir;
  Nginx nginx;
  std::map<std::string, std::string> files;
};

TEST_F(Tls, Http2AndHttp11OverTlsWithGzip) {
  runList({nginx.h2Url("/p1.html"), nginx.h2Url("/p2.html"), nginx.h1sUrl("/p3.html"), nginx.httpUrl("/p1.html")},
          {caEnv()});
  EXPECT_EQ(logMessages(dir.path()), Lines{});
  // The four pages plus two entries that are not pages.
  ASSERT_EQ(files.size(), 6u);
  std::vector<std::string> pages;
  for (int n = 1; n <= 4; ++n) pages.push_back(files["list/" + std::to_string(n) + ".html"]);
  // Both sides are sorted so the check does not depend on which page number each URL received.
  std::sort(pages.begin(), pages.end());
  Lines expected{body(1), body(1), body(2), body(3)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pages, expected);

  ASSERT_TRUE(nginx.waitForAccessLog(4, std::chrono::seconds(5)));
  // Two requests went to the HTTP/2 port, so the later entry overwrites the earlier and one per
  // port is checked.
  std::map<int, AccessLogEntry> byPort;
  for (auto& e : nginx.accessLog()) byPort[e.serverPort] = e;
  EXPECT_EQ(byPort[nginx.h2Port()].protocol, "HTTP/2.0");
  EXPECT_EQ(byPort[nginx.h1sPort()].protocol, "HTTP/1.1");
  EXPECT_EQ(byPort[nginx.httpPort()].protocol, "HTTP/1.1");
  for (auto& [port, e] : byPort) {
    EXPECT_EQ(e.userAgent, "pagetrove/" PAGETROVE_VERSION);
    EXPECT_EQ(e.acceptEncoding, "gzip");
    EXPECT_EQ(e.accept, "");
    EXPECT_EQ(e.host, "127.0.0.1:" + std::to_string(port));
  }
}

TEST_F(Tls, UntrustedCertificateIsAFetchError) {
  // Points at the system's certificates instead of caEnv(), so the test CA is unknown to the
  // client.
  runList({nginx.h2Url("/p1.html")}, {"SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt", "SSL_CERT_DIR=/etc/ssl/certs"});
  auto entries = logMessages(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("GET " + nginx.h2Url("/p1.html") + ": SSL certificate problem", 0), 0u) << entries[0];
}

TEST_F(Tls, RedirectFromHttpsToHttpSendsNoReferer) {
  Nginx::Options options;
  options.extraServerConfig = "location = /down { return 302 http://127.0.0.1:{HTTP_PORT}/p1.html; }";
  Nginx redirecting(options);
  ASSERT_TRUE(redirecting.ok()) << redirecting.error();
  redirecting.putFile("p1.html", "plain");
  runList({redirecting.h2Url("/down")}, {caEnv()});
  EXPECT_EQ(files["list/1.html"], "plain");
  ASSERT_TRUE(redirecting.waitForAccessLog(2, std::chrono::seconds(5)));
  auto entries = redirecting.accessLog();
  // The redirect and the request that follows it are both logged; the port tells them apart.
  auto plain = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.serverPort == redirecting.httpPort(); });
  ASSERT_NE(plain, entries.end());
  EXPECT_EQ(plain->referer, "");
}

TEST_F(Tls, TimeoutCancelsAnHttp2StreamMidBody) {
  Nginx::Options options;
  // At 2 KiB/s the 200000 bytes need well over a minute, far beyond the 2 second timeout. With
  // gzip the repeated letter would shrink enough to arrive in time.
  options.extraServerConfig = "location = /slow.html { limit_rate 2k; gzip off; }";
  Nginx slow(options);
  ASSERT_TRUE(slow.ok()) << slow.error();
  std::string big(200000, 'b');
  slow.putFile("slow.html", big);
  slow.putFile("fast.html", "fast");
  // Does not use the fixture's runList, which passes no timeout option.
  auto run = [&] {
    writeFile(dir.file("list.txt"), slow.h2Url("/slow.html") + "\n" + slow.h2Url("/fast.html") + "\n");
    return runProgram(dir.path(), {"-q", "-t", "2"}, {"SSL_CERT_FILE=" + slow.caFile()});
  }();
  files = archiveFiles(dir.file("list.zip"));
  auto lines = run.outLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Aborting " + slow.h2Url("/slow.html")), lines.end()) << run.out;
  EXPECT_EQ(logMessages(dir.path()), Lines{"timed out: " + slow.h2Url("/slow.html")});
  // Either URL may have become page 1, so length decides: "fast" has 4 bytes, and anything longer
  // is the cut-off page.
  std::string partial = files["list/1.html"].size() > 4 ? files["list/1.html"] : files["list/2.html"];
  std::string fast = files["list/1.html"].size() > 4 ? files["list/2.html"] : files["list/1.html"];
  EXPECT_EQ(fast, "fast");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), big.size());
  // What was kept must be an exact prefix of the served body.
  EXPECT_EQ(partial, big.substr(0, partial.size()));
}

}  // namespace
