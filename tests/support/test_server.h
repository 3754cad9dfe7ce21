// A scripted HTTP/1.1 server on a loopback port for tests and benchmarks.
// It starts listening in its constructor and stops in its destructor (every thread joined,
// every socket closed). One thread accepts; each connection has its own thread and is kept
// alive between requests. Every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/file.h"

// What the server sends for one request. Sizes and offsets of the body count bytes on the wire,
// that is after gzip and chunked framing.
struct Response {
  static constexpr size_t npos = static_cast<size_t>(-1);

  int status = 200;
  std::string reason;  // empty: the usual phrase for status
  // Sent in this order, after the status line. A header given here replaces the automatic one
  // of that name (Content-Length, Transfer-Encoding, Content-Encoding, Connection).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;          // Transfer-Encoding: chunked
  size_t chunkSize = 0;          // with chunked: body split into chunks of this size; 0 = one chunk
  bool gzip = false;             // body gzipped, Content-Encoding: gzip added
  int delayMs = 0;               // before the status line
  size_t stallAfterBytes = npos;  // after this many body bytes (0 = right after the headers)...
  int stallMs = 0;                // ...sleep this long
  size_t cutAfterBytes = npos;   // close the connection after this many body bytes
  bool close = false;            // Connection: close, then close
  bool noContentLength = false;  // no length and no chunking: the body ends when the server closes
  bool drop = false;             // read the request and close without answering
  bool reset = false;            // with drop or cut: close with a TCP reset instead of a FIN
  std::string raw;               // when set, sent as-is in place of everything above but the
                                 // delay, stall, cut and close fields (offsets count from its start)
};

// A permanent or temporary redirect: status with a Location header and a short body.
Response redirectTo(int status, std::string location);
// A single gzip member holding data.
std::string gzipBytes(std::string_view data);

struct RecordedRequest {
  std::string method, target, version;  // target exactly as in the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string head;   // request line and headers as received, up to the blank line
  int connectionId = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first value of the header called name (any case), or "" when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class TestServer {
 public:
  enum class Family { ipv4, ipv6 };
  enum class Match { exact, prefix };
  using Handler = std::function<Response(const RecordedRequest&)>;

  // Listens on 127.0.0.1 (or ::1) on a free port; fails the current test when it cannot.
  explicit TestServer(Family family = Family::ipv4);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes by request target. An exact route wins over prefix routes, and the longest prefix
  // wins among those. Setting a route again replaces it and restarts its sequence. An unknown
  // target gets a 404 with a short body.
  void on(std::string target, Response response, Match match = Match::exact);
  // The n-th request to the route gets the n-th response; the last one repeats.
  void onSequence(std::string target, std::vector<Response> responses, Match match = Match::exact);
  // handler builds the response; it may run on several connection threads at once.
  void onHandler(std::string target, Handler handler, Match match = Match::exact);

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string hostPort() const;
  // "http://" + hostPort() + path.
  std::string url(std::string_view path) const;

  // Every request received so far, in the order their headers arrived.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int connectionCount() const;

 private:
  struct Route;
  struct Connection;

  void acceptLoop();
  void serve(Connection* conn);
  Response pick(const RecordedRequest& req);
  // Sleeps up to ms; false when the server is stopping.
  bool pause(int ms);
  bool stopping() const;

  Family family_;
  Fd listenFd_;
  Fd wakeRead_, wakeWrite_;  // readable once stopping: wakes every poll
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signals new requests and stopping
  bool stop_ = false;                   // guarded by mu_
  std::vector<std::unique_ptr<Route>> routes_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;       // guarded by mu_
  int connections_ = 0;                         // guarded by mu_
  std::list<std::unique_ptr<Connection>> conns_;  // guarded by mu_; reaped by the acceptor
  std::thread acceptor_;
};
