// Checks of the test servers themselves, driven with libcurl, and of the terminal model.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/terminal_screen.h"
#include "support/test_server.h"
#include "support/web_server.h"

namespace {

struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  long httpVersion = 0;
  std::string body;
  std::string headers;  // every header line received, as one string
};

// Serves as both the body and the header callback. data has no terminating null, so the length is
// passed along; returning a number other than size * n would make libcurl abort the transfer.
size_t appendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET on handle (reused between calls so that its connection is kept alive).
Fetched fetch(CURL* h, const std::string& url, const std::function<void(CURL*)>& setup = {}) {
  Fetched f;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which matters because some tests fetch from
  // several threads at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
  // The handle still holds these pointers after fetch has returned, when f's storage may be gone,
  // so each call sets them anew before performing.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  // Runs last so that it can override the settings above. What it sets stays on the handle for
  // later fetches until it is changed.
  if (setup) setup(h);
  f.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &f.httpVersion);
  return f;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

Curl newCurl() { return Curl(curl_easy_init()); }

// An exact route includes the query, so /a?x=2 finds none and gets 404. Both prefixes match
// /p/q/zz?k and the longer must win; the short one is added first, so simply taking the first
// match would fail.
TEST(TestServerTest, RoutesRecordsAndKeepsTheConnection) {
  TestServer srv;
  srv.on("/a?x=1", Response{.body = "exact"});
  srv.on("/p/", Response{.body = "short prefix"}, TestServer::Match::prefix);
  srv.on("/p/q/", Response{.body = "long prefix"}, TestServer::Match::prefix);
  Curl h = newCurl();
  // libcurl keeps only a pointer to this list, so it must live until the last fetch that uses it.
  curl_slist* extra = curl_slist_append(nullptr, "X-Test: Value 1");

  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/a?x=1", 200, "exact"},
      {"/a?x=2", 404, nullptr},
      {"/p/zz", 200, "short prefix"},
      {"/p/q/zz?k", 200, "long prefix"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(h.get(), srv.url(c.path), [&](CURL* e) { curl_easy_setopt(e, CURLOPT_HTTPHEADER, extra); });
    ASSERT_EQ(f.rc, CURLE_OK) << c.path;
    EXPECT_EQ(f.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(f.body, c.body) << c.path;
    }
  }
  curl_slist_free_all(extra);

  auto reqs = srv.requests();
  // Requests answered with 404 are recorded too, hence 4. The loop below indexes cases by request,
  // so a wrong count has to stop the test here.
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, cases[i].path);
    EXPECT_EQ(reqs[i].version, "HTTP/1.1");
    // Connections are numbered from 1, and one handle fetching in turn reuses its connection, so
    // all four requests carry the same number.
    EXPECT_EQ(reqs[i].connectionId, 1);
    EXPECT_EQ(reqs[i].header("x-TEST"), "Value 1");
    EXPECT_EQ(reqs[i].header("Host"), srv.hostPort());
    EXPECT_FALSE(reqs[i].hasHeader("Referer"));
  }
  EXPECT_EQ(reqs[0].headers.front().first, "Host");  // names and order as sent
  EXPECT_TRUE(reqs[0].head.starts_with("GET /a?x=1 HTTP/1.1\r\n"));
  EXPECT_EQ(srv.connectionCount(), 1);
}

