// A server program from the system (nginx, Apache, ...) run as a child process for one test:
// in a process group of its own, so that stopping it also reaches the workers it forks, killed
// when the test process dies, its standard output and error appended to a log file. And the
// free loopback ports such a server is given. Construct, use and destroy a ServerProcess on
// one thread (the child's death signal is tied to the thread that started it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv[0], an absolute path, with standard input from /dev/null and standard output
  // and error appended to logPath; "" or the reason it could not be started.
  std::string start(const std::vector<std::string>& argv, const std::string& logPath);

  // Picks portCount free loopback ports, has configure write the server's configuration for them
  // ("" or the reason it could not), starts argv with its output appended to outputLog and waits
  // up to 15 s until every port accepts connections; with other ports, up to five times, while it
  // exits at start because another process took one first. "" or the reason with the server's
  // output and the logs named in logs.
  using Configure = std::function<std::string(const std::vector<uint16_t>& ports)>;
  std::string startOnFreePorts(size_t portCount, bool withV6, const Configure& configure,
                               const std::vector<std::string>& argv, const std::string& outputLog,
                               const std::vector<std::string>& logs = {});
  // The ports of the last startOnFreePorts.
  const std::vector<uint16_t>& ports() const { return ports_; }

  enum class Readiness { accepting, exited, timedOut };
  // Waits until every port accepts connections on 127.0.0.1, and on ::1 as well with withV6;
  // exited when the process ended first (it is reaped then).
  Readiness waitUntilAccepting(const std::vector<uint16_t>& ports, bool withV6, std::chrono::seconds limit);

  bool running() const { return pid_ > 0; }
  // Sends signo to the server's first process (the master of those that fork workers); false
  // when that process has ended (it is reaped then, and the server no longer running).
  bool sendSignal(int signo);
  // SIGTERM, then SIGKILL when it has not ended within 5 s, then SIGKILL to whatever is left in
  // its process group. Does nothing when it is not running.
  void stop();

 private:
  pid_t pid_ = -1;
  std::vector<uint16_t> ports_;
};

// Whether a socket can be bound to ::1 here.
bool loopbackHasIpv6();
// count distinct ports, each free on 127.0.0.1 (and on ::1 with withV6) when picked, from below
// the kernel's range of ports it hands out itself; empty when none could be found. Another
// process picking ports so may take one before the server binds it: callers retry a start whose
// server says "Address already in use".
std::vector<uint16_t> pickFreePorts(size_t count, bool withV6);
// Whether a TCP connection to port on 127.0.0.1 (AF_INET) or ::1 (AF_INET6) is accepted.
bool canConnect(int family, uint16_t port);
