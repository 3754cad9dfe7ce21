/*
 * Runs a private nginx from a generated configuration and turns its access log back into structs.
 * start() first needs the certificates, then lays out a temporary directory and hands the process
 * starter a callback that rewrites the configuration for each set of ports tried. The log format
 * in nginxConfig() and the field indexes in accessLog() are one contract and must change together.
 * Errors travel as strings, empty for success, until the constructor turns one into a test
 * failure.
 */
#include "support/nginx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>


extern char** environ;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A file that cannot be opened reads as an empty string, so accessLog() finds no entries before
// the log exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return out.good();
}

// Runs argv[0] (searched in PATH) with stdout and stderr appended to logPath; the exit status,
// or -1 when it could not be started.
int runTool(const std::vector<std::string>& argv, const std::string& logPath) {
  // posix_spawnp wants char* but does not write to the strings. The pointers borrow from argv,
  // which outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier steps, so a failure message built from this log shows
  // them too.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: descriptor 1 must be the log before it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, and pid is not usable then.
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes on searching after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// One file serves every openssl step: the *_ext sections are chosen by name with -extensions, and
// [ca] onwards is read only by "openssl ca". {DIR} is replaced before the file is written. The
// subjects come from -subj on the command line.
constexpr const char* kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = pagetrove test
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[other_host_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.invalid
[ca]
default_ca = test_ca
[test_ca]
database = {DIR}/index.txt
new_certs_dir = {DIR}
serial = {DIR}/serial
default_md = sha256
policy = any_policy
[any_policy]
commonName = supplied
)";

// Owns the directory holding the keys and certificates. The constructor reports failure through
// certs.error instead of throwing, and the paths may already be filled in by then, so error is
// what callers must test.
struct CertStore {
  TestCertificates certs;
  std::string dir;

  CertStore() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it needs this
    // writable copy.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pagetrove-ca-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      certs.error = "mkdtemp " + tmpl + ": " + strerror(errno);
      return;
    }
    // Set only once the directory exists; the destructor takes an empty dir to mean there is
    // nothing to remove.
    dir = tmpl;
    std::string cnf = dir + "/openssl.cnf", log = dir + "/openssl.log";
    certs.caFile = dir + "/ca.pem";
    certs.certFile = dir + "/server.pem";
    certs.keyFile = dir + "/server.key";
    certs.otherHostCertFile = dir + "/other-host.pem";
    certs.expiredCertFile = dir + "/expired.pem";
    std::string config = kOpensslConfig;
    replaceAll(config, "{DIR}", dir);
    // openssl ca keeps its records here; it is the only tool that sets dates in the past.
    if (!spit(cnf, config) || !spit(dir + "/index.txt", "") || !spit(dir + "/serial", "10\n")) {
      certs.error = "cannot write " + cnf;
      return;
    }
    // The order matters: the CA comes first, then the server key and its request, then three
    // certificates signed from that one request. Sharing the request is what lets nginxConfig()
    // swap certificates and keep the same key. The serials differ too: 2 and 3 are given here, and
    // the expired one takes its own from the serial file.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out", certs.caFile, "-days", "3650",
         "-subj", "/CN=pagetrove test CA"},
        {"openssl", "req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", certs.keyFile, "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", certs.caFile, "-CAkey", dir + "/ca.key",
         "-set_serial", "2", "-days", "3650", "-extfile", cnf, "-extensions", "server_ext", "-out", certs.certFile},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", certs.caFile, "-CAkey", dir + "/ca.key",
         "-set_serial", "3", "-days", "3650", "-extfile", cnf, "-extensions", "other_host_ext", "-out",
         certs.otherHostCertFile},
        {"openssl", "ca", "-batch", "-config", cnf, "-cert", certs.caFile, "-keyfile", dir + "/ca.key", "-in",
         dir + "/server.csr", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-extensions",
         "server_ext", "-notext", "-out", certs.expiredCertFile},
    };
    // Stops at the first failure, because later steps read the files that earlier ones wrote.
    for (const auto& step : steps) {
      int rc = runTool(step, log);
      if (rc != 0) {
        certs.error = rc < 0 ? "cannot run openssl (is it installed?)"
                             : "openssl " + step[1] + " failed: " + slurp(log);
        return;
      }
    }
  }
  ~CertStore() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Decodes one logged field. In a\x22b the backslash is at 1 and 1 + 3 < 6, so "22" is read as hex
