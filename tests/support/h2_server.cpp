/*
 * A small scripted HTTP/2 server over TLS on loopback, which builds and parses its frames by hand
 * so that a test controls exactly where a response breaks off. One thread accepts connections and
 * each connection is served on a thread of its own. A connection answers its first
 * answeredPerConnection requests normally, then treats later ones as script_.then says. The mutex
 * guards the connection list, and the destructor relies on shutting sockets down to get every
 * thread out of its blocking call.
 */
#include "support/h2_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "support/nginx.h"

// Held by pointer in the list, so the address handed to the serving thread stays valid. The socket
// belongs here and not to the thread, which lets the destructor shut it down even after serve has
// returned.
struct H2Server::Connection {
  Fd fd;
  int id = 0;
  std::thread thread;
};

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Leaves out the terminating NUL, which is not part of the 24 bytes a client sends.
constexpr size_t kPrefaceSize = sizeof kPreface - 1;
constexpr size_t kMaxFrameSize = 16384;  // the client's default SETTINGS_MAX_FRAME_SIZE

enum FrameType : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7 };
// kEndStream and kAck share the value 1: the frame type decides which is meant, ACK on SETTINGS
// and PING, END_STREAM on HEADERS and DATA.
enum Flags : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum ErrorCode : uint32_t { kNoError = 0, kInternalError = 2, kRefusedStream = 7 };

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Builds the 9-byte header (24-bit length, type, flags, 31-bit stream number, all big-endian) and
// appends the payload. An empty SETTINGS frame is thus 00 00 00 04 00 00 00 00 00.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  size_t n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffff);
  out += payload;
  return out;
}

std::string errorFrame(uint8_t type, uint32_t stream, uint32_t lastStream, uint32_t code) {
  std::string payload;
  // GOAWAY concerns the whole connection, so it travels on stream 0 and names the last stream
  // processed before the code. RST_STREAM carries the code alone, on the stream it ends.
  if (type == kGoaway) put32(payload, lastStream);
  put32(payload, code);
  return frame(type, 0, type == kGoaway ? 0 : stream, payload);
}

