/*
 * Runs one of four web servers over HTTPS out of a temporary directory. The constructor calls
 * start(), which lays out the directory and gives ServerProcess a callback that writes the chosen
 * server's configuration for the port picked. The four configuration writers share one set of
 * paths, so logs(), putFile() and the command line work alike for each server. A failed start is
 * kept in error_ and reported to the current test.
 */
#include "support/web_server.h"

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/nginx.h"

namespace {

bool runningAsRoot() { return geteuid() == 0; }

// Where each server keeps what it writes, inside the test's directory.
struct Paths {
  // Lives only during start(); the paths needed later are copied to members there.
  std::string dir, docRoot, config, errorLog, accessLog, pidFile, scratch;
};

std::string nginxConfig(const Paths& p, uint16_t port, const WebServer::Options& o) {
  const TestCertificates& certs = testCertificates();
  std::string c;
  // The server must stay in the foreground: if it went to the background, the process started
  // would end and count as exited. The master is also the process that restart signals go to.
  c += "daemon off;\nmaster_process on;\n";
  if (o.workers > 0) c += "worker_processes " + std::to_string(o.workers) + ";\n";
  // As root, nginx would hand its workers to nobody, who cannot read the test's directories.
  if (runningAsRoot()) c += "user root;\n";
  c += "pid " + p.pidFile + ";\nerror_log " + p.errorLog + " notice;\n";
  c += "events { worker_connections 4096; }\n";
  c += "http {\n";
  c += "  types { text/html html; }\n  default_type application/octet-stream;\n";
  c += "  access_log " + p.accessLog + ";\n";
  // nginx's built-in places for these belong to the system, where an ordinary user may not write.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " + p.scratch + "/" + t + ";\n";
  }
  c += "  ssl_certificate " + certs.certFile + ";\n  ssl_certificate_key " + certs.keyFile + ";\n";
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n";
  c += "    root " + p.docRoot + ";\n";
  // Inside the server block, so location blocks can be given as they are.
  c += o.config + "\n";
  c += "  }\n}\n";
  return c;
}

std::string apacheConfig(const Paths& p, uint16_t port, const WebServer::Options& o) {
  const TestCertificates& certs = testCertificates();
  std::string c;
  // Relative paths start from here, so "modules/..." goes through the link that start() makes in
  // this directory.
  c += "ServerRoot " + p.dir + "\nServerName localhost\n";
  c += "PidFile " + p.pidFile + "\nDefaultRuntimeDir " + p.scratch + "\nMutex file:" + p.scratch + " default\n";
  c += "ErrorLog " + p.errorLog + "\nLogLevel info\n";
  // "http2" gives "LoadModule http2_module modules/mod_http2.so". These lines stay ahead of the
  // directives the modules define: SSLEngine is unknown until ssl is loaded, and the shmcb session
  // cache needs socache_shmcb.
  for (const char* m : {"mpm_event", "authz_core", "mime", "ssl", "socache_shmcb", "http2"}) {
    c += std::string("LoadModule ") + m + "_module modules/mod_" + m + ".so\n";
  }
  // Apache will not serve as root.
  if (runningAsRoot()) c += "User nobody\nGroup nogroup\n";
  if (o.workers > 0) c += "StartServers " + std::to_string(o.workers) + "\n";
  c += "Listen 127.0.0.1:" + std::to_string(port) + " https\n";
  c += "Protocols h2 http/1.1\n";
  c += "SSLEngine on\nSSLCertificateFile " + certs.certFile + "\nSSLCertificateKeyFile " + certs.keyFile + "\n";
  c += "SSLSessionCache shmcb:" + p.scratch + "/ssl_scache(512000)\n";
  // With an empty types file, the only type mapping set here is the one for .html.
  c += "TypesConfig /dev/null\nAddType text/html .html\n";
  c += "CustomLog " + p.accessLog + " \"%h %r %>s %b\"\n";
  c += "DocumentRoot " + p.docRoot + "\n<Directory " + p.docRoot + ">\n  Require all granted\n</Directory>\n";
  c += o.config + "\n";
  return c;
}