// 34, a double quote; i moves to 4 and the loop's step takes it to b. A sequence that is cut short
// or not hex is copied as it stands.
std::string unescape(std::string_view s) {
  if (s == "-") return {};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Gives one more field than there are tabs, keeping empty ones: "a\t\tb" yields "a", "" and "b".
// The views point into the caller's line and are valid only as long as it is.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// ports must hold three entries in the order http, h2, http/1.1 over TLS, the same order in which
// start() stores them.
std::string nginxConfig(const std::string& dir, const std::string& docRoot, const std::vector<uint16_t>& ports, bool ipv6,
                        const Nginx::Options& o) {
  const TestCertificates& certs = testCertificates();
  std::string extra = o.extraServerConfig;
  replaceAll(extra, "{HTTP_PORT}", std::to_string(ports[0]));
  replaceAll(extra, "{H2_PORT}", std::to_string(ports[1]));
  replaceAll(extra, "{H1S_PORT}", std::to_string(ports[2]));

  std::string c;
  // In the foreground nginx stays the process that was forked. As a daemon its first process would
  // exit, and waitUntilAccepting() would report that as a failed start.
  c += "daemon off;\n";
  c += o.workers > 0 ? "master_process on;\nworker_processes " + std::to_string(o.workers) + ";\n"
                     : std::string("master_process off;\n");
  // As root, nginx would hand the workers to "nobody", which cannot read the test's directories.
  if (geteuid() == 0) c += "user root;\n";
  c += "pid " + dir + "/nginx.pid;\n";
  c += "error_log " + dir + "/error.log info;\n";
  c += "events { worker_connections 4096; }\n";
  c += "http {\n";
  c += "  types { text/html html htm; text/plain txt; text/css css; application/javascript js;\n";
  c += "          application/json json; image/png png; application/zip zip; }\n";
  c += "  default_type application/octet-stream;\n";
  // Tab separated; nginx writes "-" for an empty value and \xHH for quotes, backslashes and
  // bytes outside printable ASCII.
  c += "  log_format trove '$connection\t$connection_requests\t$request\t$server_protocol\t$status\t"
       "$body_bytes_sent\t$http_host\t$http_user_agent\t$http_accept_encoding\t$http_referer\t"
       "$http_authorization\t$http_accept\t$http_cookie\t$server_port\t$ssl_protocol\t$ssl_server_name';\n";
  c += "  access_log " + dir + "/access.log trove;\n";
  // The same names as in start(), which creates these directories before nginx runs.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " + dir + "/tmp/" + t + ";\n";
  }
  c += "  keepalive_timeout 65;\n";
  c += "  gzip on;\n  gzip_types text/plain text/css application/json;\n";
  const std::string& certFile = o.certificate == Nginx::Options::Certificate::otherHost ? certs.otherHostCertFile
                                 : o.certificate == Nginx::Options::Certificate::expired ? certs.expiredCertFile
                                                                                         : certs.certFile;
  c += "  ssl_certificate " + certFile + ";\n  ssl_certificate_key " + certs.keyFile + ";\n";
  c += "  ssl_protocols TLSv1.2 TLSv1.3;\n";
  // Shares the http block with the settings above, so a directive nginx accepts once per block,
  // such as keepalive_timeout, cannot be given again here.
  c += o.extraHttpConfig + "\n";
  c += "  server {\n";
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    // ipv6 already reflects whether the host has ::1; listening on a missing address would make
    // nginx fail at start.
    if (std::string(host) == "[::1]" && !ipv6) continue;
    c += std::string("    listen ") + host + ":" + std::to_string(ports[0]) + ";\n";
    c += std::string("    listen ") + host + ":" + std::to_string(ports[1]) + " ssl http2;\n";
    c += std::string("    listen ") + host + ":" + std::to_string(ports[2]) + " ssl;\n";
  }
  c += "    server_name localhost;\n";
  c += "    root " + docRoot + ";\n";
  c += extra + "\n";
  c += "  }\n}\n";
  return c;
}

}  // namespace

