// A real nginx (/usr/sbin/nginx) run as a child process for one test, with its own
// configuration, logs and document root in a temporary directory, listening on free loopback
// ports: plain http, https with h2 and http/1.1, and https with http/1.1 only. The server
// certificate is signed by a test CA made once per process with the openssl tool.
// Construct, use and destroy it on one thread (the child is tied to the creating thread's life).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

// The test CA and a server certificate for localhost, 127.0.0.1 and ::1, made on first use and
// removed at process exit. error is non-empty when the openssl tool failed.
struct TestCertificates {
  std::string caFile;    // PEM, for SSL_CERT_FILE or CURLOPT_CAINFO
  std::string certFile;  // server certificate, PEM
  std::string keyFile;   // its private key, PEM (the two certificates below share it)
  std::string otherHostCertFile;  // signed by the CA, names only elsewhere.invalid
  std::string expiredCertFile;    // signed by the CA for the loopback names, expired in 2020
  std::string error;
};
const TestCertificates& testCertificates();

// One line of the access log. Fields nginx logs as "-" (absent) are empty; \xHH escapes are decoded.
struct AccessLogEntry {
  long connection = 0;          // nginx's connection serial number: equal means one connection
  long connectionRequests = 0;  // 1 for the first request on that connection
  std::string request;          // request line, e.g. "GET /a?b HTTP/1.1"
  std::string protocol;         // "HTTP/1.1", "HTTP/2.0"
  int status = 0;
  long bodyBytesSent = 0;
  std::string host, userAgent, acceptEncoding, referer, authorization, accept, cookie;
  int serverPort = 0;
  std::string sslProtocol;  // "TLSv1.2", "TLSv1.3" or empty for plain http
  std::string sslServerName;  // SNI sent by the client
};

class Nginx {
 public:
  struct Options {
    // Appended inside the server block. "{HTTP_PORT}", "{H2_PORT}" and "{H1S_PORT}" are
    // replaced with the ports, e.g. "location = /go { return 301 http://127.0.0.1:{HTTP_PORT}/; }".
    std::string extraServerConfig;
    // Also appended at http level, e.g. "keepalive_requests 10;".
    std::string extraHttpConfig;
    // 0: one process (master_process off); otherwise a master with this many workers.
    int workers = 0;
    bool ipv6 = true;  // also listen on [::1] with the same ports when the host has ::1
    enum class Certificate { valid, otherHost, expired };
    Certificate certificate = Certificate::valid;  // what both TLS ports present
  };

  // Starts nginx and waits until every port accepts connections; on failure the current test
  // fails with the reason and ok() is false.
  Nginx();
  explicit Nginx(Options options);
  ~Nginx();  // stops nginx and any worker it left behind, then removes the directory
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return process_.running(); }
  const std::string& error() const { return error_; }

  // Files placed here are served at "/" + their relative path.
  const std::string& docRoot() const { return docRoot_; }
  // Writes docRoot()/relPath, making parent directories.
  void putFile(const std::string& relPath, const std::string& content) const;

  uint16_t httpPort() const { return httpPort_; }
  uint16_t h2Port() const { return h2Port_; }    // TLS, ALPN h2 and http/1.1
  uint16_t h1sPort() const { return h1sPort_; }  // TLS, http/1.1 only
  bool hasIpv6() const { return ipv6_; }
  // "http://127.0.0.1:PORT" + path, and the https forms on 127.0.0.1 (the certificate names it).
  std::string httpUrl(const std::string& path) const;
  std::string h2Url(const std::string& path) const;
  std::string h1sUrl(const std::string& path) const;
  const std::string& caFile() const { return testCertificates().caFile; }

  const std::string& accessLogPath() const { return accessLog_; }
  const std::string& errorLogPath() const { return errorLog_; }
  // The access log so far; nginx writes a line once it has finished a request.
  std::vector<AccessLogEntry> accessLog() const;
  // Waits until the access log holds at least n lines; false on timeout.
  bool waitForAccessLog(size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::string start(const Options& options);  // "" on success, else the reason
  void stop();

  std::unique_ptr<TempDir> dir_;
  std::string docRoot_, accessLog_, errorLog_, error_;
  uint16_t httpPort_ = 0, h2Port_ = 0, h1sPort_ = 0;
  bool ipv6_ = false;
  ServerProcess process_;
};