std::string lighttpdConfig(const Paths& p, uint16_t port, const WebServer::Options& o) {
  const TestCertificates& certs = testCertificates();
  std::string c;
  c += "server.modules = (\"mod_openssl\", \"mod_accesslog\")\n";
  c += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n";
  c += "server.document-root = \"" + p.docRoot + "\"\n";
  c += "server.pid-file = \"" + p.pidFile + "\"\nserver.errorlog = \"" + p.errorLog + "\"\n";
  c += "accesslog.filename = \"" + p.accessLog + "\"\n";
  c += "server.upload-dirs = (\"" + p.scratch + "\")\n";
  // At 0 the directive is left out rather than written as 0, as in the other writers, so the
  // server's own default holds.
  if (o.workers > 0) c += "server.max-worker = " + std::to_string(o.workers) + "\n";
  c += "ssl.engine = \"enable\"\nssl.pemfile = \"" + certs.certFile + "\"\nssl.privkey = \"" + certs.keyFile + "\"\n";
  c += "mimetype.assign = (\".html\" => \"text/html\")\n";
  c += o.config + "\n";
  return c;
}

// The output is YAML, so the leading spaces carry the structure: certificate-file belongs to ssl,
// which belongs to listen.
std::string h2oConfig(const Paths& p, uint16_t port, const WebServer::Options& o) {
  const TestCertificates& certs = testCertificates();
  std::string c;
  // As root, h2o would hand itself to nobody, who cannot read the test's directories.
  if (runningAsRoot()) c += "user: root\n";
  c += "pid-file: " + p.pidFile + "\nerror-log: " + p.errorLog + "\naccess-log: " + p.accessLog + "\n";
  c += "temp-buffer-path: " + p.scratch + "\n";
  if (o.workers > 0) c += "num-threads: " + std::to_string(o.workers) + "\n";
  c += "listen:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n";
  c += "  ssl:\n    certificate-file: " + certs.certFile + "\n    key-file: " + certs.keyFile + "\n";
  // No OCSP stapling: the test CA has no responder, and h2o would keep a helper trying.
  c += "    ocsp-update-interval: 0\n";
  c += "file.mime.addtypes:\n  text/html: .html\n";
  // Stands between two top-level keys, so its own keys must start in the first column, and a hosts
  // key in it would clash with the one below.
  c += o.config + "\n";
  c += "hosts:\n  default:\n    paths:\n      /:\n        file.dir: " + p.docRoot + "\n";
  return c;
}

// The program and its arguments, in the foreground.
std::vector<std::string> commandLine(ServerKind kind, const Paths& p) {
  switch (kind) {
    case ServerKind::nginx:
      // -e covers what nginx logs before it has read the configuration; otherwise it would first
      // try its built-in log path.
      return {"/usr/sbin/nginx", "-p", p.dir + "/", "-c", p.config, "-e", p.errorLog};
    case ServerKind::apache:
      return {"/usr/sbin/apache2", "-f", p.config, "-DFOREGROUND"};
    case ServerKind::lighttpd:
      return {"/usr/sbin/lighttpd", "-D", "-f", p.config};
    case ServerKind::h2o:
      // Its master mode, the only one in which it restarts gracefully.
      return {"/usr/bin/h2o", "-m", "master", "-c", p.config};
  }
  // Reached only with a value outside the enum, as every enumerator returns above.
  return {};
}

// The signal that has the server restart gracefully (h2o's master passes it on as it should).
int restartSignal(ServerKind kind) {
  switch (kind) {
    case ServerKind::nginx:
    case ServerKind::h2o:
      return SIGHUP;
    case ServerKind::apache:
    case ServerKind::lighttpd:
      return SIGUSR1;
  }
  return 0;
}

}  // namespace

std::string_view serverName(ServerKind kind) {
  switch (kind) {
    case ServerKind::nginx:
      return "nginx";
    case ServerKind::apache:
      return "apache";
    case ServerKind::lighttpd:
      return "lighttpd";
    case ServerKind::h2o:
      return "h2o";
  }
  return "?";
}

