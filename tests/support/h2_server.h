// A scripted HTTP/2 server over TLS (ALPN "h2" only) on a loopback port, for what a real server
// does only by chance of timing: ending a kept connection just as a request goes out on it.
// It answers every request with 200 and a short body naming the connection and stream, and on
// each connection, after `answeredPerConnection` requests, meets the next one with `then`.
// The certificate is the test CA's one for 127.0.0.1 (see nginx.h). It listens from the
// constructor and stops in the destructor (every thread joined, every socket closed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/file.h"

class H2Server {
 public:
  enum class Then {
    goaway,              // GOAWAY naming the connection's previous stream as its last, then close
    refuse,              // RST_STREAM with REFUSED_STREAM; the connection stays
    resetAfterHeaders,   // response headers, then RST_STREAM with INTERNAL_ERROR
    resetMidBody,        // headers, part of the body, then RST_STREAM with INTERNAL_ERROR
    // The whole response, its body ending the stream, in one TLS record: headers without a
    // content-length that grow as text (repeated fields from the static table, 32 bytes each
    // as text for 1 byte sent), then a body of sentBytes.
    wholeResponseInOneRecord,
  };
  struct Script {
    int answeredPerConnection = 1;
    Then then = Then::goaway;
    // With resetMidBody: the length declared, the bytes of "h" sent, and whether the reset
    // goes out in one TLS record with the response or in a record of its own after it.
    size_t declaredBytes = 0;
    size_t sentBytes = 0;
    bool resetInResponseRecord = false;
    // With wholeResponseInOneRecord: how many header fields the response repeats.
    size_t repeatedHeaderFields = 0;
  };

  explicit H2Server(Script script);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  bool ok() const { return listenFd_.isOpen(); }
  // "https://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  int connectionCount() const { return connections_.load(); }
  int requestCount() const { return requests_.load(); }

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection& conn);

  Script script_;
  Fd listenFd_;
  uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, requests_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> conns_;  // guarded by mu_
  std::thread acceptor_;
};