// ":status: 200" from the static table, and content-length as a literal with an indexed name.
std::string responseHeaders(size_t contentLength) {
  std::string length = std::to_string(contentLength);
  // 0x88 is static entry 8. 0x0f 0x0d is a literal that is not added to the table, its name index
  // being 15 + 13 = 28, content-length. The value follows as a length byte and its digits: 100
  // becomes 03 "100".
  std::string block = "\x88\x0f\x0d";
  block += static_cast<char>(length.size());
  block += length;
  return block;
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
  // The client's offer is a row of length-prefixed names, for example 02 "h2" 08 "http/1.1", so
  // each step skips the length byte and the name. The bound on i + 3 keeps the comparison inside
  // the list.
  for (unsigned i = 0; i < inLen; i += 1 + in[i]) {
    if (in[i] == 2 && i + 3 <= inLen && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outLen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // Without h2 in the offer the handshake fails, so a client cannot quietly fall back to HTTP/1.1.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Empty data counts as sent: serve passes an empty reply for frames that need no answer, and a
// false result would end the connection.
bool sendAll(SSL* ssl, std::string_view data) {
  return data.empty() || SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

}  // namespace

H2Server::H2Server(Script script) : script_(script) {
  // SSL_write to a client that has already closed would raise SIGPIPE and end the whole test
  // binary; the failed write is what the server's script expects to see instead.
  std::signal(SIGPIPE, SIG_IGN);
  const TestCertificates& certs = testCertificates();
  if (!certs.error.empty()) {
    ADD_FAILURE() << "h2 server: " << certs.error;
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before the checks, so the destructor frees the context on the failure paths too;
  // SSL_CTX_free accepts null.
  ctx_ = ctx;
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "h2 server: cannot load the test certificate";
    return;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);

  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the system picks a free one and getsockname reads it back into addr.
  if (!fd.isOpen() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd.get(), 64) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "h2 server: listen on loopback: " << strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The socket and port have to be in place before the thread starts, because acceptLoop reads
  // listenFd_ at once.
  listenFd_ = std::move(fd);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

H2Server::~H2Server() {
  stop_ = true;
  // Wakes the blocked accept and every blocked read.
  if (listenFd_.isOpen()) shutdown(listenFd_.get(), SHUT_RDWR);
  // The acceptor is joined first, so no connection can be added after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) shutdown(c->fd.get(), SHUT_RDWR);
    conns.swap(conns_);
  }
  // Joined outside the lock, and before the context is freed, since the serving threads use it.
  for (auto& c : conns) c->thread.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string H2Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void H2Server::acceptLoop() {
  while (!stop_) {
    int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up before being accepted is no reason to stop; other
      // errors, including the one caused by the destructor's shutdown, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // stop_ may have been set while accept was returning, in which case the new socket is dropped
    // instead of getting a thread.
    if (stop_) {
      close(fd);
      return;
    }
    auto& conn = conns_.emplace_back(std::make_unique<Connection>());
    conn->fd = Fd(fd);
    conn->id = ++connections_;
    conn->thread = std::thread([this, c = conn.get()] { serve(*c); });
  }
}

void H2Server::serve(Connection& conn) {
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
  std::string in;
  char buf[16384];
  // Reads until in holds at least need bytes. A read may bring more than that, and the surplus
  // stays in the buffer for the next frame. False means the client closed, the read failed or the
  // destructor shut the socket down.
  auto fill = [&](size_t need) {
    while (in.size() < need) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  if (!fill(kPrefaceSize) || in.compare(0, kPrefaceSize, kPreface) != 0) return;
  in.erase(0, kPrefaceSize);
  if (!sendAll(ssl.get(), frame(kSettings, 0, 0, ""))) return;

  int answered = 0;
  uint32_t lastStream = 0;
  for (;;) {
    if (!fill(9)) return;
    const auto* h = reinterpret_cast<const unsigned char*>(in.data());
    size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    uint8_t type = h[3], flags = h[4];
    // The top bit of the stream number is reserved and masked off. All header fields are copied
    // out before the next fill, which may reallocate in and leave h dangling.
    uint32_t stream = ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) & 0x7fffffff;
    if (!fill(9 + length)) return;
    std::string payload = in.substr(9, length);
    in.erase(0, 9 + length);

    // Stays empty for frames that need no answer, such as a SETTINGS acknowledgement or
    // WINDOW_UPDATE, which are thereby skipped.
    std::string reply;
    if (type == kSettings && !(flags & kAck)) {
      reply = frame(kSettings, kAck, 0, "");
    } else if (type == kPing && !(flags & kAck)) {
      reply = frame(kPing, kAck, 0, payload);
    } else if (type == kGoaway) {
      return;
    } else if (type == kHeaders) {
      ++requests_;
      if (answered < script_.answeredPerConnection) {
        ++answered;
        lastStream = stream;
        // The body tells the test which connection and stream served it: the first request on the
        // first connection, on stream 1, gets "c1s1".
        std::string body = std::string("c").append(std::to_string(conn.id)).append("s").append(std::to_string(stream)) + "\n";
        reply = frame(kHeaders, kEndHeaders, stream, responseHeaders(body.size())) +
                frame(kData, kEndStream, stream, body);
      } else if (script_.then == Then::refuse) {
        reply = errorFrame(kRstStream, stream, 0, kRefusedStream);
      } else if (script_.then == Then::resetAfterHeaders) {
        // Promises 100 bytes and resets the stream before sending any of them.
        reply = frame(kHeaders, kEndHeaders, stream, responseHeaders(100)) +
                errorFrame(kRstStream, stream, 0, kInternalError);
      } else if (script_.then == Then::wholeResponseInOneRecord) {
        // ":status: 200" and static table entry 16, "accept-encoding: gzip, deflate", indexed. No
        // content-length, as a server compressing on the fly sends: only the stream's end ends the body.
        std::string block(1 + script_.repeatedHeaderFields, '\x90');
        block[0] = '\x88';
        reply = frame(kHeaders, kEndHeaders, stream, block) +
                frame(kData, kEndStream, stream, std::string(script_.sentBytes, 'h'));
        if (reply.size() > kMaxFrameSize) ADD_FAILURE() << "h2 server: the response does not fit in one record";
      } else if (script_.then == Then::resetMidBody) {
        std::string response = frame(kHeaders, kEndHeaders, stream, responseHeaders(script_.declaredBytes));
        // Splits the body into frames the client accepts: 40000 bytes go out as 16384, 16384 and
        // 7232. None carries END_STREAM, so the body is still open when the reset arrives.
        for (size_t sent = 0; sent < script_.sentBytes; sent += kMaxFrameSize) {
          response += frame(kData, 0, stream, std::string(std::min(kMaxFrameSize, script_.sentBytes - sent), 'h'));
        }
        std::string reset = errorFrame(kRstStream, stream, 0, kInternalError);
        // One SSL_write is one record as long as it fits in one (16 KiB).
        if (script_.resetInResponseRecord) {
          reply = response + reset;
        } else {
          // Sent by a separate SSL_write, so the reset lands in a later record than the response.
          if (!sendAll(ssl.get(), response)) return;
          reply = reset;
        }
      } else {
        // As a server that ends an idle connection does: the stream just opened was never
        // processed. Closing gracefully lets the client read the GOAWAY before the end.
        sendAll(ssl.get(), errorFrame(kGoaway, 0, lastStream, kNoError));
        SSL_shutdown(ssl.get());
        shutdown(conn.fd.get(), SHUT_WR);
        pollfd p{conn.fd.get(), POLLIN, 0};
        // Reads and discards what the client still sends until it closes, fails or stays silent
        // for 5 seconds; the limit applies to each wait, not to the whole drain. Closing a socket
        // with unread input can reset the connection and cost the client the GOAWAY.
        while (poll(&p, 1, 5000) > 0 && read(conn.fd.get(), buf, sizeof buf) > 0) {
        }
        return;
      }
    }
    if (!sendAll(ssl.get(), reply)) return;
  }
}
