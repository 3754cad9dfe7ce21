/*
 * A scripted HTTP/1.x server on a loopback port. One thread accepts, and each connection gets its
 * own thread that reads a request, records it, picks the response for its target and sends it,
 * until the connection ends. mu_ guards the routes, the recorded requests, the connection list and
 * stop_, and cv_ announces new requests and stopping. Sockets are non-blocking and each poll also
 * watches a pipe the destructor writes to, so that waiting threads wake and can be joined.
 */
#include "support/test_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

// The answers for one target. A handler, when set, is used instead of sequence; hits counts
// matched requests and selects the next response in sequence.
struct TestServer::Route {
  std::string target;
  Match match = Match::exact;
  std::vector<Response> sequence;
  Handler handler;
  size_t hits = 0;
};

// conns_ owns this while the thread works on it through a raw pointer, so it may be destroyed only
// after the join. done is set as the thread's last act and marks entries that can be joined
// without a long wait.
struct TestServer::Connection {
  Fd fd;
  int id = 0;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

// Once more than this many bytes are buffered without the end of a head, the connection is closed.
constexpr size_t kMaxHead = 1 << 20;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative values, which a plain
           // char may hold for bytes from 0x80 up.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* reasonFor(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Parses the head (up to and including the blank line); false when the request line is malformed.
bool parseHead(std::string_view head, RecordedRequest& req) {
  req.head = std::string(head);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from position
  // 4. A query string stays part of the target.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  // Relies on the caller passing a head that ends in a blank line, so that eol was found.
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view h = head.substr(pos, next - pos);
    pos = next + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    // A header line without a colon is skipped and does not make the request malformed.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

bool wantsKeepAlive(const RecordedRequest& req) {
  std::string conn = lower(req.header("Connection"));
  // HTTP/1.0 closes unless keep-alive is asked for; other versions stay open unless close is. A
  // substring search also finds the word in a list such as "keep-alive, TE".
  if (req.version == "HTTP/1.0") return conn.find("keep-alive") != std::string::npos;
  return conn.find("close") == std::string::npos;
}

std::string chunk(std::string_view body, size_t chunkSize) {
  std::string out;
  // A chunkSize of 0 sends the whole body as one chunk. With chunkSize 2, "hello" becomes pieces
  // of 2, 2 and 1 bytes, then the zero chunk that ends the body. Lengths are hexadecimal, so 16
  // bytes are announced as 10.
  size_t step = chunkSize == 0 ? std::max<size_t>(body.size(), 1) : chunkSize;
  for (size_t pos = 0; pos < body.size(); pos += step) {
    std::string_view piece = body.substr(pos, step);
    char len[32];
    snprintf(len, sizeof len, "%zx\r\n", piece.size());
    out += len;
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// The status line and headers, and the body as it goes on the wire.
struct Wire {
  std::string head, body;
  bool closeAfter = false;
};

Wire build(const Response& r, const RecordedRequest& req) {
  Wire w;
  // raw stands for everything on the wire. It travels as the body, so cutAfterBytes and
  // stallAfterBytes count from its first byte, and it is sent for HEAD too.
  if (!r.raw.empty()) {
    w.body = r.raw;
    w.closeAfter = r.close;
    return w;
  }
  std::string body = r.gzip ? gzipBytes(r.body) : r.body;
  bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  // Without a length or chunks only the end of the connection marks the end of the body, so it has
  // to close.
  w.closeAfter = r.close || (r.noContentLength && !r.chunked) || !wantsKeepAlive(req);

  w.head = "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? reasonFor(r.status) : r.reason) + "\r\n";
  // Scripted headers suppress the generated ones of the same name below, so a test can send a
  // Content-Length that does not match the body.
  for (const auto& [n, v] : r.headers) w.head += n + ": " + v + "\r\n";
  if (r.gzip && !hasHeader(r.headers, "Content-Encoding")) w.head += "Content-Encoding: gzip\r\n";
  if (r.chunked) {
    if (!hasHeader(r.headers, "Transfer-Encoding")) w.head += "Transfer-Encoding: chunked\r\n";
  } else if (!r.noContentLength && !hasHeader(r.headers, "Content-Length") && !(bodyless && body.empty())) {
    w.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (w.closeAfter && !hasHeader(r.headers, "Connection")) w.head += "Connection: close\r\n";
  w.head += "\r\n";
  // A HEAD response still announces the length of the body it leaves out.
  if (req.method != "HEAD") w.body = r.chunked ? chunk(body, r.chunkSize) : std::move(body);
  return w;
}

}  // namespace

Response redirectTo(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = "redirect\n";
  return r;
}

std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window size in bits; adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The output has room for the worst case, so a single call finishes the stream; any other result
  // gives an empty string.
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// Gives the first value when a header is repeated. A missing header and an empty one both give "",
// which hasHeader tells apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return v;
  }
  return {};
}

// The leading :: is needed because the member hides the free function of the same name.
bool RecordedRequest::hasHeader(std::string_view name) const { return ::hasHeader(headers, name); }

TestServer::TestServer(Family family) : family_(family) {
  int pipeFds[2];
  // Close-on-exec, here and on the sockets, keeps the descriptors out of programs a test starts.
  // After a failed step the constructor returns without a thread, which the destructor allows for
  // by checking wakeWrite_ and acceptor_.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "test server: pipe: " << strerror(errno);
    return;
  }
  wakeRead_ = Fd(pipeFds[0]);
  wakeWrite_ = Fd(pipeFds[1]);

  int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
  listenFd_ = Fd(socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd_.isOpen()) {
    ADD_FAILURE() << "test server: socket: " << strerror(errno);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == Family::ipv6) {
    int one = 1;
    setsockopt(listenFd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The port in ss is still 0, so bind takes a free one and getsockname writes it back into ss.
  if (bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFd_.get(), 1024) != 0 ||
      getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ADD_FAILURE() << "test server: bind/listen on loopback: " << strerror(errno);
    return;
  }
  port_ = ntohs(family == Family::ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, since the thread uses the socket and the pipe set up above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  {
    // Setting stop_ under mu_ means a waiter cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (wakeWrite_.isOpen()) {
    // Never read back: the pipe stays readable and wakes every poll from now on.
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), "x", 1);
  }
  // The acceptor goes first: once it has ended, nothing adds to conns_.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  // Joined without mu_, which the connection threads may still need in order to finish.
  for (auto& c : conns) c->thread.join();
}

std::string TestServer::hostPort() const {
  return (family_ == Family::ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string TestServer::url(std::string_view path) const { return "http://" + hostPort() + std::string(path); }

void TestServer::on(std::string target, Response response, Match match) {
  // A sequence of one, so the same response answers each matching request.
  onSequence(std::move(target), {std::move(response)}, match);
}

void TestServer::onSequence(std::string target, std::vector<Response> responses, Match match) {
  auto route = std::make_unique<Route>();
  route->target = std::move(target);
  route->match = match;
  route->sequence = std::move(responses);
  // pick relies on a sequence having at least one element.
  if (route->sequence.empty()) route->sequence.emplace_back();
  std::lock_guard lk(mu_);
  // Replacing happens under one lock, so a request finds either the old route or the new one. The
  // new route counts its hits from zero.
  std::erase_if(routes_, [&](const auto& r) { return r->target == route->target && r->match == match; });
  routes_.push_back(std::move(route));
}

void TestServer::onHandler(std::string target, Handler handler, Match match) {
  auto route = std::make_unique<Route>();
  route->target = std::move(target);
  route->match = match;
  route->handler = std::move(handler);
  std::lock_guard lk(mu_);
  std::erase_if(routes_, [&](const auto& r) { return r->target == route->target && r->match == match; });
  routes_.push_back(std::move(route));
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lk(mu_);
  // A copy, so the caller can walk through it while connections record more.
  return requests_;
}

size_t TestServer::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool TestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n || stop_; });
  // The wait also ends on stopping, so the count is checked again.
  return requests_.size() >= n;
}