const TestCertificates& testCertificates() {
  // Built on the first call, with other threads waiting for it. A failure is kept as well: later
  // calls return the same error without another try.
  static const CertStore store;
  return store.certs;
}

Nginx::Nginx() : Nginx(Options{}) {}

Nginx::Nginx(Options options) {
  // stop() deletes the logs, but error_ already holds their text. ADD_FAILURE does not end the
  // test, so the test has to check ok() before it uses the server.
  error_ = start(options);
  if (!error_.empty()) {
    stop();
    ADD_FAILURE() << "nginx: " << error_;
  }
}

Nginx::~Nginx() { stop(); }

std::string Nginx::start(const Options& options) {
  const TestCertificates& certs = testCertificates();
  if (!certs.error.empty()) return "test certificates: " + certs.error;

  dir_ = std::make_unique<TempDir>();
  const std::string& dir = dir_->path();
  docRoot_ = dir + "/www";
  accessLog_ = dir + "/access.log";
  errorLog_ = dir + "/error.log";
  std::error_code ec;
  std::filesystem::create_directories(docRoot_, ec);
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    std::filesystem::create_directories(dir + "/tmp/" + t, ec);
  }
  // Settled before the ports are picked, because both the picking and the listen lines depend on
  // it.
  ipv6_ = options.ipv6 && loopbackHasIpv6();

  std::string conf = dir + "/nginx.conf";
  // Called once per attempt with fresh ports, so the stored ports and the file on disk match the
  // attempt that succeeds.
  auto configure = [&](const std::vector<uint16_t>& ports) -> std::string {
    httpPort_ = ports[0];
    h2Port_ = ports[1];
    h1sPort_ = ports[2];
    return spit(conf, nginxConfig(dir, docRoot_, ports, ipv6_, options)) ? "" : "cannot write " + conf;
  };
  // -e directs errors to the test's log even before the configuration is read. That log is also
  // passed for scanning, since "Address already in use" in it is what triggers another attempt
  // with new ports.
  return process_.startOnFreePorts(3, ipv6_, configure, {kNginx, "-p", dir + "/", "-c", conf, "-e", errorLog_},
                                   dir + "/stderr.log", {errorLog_});
}

// The process goes first, as it writes into the directory. A second call, as from the destructor
// after a failed start, finds nothing left to do.
void Nginx::stop() {
  process_.stop();
  dir_.reset();
}

void Nginx::putFile(const std::string& relPath, const std::string& content) const {
  std::string path = docRoot_ + "/" + relPath;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  writeFile(path, content);
}

std::string Nginx::httpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}
std::string Nginx::h2Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(h2Port_) + path;
}
std::string Nginx::h1sUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(h1sPort_) + path;
}

// Reads and parses the whole file afresh on each call, so the result covers every request since
// the start.
std::vector<AccessLogEntry> Nginx::accessLog() const {
  std::vector<AccessLogEntry> entries;
  std::istringstream in(slurp(accessLog_));
  std::string line;
  while (std::getline(in, line)) {
    auto f = splitTabs(line);
    // The format has 16 fields; a line still being written can have fewer and is left for a later
    // read.
    if (f.size() < 16) continue;
    AccessLogEntry e;
    // The views are not null-terminated, hence the copies for atol and atoi, which give 0 for text
    // that is no number.
    e.connection = std::atol(std::string(f[0]).c_str());
    e.connectionRequests = std::atol(std::string(f[1]).c_str());
    e.request = unescape(f[2]);
    e.protocol = unescape(f[3]);
    e.status = std::atoi(std::string(f[4]).c_str());
    e.bodyBytesSent = std::atol(std::string(f[5]).c_str());
    e.host = unescape(f[6]);
    e.userAgent = unescape(f[7]);
    e.acceptEncoding = unescape(f[8]);
    e.referer = unescape(f[9]);
    e.authorization = unescape(f[10]);
    e.accept = unescape(f[11]);
    e.cookie = unescape(f[12]);
    e.serverPort = std::atoi(std::string(f[13]).c_str());
    e.sslProtocol = unescape(f[14]);
    e.sslServerName = unescape(f[15]);
    entries.push_back(std::move(e));
  }
  return entries;
}

bool Nginx::waitForAccessLog(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so even a zero timeout reads the log once. The count includes
    // requests made before the wait began.
    if (accessLog().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