TEST(TestServerTest, FramesBodies) {
  TestServer srv;
  std::string text(5000, 'x');
  // Every seventh byte becomes a letter that depends on its position (byte 0 is a, byte 7 is h,
  // byte 28 is c), so pieces put together in the wrong order change the text, while the runs of x
  // still compress well.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  srv.on("/chunked", Response{.body = text, .chunked = true, .chunkSize = 333});
  srv.on("/gzip", Response{.body = text, .gzip = true});
  srv.on("/cut", Response{.body = text, .cutAfterBytes = 100});
  srv.on("/until-close", Response{.body = text, .noContentLength = true});
  srv.on("/stall", Response{.body = text, .stallAfterBytes = 10, .stallMs = 50});
  srv.on("/raw", Response{.raw = "HTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nok"});
  srv.on("/head-only", Response{.status = 204});

  Curl h = newCurl();
  Fetched f = fetch(h.get(), srv.url("/chunked"));
  EXPECT_EQ(f.rc, CURLE_OK);
  EXPECT_EQ(f.body, text);
  EXPECT_NE(f.headers.find("Transfer-Encoding: chunked"), std::string::npos);

  f = fetch(h.get(), srv.url("/gzip"));
  EXPECT_EQ(f.rc, CURLE_OK);
  EXPECT_EQ(f.body, gzipBytes(text));  // passed on raw: no decoding asked for
  EXPECT_LT(f.body.size(), text.size());
  EXPECT_NE(f.headers.find("Content-Encoding: gzip"), std::string::npos);
  f = fetch(h.get(), srv.url("/gzip"), [](CURL* e) { curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"); });
  EXPECT_EQ(f.body, text);
  // Null turns decoding off again; the option would otherwise stay on this handle for the requests
  // below.
  curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, nullptr);

  f = fetch(h.get(), srv.url("/cut"));
  EXPECT_EQ(f.rc, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.body, text.substr(0, 100));

  // With neither a length nor chunks, the close of the connection marks the end of the body, so
  // libcurl counts this as complete, unlike the cut response above.
  f = fetch(h.get(), srv.url("/until-close"));
  EXPECT_EQ(f.rc, CURLE_OK);
  EXPECT_EQ(f.body, text);
  EXPECT_EQ(f.headers.find("Content-Length"), std::string::npos);

  f = fetch(h.get(), srv.url("/stall"));
  EXPECT_EQ(f.rc, CURLE_OK);
  EXPECT_EQ(f.body, text);

  f = fetch(h.get(), srv.url("/raw"));
  EXPECT_EQ(f.status, 201);
  EXPECT_EQ(f.body, "ok");

  f = fetch(h.get(), srv.url("/head-only"));
  EXPECT_EQ(f.status, 204);
  EXPECT_EQ(f.headers.find("Content-Length"), std::string::npos);
}

TEST(TestServerTest, SequencesAndDroppedRequests) {
  TestServer srv;
  srv.onSequence("/seq", {redirectTo(302, "/elsewhere"), Response{.body = "second"}});
  // Puts a live connection in the handle before /flaky is asked for. libcurl repeats a request by
  // itself when a reused connection closes without an answer; on a new connection the drop would
  // come back as an error.
  srv.on("/warm", Response{.body = "w"});
  srv.onSequence("/flaky", {Response{.drop = true}, Response{.body = "answered"}});

  Curl h = newCurl();
  Fetched f = fetch(h.get(), srv.url("/seq"));
  EXPECT_EQ(f.status, 302);
  EXPECT_NE(f.headers.find("Location: /elsewhere"), std::string::npos);
  EXPECT_EQ(fetch(h.get(), srv.url("/seq")).body, "second");
  EXPECT_EQ(fetch(h.get(), srv.url("/seq")).body, "second");  // the last one repeats

  // The GET on the reused connection is dropped; libcurl sends it again on a new one.
  EXPECT_EQ(fetch(h.get(), srv.url("/warm")).body, "w");
  f = fetch(h.get(), srv.url("/flaky"));
  EXPECT_EQ(f.rc, CURLE_OK);
  EXPECT_EQ(f.body, "answered");
  auto reqs = srv.requests();
  // Three for /seq, one for /warm and two for /flaky: the dropped request is recorded as well.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].target, "/warm");
  EXPECT_EQ(reqs[4].target, "/flaky");
  EXPECT_EQ(reqs[4].connectionId, reqs[3].connectionId);
  EXPECT_EQ(reqs[5].target, "/flaky");
  EXPECT_NE(reqs[5].connectionId, reqs[4].connectionId);
}

TEST(TestServerTest, ServesConcurrentClientsOverIpv6AndHandlers) {
  TestServer srv(TestServer::Family::ipv6);
  srv.onHandler("/echo", [](const RecordedRequest& r) { return Response{.body = r.header("X-N")}; },
                TestServer::Match::prefix);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A curl handle must not be used by two threads at once, so each thread makes its own. Each
      // handle then keeps one connection, which gives the 8 connections counted below.
      Curl h = newCurl();
      std::string n = "X-N: " + std::to_string(t);
      curl_slist* hdr = curl_slist_append(nullptr, n.c_str());
      for (int i = 0; i < kEach; ++i) {
        Fetched f = fetch(h.get(), srv.url("/echo/" + std::to_string(i)),
                          [&](CURL* e) { curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdr); });
        if (f.rc == CURLE_OK && f.body == std::to_string(t)) ++good;
      }
      curl_slist_free_all(hdr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  // The braces accept the int product 320 only because both factors are constants; a run-time int
  // here would be a narrowing error.
  EXPECT_EQ(srv.requestCount(), size_t{kThreads * kEach});
  EXPECT_EQ(srv.connectionCount(), kThreads);
  EXPECT_TRUE(srv.url("/").starts_with("http://[::1]:"));
}

// A client stuck in a very long stall must not keep the server's destructor waiting.
TEST(TestServerTest, StopsDuringALongStall) {
  auto srv = std::make_unique<TestServer>();
  srv->on("/slow", Response{.body = "abc", .delayMs = 600000});
  srv->on("/slow-body", Response{.body = "abc", .stallAfterBytes = 1, .stallMs = 600000});
  Fetched a, b;
  std::thread ta([&] { a = fetch(Curl(curl_easy_init()).get(), srv->url("/slow")); });
  std::thread tb([&] { b = fetch(Curl(curl_easy_init()).get(), srv->url("/slow-body")); });
  // Both requests must have arrived before the reset: the threads use srv to build their URLs, and
  // the server has to be destroyed in the middle of its ten-minute waits.
  ASSERT_TRUE(srv->waitForRequests(2, std::chrono::seconds(30)));
  srv.reset();
  ta.join();
  tb.join();
  EXPECT_NE(a.rc, CURLE_OK);
  EXPECT_NE(b.rc, CURLE_OK);
  EXPECT_EQ(b.body, "a");
}

TEST(NginxTest, ServesHttpsOverH2AndHttp1WithTheTestCa) {
  Nginx nginx(Nginx::Options{.extraServerConfig = "location = /go { return 301 http://127.0.0.1:{HTTP_PORT}/page.html; }"});
  ASSERT_TRUE(nginx.ok());
  std::string page = "<html><body>";
  for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + "</p>\n";
  page += "</body></html>\n";
  nginx.putFile("page.html", page);
  auto withCa = [&](CURL* e) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nginx.caFile().c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "support-test");
  };

  Curl h2 = newCurl();
  Fetched f = fetch(h2.get(), nginx.h2Url("/page.html"), withCa);
  ASSERT_EQ(f.rc, CURLE_OK) << curl_easy_strerror(f.rc);
  EXPECT_EQ(f.httpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(f.body, page);

  // gzip over h2, decoded by libcurl.
  f = fetch(h2.get(), nginx.h2Url("/page.html"), [&](CURL* e) {
    withCa(e);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  });
  EXPECT_EQ(f.httpVersion, CURL_HTTP_VERSION_2_0);
  // HTTP/2 field names are lower case, unlike the Content-Encoding looked for in the HTTP/1.1
  // answers of the test server.
  EXPECT_NE(f.headers.find("content-encoding: gzip"), std::string::npos);
  EXPECT_EQ(f.body, page);

  Curl h1 = newCurl();
  f = fetch(h1.get(), nginx.h1sUrl("/page.html"), withCa);
  ASSERT_EQ(f.rc, CURLE_OK) << curl_easy_strerror(f.rc);
  EXPECT_EQ(f.httpVersion, CURL_HTTP_VERSION_1_1);
  f = fetch(h1.get(), nginx.httpUrl("/go"), withCa);
  EXPECT_EQ(f.status, 301);
  EXPECT_NE(f.headers.find("Location: " + nginx.httpUrl("/page.html")), std::string::npos);

  if (nginx.hasIpv6()) {  // the certificate names ::1 as well
    Curl h6 = newCurl();
    f = fetch(h6.get(), "https://[::1]:" + std::to_string(nginx.h2Port()) + "/page.html", withCa);
    EXPECT_EQ(f.rc, CURLE_OK) << curl_easy_strerror(f.rc);
    EXPECT_EQ(f.body, page);
  }
  // Without the test CA the certificate is refused.
  Curl plainCa = newCurl();
  // The new handle has no test CA set and no open connection to reuse, so the handshake has to
  // take place, and it fails before a request is sent.
  EXPECT_EQ(fetch(plainCa.get(), nginx.h2Url("/page.html")).rc, CURLE_PEER_FAILED_VERIFICATION);

  // A log line can appear after the client has its answer, hence the wait. Entries 0 to 3 are the
  // two HTTP/2 fetches, the HTTPS fetch over HTTP/1.1 and /go; the IPv6 fetch, when made, comes
  // after them.
  ASSERT_TRUE(nginx.waitForAccessLog(4, std::chrono::seconds(10)));
  auto log = nginx.accessLog();
  EXPECT_EQ(log[0].request, "GET /page.html HTTP/2.0");
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  EXPECT_EQ(log[0].userAgent, "support-test");
  EXPECT_EQ(log[0].acceptEncoding, "");
  EXPECT_EQ(log[0].serverPort, nginx.h2Port());
  EXPECT_FALSE(log[0].sslProtocol.empty());
  EXPECT_EQ(log[1].acceptEncoding, "gzip");
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_EQ(log[1].connectionRequests, 2);
  EXPECT_EQ(log[2].protocol, "HTTP/1.1");
  EXPECT_EQ(log[3].status, 301);
  EXPECT_EQ(log[3].sslProtocol, "");
}