WebServer::WebServer(Options options) : options_(std::move(options)) {
  error_ = start();
  if (!error_.empty()) {
    // stop() does nothing when no process is running, so this suits a failure at any step of
    // start(), and ok() is false afterwards.
    process_.stop();
    ADD_FAILURE() << serverName(options_.kind) << ": " << error_;
  }
}

WebServer::~WebServer() {
  // The server goes first: while it runs it can still write logs and scratch files into the
  // directory being removed.
  process_.stop();
  dir_.reset();
}

// Certificates are checked before anything is created, since every configuration names their
// files. The directories and Apache's module link must exist before the process starts.
std::string WebServer::start() {
  const TestCertificates& certs = testCertificates();
  if (!certs.error.empty()) return "test certificates: " + certs.error;
  dir_ = std::make_unique<TempDir>();
  Paths p;
  p.dir = dir_->path();
  p.docRoot = p.dir + "/www";
  p.config = p.dir + "/server.conf";
  p.errorLog = p.dir + "/error.log";
  p.accessLog = p.dir + "/access.log";
  p.pidFile = p.dir + "/server.pid";
  p.scratch = p.dir + "/tmp";
  docRoot_ = p.docRoot;
  errorLog_ = p.errorLog;
  outputLog_ = p.dir + "/output.log";
  std::error_code ec;
  std::filesystem::create_directories(p.docRoot, ec);
  std::filesystem::create_directories(p.scratch, ec);
  if (ec) return "cannot make " + p.scratch + ": " + ec.message();
  if (options_.kind == ServerKind::apache) {
    std::filesystem::create_directory_symlink("/usr/lib/apache2/modules", p.dir + "/modules", ec);
    if (ec) return "cannot link " + p.dir + "/modules: " + ec.message();
    // Its workers may be nobody: they read the site and share the scratch files.
    if (runningAsRoot()) {
      // All three need it: reaching www also takes search permission on the directory above it.
      for (const std::string& d : {p.dir, p.docRoot, p.scratch}) chmod(d.c_str(), 0755);
    }
  }

  // May run several times, once for each port tried, and rewrites the whole configuration each
  // time. It captures p by reference, which holds because startOnFreePorts() is called while
  // start() is still running. A failed write is reported by writeFile() itself, not by the
  // returned text.
  auto configure = [&](const std::vector<uint16_t>& ports) -> std::string {
    uint16_t port = ports[0];
    std::string text;
    switch (options_.kind) {
      case ServerKind::nginx:
        text = nginxConfig(p, port, options_);
        break;
      case ServerKind::apache:
        text = apacheConfig(p, port, options_);
        break;
      case ServerKind::lighttpd:
        text = lighttpdConfig(p, port, options_);
        break;
      case ServerKind::h2o:
        text = h2oConfig(p, port, options_);
        break;
    }
    writeFile(p.config, text);
    return "";
  };
  return process_.startOnFreePorts(1, false, configure, commandLine(options_.kind, p), outputLog_, {errorLog_});
}

// For "a/b.html" the directory a is made under the document root first. The server need not be
// restarted to serve the new file.
void WebServer::putFile(const std::string& relPath, const std::string& content) const {
  std::filesystem::path path = docRoot_ + "/" + relPath;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  writeFile(path, content);
  // Readable by Apache's workers whatever the umask.
  chmod(path.c_str(), 0644);
}

std::string WebServer::url(const std::string& path) const {
  // Before any ports have been picked the URL has port 0 instead of reading past an empty vector.
  return "https://127.0.0.1:" + std::to_string(process_.ports().empty() ? 0 : process_.ports()[0]) + path;
}

// Success means that the signal was sent, not that the restart is complete: old workers may still
// be finishing their requests. The port stays the same, as the configuration file is not
// rewritten.
MaybeError WebServer::restartGracefully() {
  if (!process_.sendSignal(restartSignal(options_.kind))) {
    return Error{std::string(serverName(options_.kind)) + " has ended: " + logs()};
  }
  return std::nullopt;
}

std::string WebServer::logs() const {
  std::string text;
  for (const std::string& log : {outputLog_, errorLog_}) {
    // A server that ended early may not have made its error log, and readFile() on a file that is
    // not there would fail the test.
    if (fileExists(log)) text += readFile(log);
  }
  return text;
}
