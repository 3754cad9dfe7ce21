// One of the web servers users run (nginx, Apache, lighttpd, h2o: the system's packages) run as
// a child process for one test, serving a directory of its own over HTTPS, ALPN "h2" and
// "http/1.1", on a free port of 127.0.0.1 with the test CA's certificate (nginx.h). Its
// configuration, logs, pid file and scratch files are all in its temporary directory. It
// serves as the current user; as root, Apache, which refuses to serve as root, hands its
// workers to nobody, and the directory is then made readable to all.
// Construct, use and destroy it on one thread (the child is tied to the creating thread's life).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

enum class ServerKind { nginx, apache, lighttpd, h2o };
// "nginx", "apache", "lighttpd", "h2o".
std::string_view serverName(ServerKind kind);

class WebServer {
 public:
  struct Options {
    ServerKind kind = ServerKind::nginx;
    // The server's own directives, in its own syntax, added where the site is set up: in
    // nginx's server block; in Apache's main configuration (modules load from "modules/"); in
    // lighttpd's; at the top level of h2o's YAML.
    std::string config;
    // Worker processes (nginx, lighttpd; the ones Apache starts with) or threads (h2o); 0: the
    // server's own default.
    int workers = 0;
  };

  // Starts the server and waits until its port accepts connections; on failure the current
  // test fails with the reason and the server's logs, and ok() is false.
  explicit WebServer(Options options);
  ~WebServer();  // stops the server and every process it started, then removes the directory
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  bool ok() const { return process_.running(); }
  const std::string& error() const { return error_; }

  // Files placed here are served at "/" + their relative path.
  const std::string& docRoot() const { return docRoot_; }
  // Writes docRoot()/relPath, making parent directories.
  void putFile(const std::string& relPath, const std::string& content) const;
  // "https://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;

  // Has the server restart gracefully: it reads its configuration again and ends each of its
  // connections once the requests under way on it are answered. Error for a server that has
  // ended.
  MaybeError restartGracefully();
  // The server's output and its error log so far, for a failure message.
  std::string logs() const;

 private:
  std::string start();  // "" on success, else the reason

  Options options_;
  std::unique_ptr<TempDir> dir_;
  std::string docRoot_, errorLog_, outputLog_, error_;
  ServerProcess process_;
};