// Each kind of web server serves its directory over HTTP/2 with the test CA, and restarts
// gracefully when asked: its log says so, and it serves on after it.
TEST(WebServerTest, EachKindServesOverHttp2AndRestartsGracefully) {
  struct Case {
    ServerKind kind;
    const char* restartLogged;
  };
  // Searched for as substrings of the server's log, so the wording must match exactly, down to the
  // two spaces in the apache line.
  const Case kCases[] = {
      {ServerKind::nginx, "signal 1 (SIGHUP) received"},
      {ServerKind::apache, "SIGUSR1 received.  Doing graceful restart"},
      {ServerKind::lighttpd, "graceful shutdown started"},
      {ServerKind::h2o, "received HUP, spawning a new worker"},
  };
  auto withCa = [](CURL* e) {
    curl_easy_setopt(e, CURLOPT_CAINFO, testCertificates().caFile.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(serverName(c.kind));
    WebServer server(WebServer::Options{.kind = c.kind});
    ASSERT_TRUE(server.ok()) << server.error();
    server.putFile("dir/page.html", "<p>a page</p>");
    // Both fetches in this loop use a new handle, so the one after the restart has to open a new
    // connection and cannot lean on one from before.
    Fetched f = fetch(newCurl().get(), server.url("/dir/page.html"), withCa);
    EXPECT_EQ(f.rc, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.httpVersion, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(f.body, "<p>a page</p>");

    auto err = server.restartGracefully();
    ASSERT_FALSE(err) << err->text;
    // The restart may still be under way when the call returns, so the log is polled up to 1000
    // times, 10 ms apart, which allows about 10 seconds. If the line never comes, the check below
    // prints the log.
    for (int i = 0; i < 1000 && server.logs().find(c.restartLogged) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(server.logs().find(c.restartLogged), std::string::npos) << server.logs();
    f = fetch(newCurl().get(), server.url("/dir/page.html"), withCa);
    EXPECT_EQ(f.rc, CURLE_OK);
    EXPECT_EQ(f.body, "<p>a page</p>");
  }
}

// One run of the screen: the text in before, an optional resize, then the text in after. lines
// holds whole lines, so text that wrapped over several rows is one entry.
struct ScreenCase {
  const char* what;
  const char* before;  // fed at 10 columns
  int resizedTo;       // then the window takes this width (0: no resize)
  const char* after;
  std::vector<std::string> lines;
};

// At 10 columns "0123456789abc" wraps abc into a second row; the return goes to the start of that
// row, so X replaces a. Resized to 4, "0123456789" fills the rows 0123, 4567 and 89, so the return
// and the erase clear just 89 and X follows 01234567. "abcdefgh" becomes abcd and efgh with the
// cursor on a; a line feed moves it down to e, which X replaces.
const ScreenCase kScreenCases[] = {
    {"lines and a return", "ab\r\ncd\rX", 0, "", {"ab", "Xd"}},
    {"autowrap goes on in the next row", "0123456789abc\rX", 0, "", {"0123456789Xbc"}},
    {"autowrap off writes over the last column", "\x1b[?7l0123456789abc\x1b[?7h", 0, "", {"012345678c"}},
    {"erase to the end of the row", "0123456789abcd\r\x1b[K", 0, "", {"0123456789"}},
    {"a resize reflows: a return reaches the start of the cursor's row only", "0123456789", 4, "\r\x1b[KX",
     {"01234567X"}},
    {"the cursor keeps its place in its line; erase to the end of the screen", "\x1b[?7l012345678\x1b[?7h\r", 4,
     "\x1b[JX", {"X"}},
    {"a line feed stays within a reflowed line", "abcdefgh\r", 4, "\nX", {"abcdXfgh"}},
    {"erase to the end of a row the line goes on after", "abcdefgh\r", 4, "\x1b[K", {"    efgh"}},
    {"one cell per code point", "\xc3\xa9t\xc3\xa9\r\xc3\xa0", 0, "", {"\xc3\xa0t\xc3\xa9"}},
};

TEST(TerminalScreenTest, ActsAsAReflowingTerminal) {
  for (const auto& c : kScreenCases) {
    SCOPED_TRACE(c.what);
    TerminalScreen screen(10);
    screen.feed(c.before);
    if (c.resizedTo > 0) screen.resize(c.resizedTo);
    screen.feed(c.after);
    EXPECT_EQ(screen.lines(), c.lines);
  }
}

}  // namespace