int TestServer::connectionCount() const {
  std::lock_guard lk(mu_);
  return connections_;
}

bool TestServer::stopping() const {
  std::lock_guard lk(mu_);
  return stop_;
}

bool TestServer::pause(int ms) {
  std::unique_lock lk(mu_);
  // New requests notify cv_ too; the predicate sends the thread back to waiting for the rest of
  // the time. A false result tells the caller to give up because the server is stopping.
  cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_; });
  return !stop_;
}

Response TestServer::pick(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    Route* best = nullptr;
    // An exact match wins at once, otherwise the longest prefix: for /a/b/c, the prefix /a/b beats
    // /a in whichever order they were added.
    for (auto& r : routes_) {
      if (r->match == Match::exact && r->target == req.target) {
        best = r.get();
        break;
      }
      if (r->match == Match::prefix && req.target.starts_with(r->target) &&
          (!best || (best->match == Match::prefix && r->target.size() > best->target.size()))) {
        best = r.get();
      }
    }
    if (!best) {
      Response notFound;
      notFound.status = 404;
      notFound.headers = {{"Content-Type", "text/plain"}};
      notFound.body = "no route for " + req.target + "\n";
      return notFound;
    }
    if (!best->handler) {
      // The last response repeats: with two in the sequence, hits of 0, 1 and 2 give i = 0, 1 and
      // 1.
      size_t i = std::min(best->hits++, best->sequence.size() - 1);
      return best->sequence[i];
    }
    best->hits++;
    // Copied because the route may be replaced as soon as mu_ is released.
    handler = best->handler;
  }
  // Called without mu_, so a handler may call methods that lock it. Several connection threads can
  // be in the same handler at once.
  return handler(req);
}

void TestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // As the socket is non-blocking, a connection that vanished since poll gives an error here
    // instead of blocking the thread.
    int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connection threads a moment to finish.
      if (errno == EMFILE || errno == ENFILE) pause(10);
      continue;
    }
    int one = 1;
    // Head and body go out in separate sends; without this, small pieces could wait for the peer
    // to acknowledge earlier ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Join finished connection threads so that long runs do not pile up dead threads.
    std::list<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard lk(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        // Taken before the splice, after which it belongs to the other list.
        auto next = std::next(it);
        if ((*it)->done) finished.splice(finished.end(), conns_, it);
        it = next;
      }
    }
    for (auto& c : finished) c->thread.join();

    auto conn = std::make_unique<Connection>();
    conn->fd = Fd(fd);
    Connection* raw = conn.get();
    std::lock_guard lk(mu_);
    // Ids start at 1, in the order of accepting.
    conn->id = ++connections_;
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      serve(raw);
      raw->done = true;
    });
  }
}

// Handles one connection's requests in turn. The lambdas return false when the connection cannot
// go on, and each way out goes through finish. buf keeps bytes past the current request, so
// requests sent back to back are answered in order.
void TestServer::serve(Connection* conn) {
  int fd = conn->fd.get();
  int wake = wakeRead_.get();

  // Waits until fd is ready for events; false when stopping, on error or after timeoutMs.
  auto waitFor = [&](short events, int timeoutMs = -1) {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int rc = poll(fds, 2, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      // Stopping takes precedence even when fd is ready.
      if (rc <= 0 || fds[1].revents) return false;
      return true;
    }
  };
  std::string buf;
  auto readMore = [&](int timeoutMs = -1) {
    char tmp[16384];
    for (;;) {
      // Reads first and polls only when nothing has arrived; 0 means the peer has closed its side.
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitFor(POLLIN, timeoutMs)) return false;
    }
  };
  auto sendAll = [&](std::string_view data) {
    while (!data.empty()) {
      // With MSG_NOSIGNAL a closed peer gives an error instead of a SIGPIPE that would end the
      // test process.
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  };
  // A reset, or a FIN followed by reading until the peer closes: closing with unread input
  // would otherwise turn into a reset that can destroy a response the peer has not yet read.
  auto finish = [&](bool reset) {
    if (reset) {
      // Lingering with a time of 0 makes close send a reset and discard unsent data.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
      shutdown(fd, SHUT_WR);
      buf.clear();
      // At most 64 reads, each waiting up to 2 seconds, so a peer that never closes cannot hold
      // the thread for good.
      for (int i = 0; i < 64 && readMore(2000); ++i) buf.clear();
    }
    conn->fd = Fd();
  };

  for (;;) {
    size_t end;
    // Searches what is buffered before reading, as the next request may already be there.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !readMore()) return finish(false);
    }
    RecordedRequest req;
    req.connectionId = conn->id;
    bool parsed = parseHead(std::string_view(buf).substr(0, end + 4), req);
    buf.erase(0, end + 4);
    if (!parsed) {
      sendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return finish(false);
    }
    // A request body is read and thrown away.
    std::string cl = req.header("Content-Length");
    if (!cl.empty()) {
      size_t need = std::strtoull(cl.c_str(), nullptr, 10);
      while (buf.size() < need) {
        if (!readMore()) return finish(false);
      }
      buf.erase(0, need);
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the answer goes out, so a client that has its response also finds its
      // request in requests().
      requests_.push_back(req);
    }
    cv_.notify_all();

    Response r = pick(req);
    // A dropped request has been recorded but gets no bytes at all.
    if (r.drop) return finish(r.reset);
    if (r.delayMs > 0 && !pause(r.delayMs)) return finish(true);
    Wire w = build(r, req);
    if (!sendAll(w.head)) return finish(true);

    // With a 100-byte body, cutAfterBytes 60 and stallAfterBytes 20, limit is 60: 20 bytes go out,
    // then the stall, then 40 more, and the connection ends. A stall point past limit has no
    // effect. The head is not counted.
    size_t limit = std::min(r.cutAfterBytes, w.body.size());
    size_t pos = 0;
    if (r.stallAfterBytes <= limit) {
      if (!sendAll(std::string_view(w.body).substr(0, r.stallAfterBytes))) return finish(true);
      if (!pause(r.stallMs)) return finish(true);
      pos = r.stallAfterBytes;
    }
    if (!sendAll(std::string_view(w.body).substr(pos, limit - pos))) return finish(true);
    // The body was cut short, so the connection cannot carry another response.
    if (limit < w.body.size()) return finish(r.reset);
    if (w.closeAfter) return finish(false);
  }
}
