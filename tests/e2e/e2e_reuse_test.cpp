// Connections kept between the requests of a list: idle ones are kept for every host the list
// returns to, as many per host as the list has requests in flight; a request sent on a kept connection that the server had
// closed goes out once more on a new one, and never once its response began.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/h2_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

size_t countPrefixed(const Lines& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

Response ok(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

// The hosts are names of the one server (libcurl resolves *.localhost itself): what the server
// sees as connections per Host header is what the list kept per host.
std::string hostName(int n) { return std::string("h").append(std::to_string(n)); }

std::string hostUrl(const TestServer& server, const std::string& host, const std::string& path) {
  std::string url = "http://";
  url.append(host).append(".localhost:").append(std::to_string(server.port())).append(path);
  return url;
}

std::set<int> connectionsOf(const TestServer& server, const std::string& host) {
  std::set<int> ids;
  for (const auto& r : server.requests()) {
    if (r.header("Host").rfind(std::string(host).append("."), 0) == 0) ids.insert(r.connectionId);
  }
  return ids;
}

TEST(Reuse, AListReturningToAHostUsesItsIdleConnection) {
  TempDir dir;
  TestServer server;
  server.on("/", ok("page"), TestServer::Match::prefix);
  // Twenty hosts, then each of them again: far more hosts than requests in flight (one at a
  // time, so that no line to a host can start while its previous one is still going on).
  Lines lines;
  for (int round = 0; round < 2; ++round) {
    for (int h = 0; h < 20; ++h) lines.push_back(hostUrl(server, hostName(h), std::string("/").append(std::to_string(round))));
  }
  auto run = runList(dir.path(), lines, {"-q", "-r", "1"});
  EXPECT_EQ(run.index().size(), lines.size());
  EXPECT_EQ(server.connectionCount(), 20);
  for (int h = 0; h < 20; ++h) EXPECT_EQ(connectionsOf(server, hostName(h)).size(), 1u) << h;
}

TEST(Reuse, AHostsIdleConnectionsWaitForItsNextLines) {
  TempDir dir;
  TestServer server;
  Response a = ok("a");
  a.delayMs = 200;
  Response b = ok("b");
  b.delayMs = 800;
  server.on("/a", a, TestServer::Match::prefix);
  server.on("/b", b, TestServer::Match::prefix);
  // Four lines to host a at once; then four to host b take every slot while a's four
  // connections are idle; then four to a again.
  Lines lines;
  for (int i = 0; i < 4; ++i) lines.push_back(hostUrl(server, "a", "/a" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) lines.push_back(hostUrl(server, "b", "/b" + std::to_string(i)));
  for (int i = 4; i < 8; ++i) lines.push_back(hostUrl(server, "a", "/a" + std::to_string(i)));
  auto run = runList(dir.path(), lines, {"-q", "-r", "4"});
  EXPECT_EQ(run.index().size(), lines.size());
  // a's four connections were kept while b's lines ran, and served a's next four.
  EXPECT_EQ(connectionsOf(server, "a").size(), 4u);
  EXPECT_EQ(connectionsOf(server, "b").size(), 4u);
}

// Over HTTP/1.1 the second line goes out on the first line's connection, which the server
// then ends in one of these ways.
TEST(Reuse, Http11RequestOnAConnectionTheServerClosedIsSentOnceMore) {
  Response dropped;
  dropped.drop = true;
  Response reset = dropped;
  reset.reset = true;
  Response cutAfterHeaders = ok("started");
  cutAfterHeaders.cutAfterBytes = 0;
  struct Case {
    const char* name;
    std::vector<Response> second;  // what the second line's requests get, in turn
    size_t secondRequests;         // how often the second line was sent
    const char* secondPage;        // its page, or "<missing>"
    bool secondFails;              // an error entry names the second line
  } cases[] = {
      {"closed without answering", {dropped, ok("two")}, 2, "two", false},
      {"reset without answering", {reset, ok("two")}, 2, "two", false},
      {"closed again on the new connection", {dropped, dropped}, 2, "<missing>", true},
      // The response began: the request reached the server and is not sent again.
      {"closed after the response headers", {cutAfterHeaders, ok("two")}, 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestServer server;
    server.on("/one", ok("one"));
    server.onSequence("/two", c.second);
    auto run = runList(dir.path(), {server.url("/one"), server.url("/two")}, {"-r", "1"});
    EXPECT_EQ(run.page(1), "one");
    EXPECT_EQ(run.page(2), c.secondPage);
    auto requests = server.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.target == "/two"; }),
              static_cast<long>(c.secondRequests));
    Lines log = logMessages(dir.path());
    EXPECT_EQ(countPrefixed(log, "GET " + server.url("/two") + ": "), c.secondFails ? 1u : 0u);
    EXPECT_EQ(log.size(), c.secondFails ? 1u : 0u);
    EXPECT_EQ(countPrefixed(run.outLines(), "Getting "), 2u);
  }
}

// Over HTTP/2 every connection answers one request and meets the next one as given; -r 1
// sends each line on the previous line's connection.
TEST(Reuse, Http2RequestOnAConnectionTheServerEndedIsSentOnceMore) {
  struct Case {
    const char* name;
    H2Server::Then then;
    int requests, connections;
    Lines pages;  // what each connection and stream answered, in page order
    size_t failed;
  } cases[] = {
      {"GOAWAY below the request's stream", H2Server::Then::goaway, 5, 3, {"c1s1\n", "c2s1\n", "c3s1\n"}, 0},
      {"refused stream", H2Server::Then::refuse, 5, 3, {"c1s1\n", "c2s1\n", "c3s1\n"}, 0},
      // The response began: the request reached the server and is not sent again (libcurl
      // drops headers read together with the reset, so no page is made).
      {"reset after the response headers", H2Server::Then::resetAfterHeaders, 3, 1,
       {"c1s1\n", "<missing>", "<missing>"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    H2Server server({.answeredPerConnection = 1, .then = c.then});
    ASSERT_TRUE(server.ok());
    Lines lines{server.url("/a"), server.url("/b"), server.url("/c")};
    auto run = runList(dir.path(), lines, {"-r", "1"}, {"SSL_CERT_FILE=" + testCertificates().caFile});
    Lines pages;
    for (int n = 1; n <= 3; ++n) pages.push_back(run.page(n));
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(run.index().size(), 3 - c.failed);
    EXPECT_EQ(logMessages(dir.path()).size(), c.failed);
    EXPECT_EQ(server.requestCount(), c.requests);
    EXPECT_EQ(server.connectionCount(), c.connections);
    EXPECT_EQ(countPrefixed(run.outLines(), "Getting "), 3u);
  }
}

}  // namespace
