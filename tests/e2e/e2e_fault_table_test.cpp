// Faults end to end: one row per kind of fault a server or the system can throw at a run, with
// the lines of a list and how each of them must end. One checker holds every run to the same
// accounting: each line ends exactly one way, the totals match the index and the log, no
// password leaks, and the run leaves nothing behind but its archive and its log.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/memory_budget.h"
#include "e2e/e2e_support.h"
#include "support/h2_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

// How a line ends. A timeout is logged but not counted; its page may or may not be indexed. A
// page not made took its number (it counts as fetched) but has no file and no index line.
enum class End { skipped, saved, savedWithError, pageNotMade, error, timeout };

// In line texts, reasons and pages: {S} is the scripted server's base URL, {U} the same with
// user:secret@, {M} that one as the program masks it, {HP} the server's host and port, {N} the
// nginx base URL over plain http and {T} over TLS (offering h2), {R} the scripted HTTP/2 server's.
struct Line {
  std::string text;
  End end;
  std::string reason = {};  // errors: how the log entry's reason starts
  std::string page = {};    // saved: the page, when known; saved with an error: the whole body, of which
                            // the page holds a part
  size_t keptBytes = 0;     // saved with an error: how much of it the page holds, when known
};

// Saved with an error, the page holding every byte of the body.
constexpr size_t kWholeBody = static_cast<size_t>(-1);

// What a row runs against; a setup fills it in.
struct World {
  TestServer server;
  std::unique_ptr<Nginx> nginx;
  std::unique_ptr<H2Server> h2;
  std::vector<std::string> env;
  std::vector<ResourceLimit> limits;
  std::map<std::string, std::string> vars;
  std::string dir;                                // the run's working directory
  std::map<std::string, std::string> otherLists;  // name -> content: lists beside list.txt

  void startNginx(Nginx::Options options = {}) {
    nginx = std::make_unique<Nginx>(options);
    vars["{N}"] = nginx->httpUrl("");
    vars["{T}"] = nginx->h2Url("");
    env.push_back("SSL_CERT_FILE=" + nginx->caFile());
  }

  void startH2(H2Server::Script script) {
    h2 = std::make_unique<H2Server>(script);
    vars["{R}"] = h2->url("");
    env.push_back("SSL_CERT_FILE=" + testCertificates().caFile);
  }

};

struct Case {
  std::string name;
  std::function<void(World&)> setup;
  std::vector<Line> lines;
  Lines args = {};
  Lines listErrors = {};  // counted entries that belong to no line, by how they start
  std::string skip = {};  // when set, the row is not run, for this reason
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

const std::string kSecret = "secret";

std::string expand(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    for (size_t pos = 0; (pos = text.find(name, pos)) != std::string::npos; pos += value.size()) {
      text.replace(pos, name.size(), value);
    }
  }
  return text;
}

