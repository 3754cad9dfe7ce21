// A loopback HTTP server for soak runs: the first segment of each request's path names what it
// gets, so a list file decides which lines meet which fault. Prints "PORT" and a newline once
// listening, then serves until its standard input reaches end of file.
//
//   /ok/...          200 with a small page (gzip when the path ends in "z")
//   /reset-head/...  the connection reset before any response
//   /reset-body/...  a reset after 500 of 2,000 body bytes
//   /stall-head/...  no answer for STALL_MS (argument 1, default 4000) milliseconds
//   /stall-body/...  the headers and 100 body bytes, then a stall of STALL_MS
//   /short/...       Content-Length: 1000, 7 bytes, then close
//   /bad-chunk/...   a chunk size that is not hexadecimal
//   /bad-gzip/...    Content-Encoding: gzip over bytes that are not gzip
//   /loop/...        a redirect to itself, for ever
//   /missing/...     404
//   /big/<KiB>/...   200 with a page of that many KiB, sent in chunks
//   anything else    404
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/test_server.h"

namespace {

std::string page(std::string_view target) {
  std::string body = "<html><body><p>" + std::string(target) + "</p>";
  // Some size to the pages, so bodies take more than one read.
  for (int i = 0; i < 20; ++i) body += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>";
  return body + "</body></html>\n";
}

Response respond(const RecordedRequest& req, int stallMs) {
  std::string_view target = req.target;
  size_t end = target.find('/', 1);
  std::string_view kind = target.substr(1, end == std::string_view::npos ? end : end - 1);

  if (kind == "ok") return Response{.body = page(target), .gzip = target.ends_with("z")};
  if (kind == "reset-head") return Response{.drop = true, .reset = true};
  if (kind == "reset-body") return Response{.body = std::string(2000, 'r'), .cutAfterBytes = 500, .reset = true};
  if (kind == "stall-head") return Response{.body = page(target), .delayMs = stallMs};
  if (kind == "stall-body") {
    return Response{.body = page(target), .stallAfterBytes = 100, .stallMs = stallMs};
  }
  if (kind == "short") {
    return Response{.headers = {{"Content-Length", "1000"}}, .body = "7 bytes", .close = true};
  }
  if (kind == "bad-chunk") {
    return Response{.close = true,
                    .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"};
  }
  if (kind == "bad-gzip") {
    return Response{.headers = {{"Content-Encoding", "gzip"}}, .body = "this is not gzip at all"};
  }
  if (kind == "loop") return redirectTo(302, std::string(target));
  if (kind == "big") {
    size_t kib = static_cast<size_t>(std::atol(std::string(target.substr(end + 1)).c_str()));
    std::string line = "<p>" + std::string(target) + "</p>\n";
    std::string body;
    body.reserve(kib * 1024 + line.size());
    while (body.size() < kib * 1024) body += line;
    body.resize(kib * 1024);
    return Response{.body = std::move(body), .chunked = true, .chunkSize = 64 * 1024};
  }
  return Response{.status = 404, .body = "missing\n"};
}

}  // namespace

int main(int argc, char** argv) {
  const int stallMs = argc > 1 ? std::atoi(argv[1]) : 4000;
  TestServer server;
  server.onHandler("/", [stallMs](const RecordedRequest& req) { return respond(req, stallMs); },
                   TestServer::Match::prefix);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
