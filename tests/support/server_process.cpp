#include "support/server_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <random>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/error.h"
#include "common/file.h"

namespace {

// Where picked ports start; they end below the kernel's own range.
constexpr uint16_t kPickedPortsFrom = 10000;

// Fills ss with the loopback address of family and port; returns its length.
socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage& ss) {
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

// Binds a loopback socket of family to port (0: any); the socket, or a closed Fd.
Fd bindLoopback(int family, uint16_t port, uint16_t* bound) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.isOpen()) return fd;
  if (family == AF_INET6) {
    int one = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  sockaddr_storage ss{};
  socklen_t len = loopbackAddress(family, port, ss);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (bound) {
    *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ServerProcess::startOnFreePorts(size_t portCount, bool withV6, const Configure& configure,
                                            const std::vector<std::string>& argv, const std::string& outputLog,
                                            const std::vector<std::string>& logs) {
  std::string lastError;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ports_ = pickFreePorts(portCount, withV6);
    if (ports_.empty()) return "no free loopback ports";
    if (auto err = configure(ports_); !err.empty()) return err;
    for (const auto& log : logs) std::ofstream(log, std::ios::trunc);
    std::ofstream(outputLog, std::ios::trunc);
    if (auto err = start(argv, outputLog); !err.empty()) return err;
    Readiness readiness = waitUntilAccepting(ports_, withV6, std::chrono::seconds(15));
    if (readiness == Readiness::accepting) {
      // A port this server could not bind may still answer, from another test's server that
      // took it first, while this one retries; the server has said so by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string output = slurp(outputLog);
      for (const auto& log : logs) output += slurp(log);
      if (output.find("Address already in use") == std::string::npos) return {};
      lastError = "a port was taken: " + output;
      stop();
      continue;
    }
    std::string output = slurp(outputLog);
    for (const auto& log : logs) output += slurp(log);
    if (readiness == Readiness::timedOut) {
      stop();
      return "did not accept connections within 15 s: " + output;
    }
    lastError = "exited at start: " + output;
    if (output.find("Address already in use") == std::string::npos) return lastError;
  }
  return lastError;
}

std::string ServerProcess::start(const std::vector<std::string>& argv, const std::string& logPath) {
  if (argv.empty()) return "no program to start";
  if (access(argv[0].c_str(), X_OK) != 0) return argv[0] + " is missing: run scripts/install-deps.sh";
  std::vector<std::string> argStrings = argv;
  std::vector<char*> args;
  for (auto& a : argStrings) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return sysError("fork", argv[0], errno).text;
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // Set from both sides: whichever runs first, the group exists before anyone signals it.
  setpgid(pid, pid);
  pid_ = pid;
  return {};
}

ServerProcess::Readiness ServerProcess::waitUntilAccepting(const std::vector<uint16_t>& ports, bool withV6,
                                                           std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // Workers it may have forked before it ended.
      killpg(pid_, SIGKILL);
      pid_ = -1;
    }
    if (pid_ <= 0) return Readiness::exited;
    bool ready = true;
    for (uint16_t p : ports) ready = ready && canConnect(AF_INET, p) && (!withV6 || canConnect(AF_INET6, p));
    if (ready) return Readiness::accepting;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Readiness::timedOut;
}

bool ServerProcess::sendSignal(int signo) {
  int status;
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
    killpg(pid_, SIGKILL);
    pid_ = -1;
  }
  return pid_ > 0 && kill(pid_, signo) == 0;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  bool reaped = false;
  for (int i = 0; i < 250 && !reaped; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!reaped) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Workers and helpers a master left behind.
  killpg(pid_, SIGKILL);
  pid_ = -1;
}

bool loopbackHasIpv6() {
  uint16_t probe = 0;
  return bindLoopback(AF_INET6, 0, &probe).isOpen();
}

std::vector<uint16_t> pickFreePorts(size_t count, bool withV6) {
  // Below the kernel's range for ports it hands out itself (to bind(0) and to clients): the
  // scripted servers of tests running beside this one bind port 0, and every client takes its
  // local port from that range, so neither can take a port picked here before the server binds
  // it, nor be reached by a probe of this one's.
  uint16_t low = 0, high = 0;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (range >> first && first > kPickedPortsFrom + 1000) {
      low = kPickedPortsFrom;
      high = static_cast<uint16_t>(first - 1);
    }
  }
  std::minstd_rand pick(static_cast<unsigned>(getpid()) * 7919u +
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<uint16_t> ports;
  std::vector<Fd> held;  // kept bound until all are picked, so that no port comes twice
  while (ports.size() < count) {
    bool found = false;
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
      uint16_t port = low == 0 ? 0 : static_cast<uint16_t>(low + pick() % (high - low + 1));
      Fd v4 = bindLoopback(AF_INET, port, &port);
      if (!v4.isOpen()) {
        if (low == 0) return {};
        continue;
      }
      if (withV6) {
        Fd v6 = bindLoopback(AF_INET6, port, nullptr);
        if (!v6.isOpen()) continue;
        held.push_back(std::move(v6));
      }
      held.push_back(std::move(v4));
      ports.push_back(port);
      found = true;
    }
    if (!found) return {};
  }
  return ports;
}

bool canConnect(int family, uint16_t port) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.isOpen()) return false;
  sockaddr_storage ss{};
  socklen_t len = loopbackAddress(family, port, ss);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}