std::string masked(std::string text) {
  const std::string from = ":" + kSecret + "@", to = ":xxxxx@";
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
  return text;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Response body(std::string text) {
  Response r;
  r.body = std::move(text);
  return r;
}

Response raw(std::string bytes) {
  Response r;
  r.raw = std::move(bytes);
  r.close = true;
  return r;
}

// A raw response of the status line and header lines in head, then Content-Length and payload.
Response rawWithLength(const std::string& head, const std::string& payload) {
  return raw(head + "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
}

const std::string kFoldedPage = "<html>" + std::string(500, 'f') + "</html>";

// Closes with a TCP reset after this many body bytes; npos: before answering at all.
Response resetAfter(size_t bytes) {
  Response r = body(std::string(5000, 'r'));
  if (bytes == Response::npos) {
    r.drop = true;
  } else {
    r.cutAfterBytes = bytes;
  }
  r.reset = true;
  return r;
}

Response silentFor(int ms, size_t afterBodyBytes = Response::npos) {
  Response r = body(std::string(3000, 'z'));
  if (afterBodyBytes == Response::npos) {
    r.delayMs = ms;
  } else {
    r.stallAfterBytes = afterBodyBytes;
    r.stallMs = ms;
  }
  return r;
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>('!' + gen() % 90);
  return s;
}

// Holds one finished run to the property every run keeps, and each line to its row.
void checkRun(const Case& row, const World& world, const std::string& dir, const std::string& listBefore,
              const RunOutput& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(dir + "/list.txt"), listBefore) << "the list changed";
  // An archive that cannot be made leaves the list's directory as the only copy of its pages,
  // and the claim that tells the next run the directory is its own.
  bool archiveFails = false;
  for (const auto& e : row.listErrors) archiveFails = archiveFails || startsWith(e, "error creating zip: ");
  for (const auto& name : entriesOf(dir)) {
    EXPECT_TRUE(name == "list.txt" || name == "list.zip" || name == "pagetrove.log" || (archiveFails && (name == "list" || name == ".pagetrove-list.lock")) ||
                world.otherLists.count(name))
        << "left behind: " << name;
  }

  // Index lines and pages, from the archive or the directory: every page named once, every page there.
  std::map<std::string, std::string> files;
  if (archiveFails) {
    files["list/"] = "";
    for (const auto& name : entriesOf(dir + "/list")) files["list/" + name] = readFile(dir + "/list/" + name);
    EXPECT_FALSE(fileExists(dir + "/list.zip")) << "a part of the archive was left";
  } else {
    // A list that does not fail as a whole always ends in its archive.
    EXPECT_TRUE(fileExists(dir + "/list.zip"));
    if (fileExists(dir + "/list.zip")) files = archiveFiles(dir + "/list.zip");
  }
  std::map<std::string, int> indexed;  // masked line -> index lines naming it
  EXPECT_EQ(files.count("list/index.txt"), 1u);
  std::string indexText = files.count("list/index.txt") ? files["list/index.txt"] : "";
  std::set<std::string> named{"list/", "list/index.txt"};
  for (const auto& entry : splitLines(indexText)) {
    size_t comma = entry.rfind(", ");
    ASSERT_NE(comma, std::string::npos) << entry;
    ++indexed[entry.substr(0, comma)];
    std::string page = entry.substr(comma + 2);
    EXPECT_TRUE(named.insert(page).second) << "page indexed twice: " << entry;
    EXPECT_EQ(files.count(page), 1u) << "indexed page missing: " << entry;
  }
  for (const auto& [name, data] : files) EXPECT_EQ(named.count(name), 1u) << "page without index line: " << name;
  for (const auto& l : row.lines) {
    if (l.page.empty()) continue;
    std::string text = masked(expand(l.text, world.vars)), whole = expand(l.page, world.vars);
    for (const auto& entry : splitLines(indexText)) {
      if (!startsWith(entry, text + ", ")) continue;
      const std::string& page = files[entry.substr(text.size() + 2)];
      if (l.end == End::saved || l.keptBytes == kWholeBody) {
        EXPECT_EQ(page, whole) << text;
      } else {
        EXPECT_TRUE(!page.empty() && page.size() < whole.size() && startsWith(whole, page)) << text << ": " << page;
        if (l.keptBytes != 0) {
          EXPECT_EQ(page.size(), l.keptBytes) << text;
        }
      }
    }
  }

  // Log entries: each belongs to one line or is one of the row's list errors.
  std::map<std::string, Lines> reasons;  // masked line -> reasons logged for it
  std::map<std::string, int> timeouts;
  size_t counted = 0, pagesNotMade = 0;
  Lines listErrors;
  for (const auto& entry : logMessages(dir)) {
    if (startsWith(entry, "timed out: ")) {
      ++timeouts[entry.substr(11)];
      continue;
    }
    ++counted;
    bool owned = false;
    for (const auto& l : row.lines) {
      std::string text = masked(expand(l.text, world.vars));
      for (const std::string verb : {"GET ", "parse "}) {
        if (!owned && startsWith(entry, verb + text + ": ")) {
          std::string reason = entry.substr(verb.size() + text.size() + 2);
          // A page file that could not be made still took its number.
          if (startsWith(reason, "open list/")) ++pagesNotMade;
          reasons[text].push_back(std::move(reason));
          owned = true;
        }
      }
    }
    if (!owned) listErrors.push_back(entry);
  }
  ASSERT_EQ(listErrors.size(), row.listErrors.size()) << ::testing::PrintToString(listErrors);
  for (size_t i = 0; i < listErrors.size(); ++i) EXPECT_TRUE(startsWith(listErrors[i], row.listErrors[i])) << listErrors[i];

  // Standard output: the list's header, Getting and Aborting lines, its failure, then the summary.
  Lines out = run.outLines();
  ASSERT_GE(out.size(), 4u) << run.out;
  std::map<std::string, int> getting, aborting;
  EXPECT_EQ(out[0], "-------> list.txt");
  for (size_t i = 1; i + 3 < out.size(); ++i) {
    if (startsWith(out[i], "Getting ")) {
      ++getting[out[i].substr(8)];
    } else if (startsWith(out[i], "Aborting ")) {
      ++aborting[out[i].substr(9)];
    } else if (std::find(listErrors.begin(), listErrors.end(), out[i]) == listErrors.end() &&
               !(startsWith(out[i], "-------> ") && world.otherLists.count(out[i].substr(9)))) {
      ADD_FAILURE() << "unexpected output line: " << out[i];
    }
  }
  size_t indexLines = 0;
  for (const auto& [line, n] : indexed) indexLines += static_cast<size_t>(n);
  EXPECT_EQ(out[out.size() - 3], "TOTAL FILES FETCHED: " + std::to_string(indexLines + pagesNotMade));
  EXPECT_EQ(out[out.size() - 2], "TOTAL ERRORS (check pagetrove.log for info): " + std::to_string(counted));
  EXPECT_TRUE(startsWith(out.back(), "TOTAL TIME: ")) << out.back();

  // Each line ends exactly the way its row says.
  for (const auto& l : row.lines) {
    std::string text = masked(expand(l.text, world.vars));
    SCOPED_TRACE(text);
    const Lines& logged = reasons[text];
    EXPECT_EQ(getting[text], l.end == End::skipped ? 0 : 1);
    EXPECT_EQ(timeouts[text], l.end == End::timeout ? 1 : 0);
    EXPECT_EQ(aborting[text], l.end == End::timeout ? 1 : 0);
    if (l.end == End::timeout) {
      EXPECT_LE(indexed[text], 1);
    } else {
      EXPECT_EQ(indexed[text], l.end == End::saved || l.end == End::savedWithError ? 1 : 0);
    }
    if (l.end == End::savedWithError || l.end == End::pageNotMade || l.end == End::error) {
      ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
      EXPECT_TRUE(startsWith(logged[0], expand(l.reason, world.vars))) << logged[0];
    } else {
      EXPECT_EQ(logged, Lines{});
    }
  }

  std::string logText = fileExists(dir + "/pagetrove.log") ? readFile(dir + "/pagetrove.log") : "";
  for (const std::string& where : {run.out, run.err, logText, indexText}) {
    EXPECT_EQ(where.find(kSecret), std::string::npos) << "password in: " << where;
  }
}

const Case kCases[] = {
    {"ResetBeforeHeadersAndMidBody",
     [](World& w) {
       w.server.on("/reset-early", resetAfter(Response::npos));
       w.server.on("/reset-late", resetAfter(1000));
       w.server.on("/ok", body("ok"));
     },
     {{"{U}/reset-early", End::error, "Recv failure: Connection reset by peer"},
      {"{U}/reset-late", End::savedWithError, "Recv failure: Connection reset by peer"},
      {"{S}/ok", End::saved, "", "ok"}}},
    {"ServerThatNeverAnswersTimesOut",
     [](World& w) {
       w.server.on("/silent", silentFor(60000));
       w.server.on("/stalls", silentFor(60000, 0));
       w.server.on("/ok", body("ok"));
     },
     {{"{U}/silent", End::timeout}, {"{S}/stalls", End::timeout}, {"{S}/ok", End::saved, "", "ok"}},
     {"-t", "1"}},
    {"TrickleThatFinishesInTimeIsSavedWhole",
     [](World& w) {
       Nginx::Options options;
       options.extraServerConfig = "location = /trickle.html { limit_rate 1k; gzip off; }";
       w.startNginx(options);
       w.nginx->putFile("trickle.html", std::string(2500, 't'));
     },
     {{"{N}/trickle.html", End::saved, "", std::string(2500, 't')}},
     {"-t", "30"}},
    {"MalformedStatusLines",
     [](World& w) {
       w.server.on("/garbage", raw("garbage\r\n\r\n"));
       w.server.on("/no-code", raw("HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nhi"));
       w.server.on("/long-code", raw("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nhi"));
       w.server.on("/version", raw("HTTP/7.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
     },
     {{"{S}/garbage", End::error, "Received HTTP/0.9 when not allowed"},
      {"{S}/no-code", End::error, "Unsupported HTTP version in response"},
      {"{S}/long-code", End::error, "Unsupported response code in HTTP response"},
      {"{S}/version", End::error, "Unsupported HTTP version (7.0) in response"}}},
    {"MalformedHeaderLines",
     [](World& w) {
       w.server.on("/no-colon", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon here\r\n\r\nhi"));
       w.server.on("/bad-length", raw("HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\nhi"));
       w.server.on("/two-lengths", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!"));
       w.server.on("/folded-first", raw("HTTP/1.1 200 OK\r\n Folded: x\r\nContent-Length: 2\r\n\r\nhi"));
     },
     {{"{S}/no-colon", End::error, "Header without colon"},
      {"{S}/bad-length", End::error, "Invalid Content-Length"},
      // libcurl takes the last of two lengths that disagree rather than refusing the response.
      {"{S}/two-lengths", End::saved, "", "hi!"},
      // libcurl's own words for a continuation line with nothing to continue.
      {"{S}/folded-first", End::error, "A libcurl function was given a bad argument"}}},
    // A continuation line (obs-fold) continues the header before it, with one space, however
    // little it holds; headers after it still count.
    {"FoldedHeaderLines",
     [](World& w) {
       const std::string gz = gzipBytes(kFoldedPage);
       w.server.on("/blank-fold", rawWithLength("HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\nContent-Encoding: gzip\r\n", gz));
       w.server.on("/folded-coding", rawWithLength("HTTP/1.1 200 OK\r\nContent-Encoding:\r\n gzip\r\n", gz));
       w.server.on("/coding-continued", rawWithLength("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\tx-foo\r\n", gz));
       w.server.on("/folded-location", rawWithLength("HTTP/1.1 302 Found\r\nLocation:\r\n /to\r\n\t folded \r\n", ""));
       w.server.on("/location-after-fold", rawWithLength("HTTP/1.1 301 Moved\r\nX-A: 1\r\n\t\r\nLocation: /to%20folded\r\n", ""));
       w.server.on("/to%20folded", body("unfolded"));
     },
     {{"{S}/blank-fold", End::saved, "", kFoldedPage},
      {"{S}/folded-coding", End::saved, "", kFoldedPage},
      // "gzip x-foo" is not gzip: kept as received.
      {"{S}/coding-continued", End::saved, "", gzipBytes(kFoldedPage)},
      {"{S}/folded-location", End::saved, "", "unfolded"},
      {"{S}/location-after-fold", End::saved, "", "unfolded"}}},
    // A body labelled gzip that does not begin with gzip's magic bytes is kept as it arrived
    // (in memory or streamed to its file), and counted; one that does is held to gzip.
    {"BodyLabelledGzipThatIsNot",
     [](World& w) {
       auto labelled = [](std::string bytes) {
         Response r = body(std::move(bytes));
         r.headers = {{"Content-Encoding", "gzip"}};
         return r;
       };
       w.server.on("/html", labelled("<html>not gzip</html>"));
       w.server.on("/one-byte", labelled("<"));
       w.server.on("/half-magic", labelled("\x1f"));
       Response wrongMagic = labelled("\x1f\x8c and the rest");
       wrongMagic.chunked = true;
       wrongMagic.chunkSize = 1;
       w.server.on("/wrong-magic", wrongMagic);
       w.server.on("/large", labelled(noise(300 * 1024, 7)));
       Response cut = labelled(std::string(5000, 'n'));
       cut.cutAfterBytes = 1000;
       w.server.on("/cut", cut);
       Response byteByByte = labelled(gzipBytes(kFoldedPage));
       byteByByte.chunked = true;
       byteByByte.chunkSize = 1;
       w.server.on("/gzip-byte-by-byte", byteByByte);
       w.server.on("/zero-padding", labelled(gzipBytes(kFoldedPage) + std::string(4, '\0')));
     },
     {{"{S}/html", End::savedWithError, "gzip: incorrect header check", "<html>not gzip</html>", kWholeBody},
      {"{S}/one-byte", End::savedWithError, "gzip: incorrect header check", "<", kWholeBody},
      {"{S}/half-magic", End::savedWithError, "gzip: unexpected end of data", "\x1f", kWholeBody},
      {"{S}/wrong-magic", End::savedWithError, "gzip: incorrect header check", "\x1f\x8c and the rest", kWholeBody},
      {"{S}/large", End::savedWithError, "gzip: incorrect header check", noise(300 * 1024, 7), kWholeBody},
      // What its first bytes told comes before the break.
      {"{S}/cut", End::savedWithError, "gzip: incorrect header check", std::string(5000, 'n'), 1000},
      {"{S}/gzip-byte-by-byte", End::saved, "", kFoldedPage},
      // Bytes after a whole member must begin another.
      {"{S}/zero-padding", End::savedWithError, "gzip: incorrect header check", kFoldedPage, kWholeBody}},
     {"-r", "2"}},
    // A page file that cannot be made is logged with the line it was for: each answer first puts
    // a directory where its page file goes. The pool's job makes a small page's file, the fetch
    // loop a large one's as it outgrows memory. The last line's answer takes the directories
    // away once both are logged, so that the archive holds only pages.
    {"PageFileThatCannotBeMadeNamesItsLine",
     [](World& w) {
       auto blocked = [dir = w.dir](int number, size_t size) {
         return [dir, number, size](const RecordedRequest&) {
           mkdir((dir + "/list/" + std::to_string(number) + ".html").c_str(), 0755);
           return body(std::string(size, 'b'));
         };
       };
       w.server.onHandler("/small", blocked(1, 100));
       w.server.onHandler("/large", blocked(2, 600 * 1024));
       w.server.onHandler("/ok", [dir = w.dir](const RecordedRequest&) {
         auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         auto logged = [&] {
           std::ifstream in(dir + "/pagetrove.log");
           std::string text(std::istreambuf_iterator<char>(in), {});
           return text.find("open list/1.html") != std::string::npos && text.find("open list/2.html") != std::string::npos;
         };
         while (!logged() && std::chrono::steady_clock::now() < giveUp) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         rmdir((dir + "/list/1.html").c_str());
         rmdir((dir + "/list/2.html").c_str());
         return body("ok");
       });
     },
     {{"{U}/small", End::pageNotMade, "open list/1.html: Is a directory"},
      {"{U}/large", End::pageNotMade, "open list/2.html: Is a directory"},
      {"{S}/ok", End::saved, "", "ok"}},
     {"-r", "1"}},
    {"RedirectLoopCarryingAPassword",
     [](World& w) { w.server.on("/loop", redirectTo(302, "/loop")); },
     {{"{U}/loop", End::error, "stopped after 10 redirects"}}},
    {"RedirectsToFileAndFtp",
     [](World& w) {
       w.server.on("/to-file", redirectTo(302, "file:///etc/passwd"));
       w.server.on("/to-ftp", redirectTo(301, "ftp://user:" + kSecret + "@127.0.0.1/x"));
     },
     {{"{S}/to-file", End::error, "unsupported protocol scheme \"file\""},
      {"{S}/to-ftp", End::error, "unsupported protocol scheme \"ftp\""}}},
    // A redirect goes no further than a list line may: neither its Location nor the URL it
    // leads to (a relative one adds to the path before it) is longer than 65,535 bytes.
    {"RedirectsNoLongerThanAListLine",
     [](World& w) {
       const size_t room = kMaxUrlBytes - w.server.url("").size();  // for what follows the port
       const std::string longest = "/fits/" + std::string(room - 6, 'a');
       w.server.on("/longest", redirectTo(302, longest));
       w.server.on("/one-more", redirectTo(302, longest + "a"));
       w.server.on("/fits/", body("fits"), TestServer::Match::prefix);
       w.server.on("/long-location", redirectTo(302, "/" + std::string(kMaxUrlBytes, 'b')));
       const std::string half = std::string(40000, 'c');
       w.server.on("/folded-location", rawWithLength("HTTP/1.1 302 Found\r\nLocation: /" + half + "\r\n " + half + "\r\n", ""));
       // Relative: "/grow/" and then itself.
       w.server.on("/grow/", redirectTo(302, std::string(room - 6 + 1, 'd')), TestServer::Match::prefix);
     },
     {{"{S}/longest", End::saved, "", "fits"},
      {"{S}/one-more", End::error, "redirect to a URL longer than 65535 bytes"},
      {"{S}/long-location", End::error, "Location header longer than 65535 bytes"},
      {"{S}/folded-location", End::error, "Location header longer than 65535 bytes"},
      {"{S}/grow/page", End::error, "redirect to a URL longer than 65535 bytes"}}},
    // No name longer than 255 bytes can be looked up; libcurl would take one under
    // ".localhost" without a lookup.
    {"HostNameLongerThan255Bytes",
     [](World& w) {
       w.vars["{PORT}"] = std::to_string(w.server.port());
       w.server.on("/ok", body("ok"));
     },
     {{"http://" + std::string(245, 'a') + ".localhost:{PORT}/ok", End::saved, "", "ok"},
      {"http://" + std::string(246, 'a') + ".localhost:{PORT}/ok", End::error, "host name longer than 255 bytes"}}},
    {"LocationCarryingAPasswordIsMasked",
     [](World& w) {
       w.server.on("/to-bad", redirectTo(302, "http://user:" + kSecret + "@" + w.server.hostPort() + "/%zz"));
       w.server.on("/to-good", redirectTo(302, "http://user:" + kSecret + "@" + w.server.hostPort() + "/final"));
       w.server.on("/final", body("final"));
     },
     {{"{S}/to-bad", End::error, "failed to parse Location header \"{M}/%zz\": invalid URL escape \"%zz\""},
      {"{S}/to-good", End::saved, "", "final"}}},
    {"Http2StreamResetBeforeHeaders",
     [](World& w) {
       Nginx::Options options;
       options.extraServerConfig = "location = /close { return 444; }";
       w.startNginx(options);
       w.nginx->putFile("ok.html", "ok");
     },
     {{"{T}/close", End::error, "HTTP/2 stream"}, {"{T}/ok.html", End::saved, "", "ok"}}},
    {"Http2StreamResetMidBody",
     [](World& w) {
       // nginx relays a body the scripted server breaks off, and resets the stream when it breaks.
       Response cut = body(std::string(5000, 'c'));
       cut.cutAfterBytes = 1000;
       w.server.on("/cut", cut);
       Nginx::Options options;
       options.extraServerConfig = "location = /cut { proxy_pass " + w.server.url("") + "; proxy_buffering off; }";
       w.startNginx(options);
     },
     {{"{T}/cut", End::savedWithError, "HTTP/2 stream 1 was not closed cleanly", std::string(5000, 'c'), 1000}}},
    {"Http2StreamResetAfterTheBodysRecords",
     [](World& w) {
       w.startH2({.answeredPerConnection = 0, .then = H2Server::Then::resetMidBody, .declaredBytes = 50000,
                  .sentBytes = 20000});
     },
     {{"{R}/cut", End::savedWithError, "HTTP/2 stream 1 was not closed cleanly", std::string(50000, 'h'), 20000}}},
    // libcurl 7.88 drops what it holds of a stream when the reset comes in the same TLS record:
    // here the headers and all the data, so the line is a counted error without a page.
    {"Http2StreamResetInTheRecordOfTheBody",
     [](World& w) {
       w.startH2({.answeredPerConnection = 0, .then = H2Server::Then::resetMidBody, .declaredBytes = 5000,
                  .sentBytes = 1000, .resetInResponseRecord = true});
     },
     {{"{R}/cut", End::error, "HTTP/2 stream 1 was not closed cleanly"}}},
    // libcurl 7.88 pauses an HTTP/2 stream whose data does not fit in its transfer's receive
    // buffer; when that data ends the stream and ends what was read, the stream never ends.
    // Here the headers' text and the body, read in one record, are longer than 16 KiB.
    {"Http2ResponseLongerAsTextThanItsRecord",
     [](World& w) {
       w.startH2({.answeredPerConnection = 0, .then = H2Server::Then::wholeResponseInOneRecord, .sentBytes = 16000,
                  .repeatedHeaderFields = 100});
     },
     {{"{R}/whole", End::saved, "", std::string(16000, 'h')}}},
    // libcurl 7.88 takes a header line of up to 100 KiB and 300 KiB of headers in all; past the
    // line's limit it fails as if out of memory, and the log says what happened instead.
    {"ResponseHeadersPastLibcurlsLimits",
     [](World& w) {
       const std::string longLine(200 * 1000, 'l');
       w.server.on("/long-line", rawWithLength("HTTP/1.1 200 OK\r\nX-Long: " + longLine + "\r\n", "hi"));
       w.server.on("/long-status", rawWithLength("HTTP/1.1 200 " + longLine + "\r\n", "hi"));
       w.server.on("/line-after-interim",
                   rawWithLength("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Long: " + longLine + "\r\n", "hi"));
       std::string many;
       for (int i = 0; i < 3100; ++i) many += "X-Many-" + std::to_string(i) + ": " + std::string(88, 'm') + "\r\n";
       w.server.on("/many-lines", rawWithLength("HTTP/1.1 200 OK\r\n" + many, "hi"));
       w.server.on("/line-under", rawWithLength("HTTP/1.1 200 OK\r\nX-Long: " + std::string(100 * 1000, 'l') + "\r\n", "hi"));
     },
     {{"{S}/long-line", End::error, "response header line longer than libcurl's limit of 100 KiB"},
      {"{S}/long-status", End::error, "response header line longer than libcurl's limit of 100 KiB"},
      {"{S}/line-after-interim", End::error, "response header line longer than libcurl's limit of 100 KiB"},
      {"{S}/many-lines", End::error, "Too large response headers: "},
      {"{S}/line-under", End::saved, "", "hi"}}},
    // Over HTTP/2 libcurl takes about 128 KiB of headers as text (here 32 bytes each, one sent),
    // and past that fails as if a callback of its own had.
    {"Http2ResponseHeadersPastLibcurlsLimit",
     [](World& w) {
       w.startH2({.answeredPerConnection = 0, .then = H2Server::Then::wholeResponseInOneRecord, .sentBytes = 100,
                  .repeatedHeaderFields = 5000});
     },
     {{"{R}/whole", End::error, "response headers larger than libcurl's limit of 128 KiB over HTTP/2"}}},
    {"CertificateForAnotherHost",
     [](World& w) {
       Nginx::Options options;
       options.certificate = Nginx::Options::Certificate::otherHost;
       w.startNginx(options);
       w.nginx->putFile("p.html", "p");
     },
     {{"{T}/p.html", End::error, "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"}}},
    {"ExpiredCertificate",
     [](World& w) {
       Nginx::Options options;
       options.certificate = Nginx::Options::Certificate::expired;
       w.startNginx(options);
       w.nginx->putFile("p.html", "p");
     },
     {{"{T}/p.html", End::error, "SSL certificate problem: certificate has expired"}}},
    {"FullDiskForTheArchive",
     [](World& w) {
       // Pages fit under the file size limit; the archive of all three does not.
       for (unsigned i = 1; i <= 3; ++i) w.server.on("/p" + std::to_string(i), body(noise(3000, i)));
       w.limits = {{RLIMIT_FSIZE, 4096}};
     },
     {{"{S}/p1", End::saved}, {"{S}/p2", End::saved}, {"{S}/p3", End::saved}},
     {},
     {"error creating zip: "}},
    {"ListThatVanishesBeforeItIsOpened",
     [](World& w) {
       // One list at a time in name order: vanish.txt is listed, then removed while list.txt runs.
       w.otherLists["vanish.txt"] = w.server.url("/never") + "\n";
       w.server.onHandler("/remove", [path = w.dir + "/vanish.txt"](const RecordedRequest&) {
         unlink(path.c_str());
         return body("removed");
       });
     },
     {{"{S}/remove", End::saved, "", "removed"}},
     {"-p", "1"},
     {"error opening file: "}},
};

class FaultTable : public ::testing::TestWithParam<Case> {};

TEST_P(FaultTable, EveryLineIsAccountedFor) {
  const Case& row = GetParam();
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  TempDir dir;
  World world;
  const std::string hp = world.server.hostPort();
  world.dir = dir.path();
  world.vars = {{"{S}", world.server.url("")}, {"{U}", "http://user:" + kSecret + "@" + hp},
                {"{M}", "http://user:xxxxx@" + hp}, {"{HP}", hp}};
  row.setup(world);
  if (world.nginx) {
    ASSERT_TRUE(world.nginx->ok()) << world.nginx->error();
  }
  if (world.h2) {
    ASSERT_TRUE(world.h2->ok());
  }

  std::string list;
  for (const auto& l : row.lines) list += expand(l.text, world.vars) + "\n";
  writeFile(dir.file("list.txt"), list);
  for (const auto& [name, content] : world.otherLists) writeFile(dir.file(name), content);
  RunOutput run = runProgram(dir.path(), row.args, world.env, 60, world.limits);
  checkRun(row, world, dir.path(), list, run);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
