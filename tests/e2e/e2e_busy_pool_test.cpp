// The fetch loop keeps driving its transfers, and sees a stop, while the worker pool is full.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_process.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using Lines = std::vector<std::string>;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Pages of a list of large pages keep the pool busy; the small list beside it, with a short
// time limit and a server that answers at once, must not lose a line to its deadline.
TEST(BusyPool, SmallPagesBesideLargeOnesDoNotTimeOut) {
  TempDir dir;
  const std::string big = randomBytes(8 << 20, 1);  // outlives the server's threads
  TestServer server;
  server.onHandler("/big", [&](const RecordedRequest&) { return Response{.body = big}; }, TestServer::Match::prefix);
  server.on("/small", Response{.body = std::string(8000, 's')}, TestServer::Match::prefix);
  std::string bigList, smallList;
  for (int i = 0; i < 48; i++) bigList += server.url("/big/" + std::to_string(i)) + "\n";
  for (int i = 0; i < 600; i++) smallList += server.url("/small/" + std::to_string(i)) + "\n";
  writeFile(dir.file("big.txt"), bigList);
  writeFile(dir.file("small.txt"), smallList);

  auto run = runProgram(dir.path(), {"-q", "-p", "2", "-r", "8", "-t", "3"});
  EXPECT_EQ(run.status, 0) << run.err;
  // A large page may itself take longer than 3 s on a loaded machine under a sanitizer; each
  // must still be accounted for: a page (whole, or cut short by its deadline) or a timeout.
  Lines others;
  size_t bigTimeouts = 0;
  for (const auto& message : logMessages(dir.path())) {
    if (message.starts_with("timed out: " + server.url("/big/"))) {
      ++bigTimeouts;
    } else {
      others.push_back(message);
    }
  }
  EXPECT_EQ(others, Lines{});
  EXPECT_EQ(archiveFiles(dir.file("small.zip")).size(), 602u);
  const size_t bigFiles = archiveFiles(dir.file("big.zip")).size();  // as small.zip: pages + 2
  EXPECT_LE(bigFiles, 50u);
  EXPECT_GE(bigFiles + bigTimeouts, 50u);
}

// A server of one connection that reads the request and never answers; it tells when the
// client closes the connection.
class SilentServer {
 public:
  SilentServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent"; }
  // Accepts the connection and reads its request; false after timeoutMs.
  bool accept(int timeoutMs) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Waits until the client closed the connection (everything it sent is read); false after
  // timeoutMs.
  bool waitForClose(int timeoutMs) {
    char buf[4096];
    for (;;) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// The pool's workers are all held: the first page file is a FIFO with no reader, so the job
// opening it waits, and every other job waits behind it for its turn to create a file. The
// pages that end then find the pool full; the list's loop must still see the stop and drop the
// line the silent server holds.
TEST(BusyPool, StopIsSeenWhileThePoolIsFull) {
  TempDir dir;
  SilentServer silent;
  // What the server's threads use goes before the server, so that it outlives them.
  std::mutex mu;
  std::condition_variable cv;
  bool fifoReady = false;
  const std::string body(200 * 1024, 'p');
  TestServer server;
  server.onHandler("/p", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fifoReady; });
    return Response{.body = body};
  }, TestServer::Match::prefix);
  std::string list = silent.url() + "\n";
  constexpr int kPages = 60;
  for (int i = 0; i < kPages; i++) list += server.url("/p/" + std::to_string(i)) + "\n";
  writeFile(dir.file("a.txt"), list);

  RunningProgram program(dir.path(), {"-q", "-p", "1", "-r", "4", "-t", "0"});
  ASSERT_TRUE(silent.accept(30000));
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));  // the directory exists
  const std::string fifo = dir.file("a/1.html");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  {
    std::lock_guard lock(mu);
    fifoReady = true;
  }
  cv.notify_all();
  // However the pool fills, pages stop being requested once the loop holds every slot with a
  // page waiting for the pool; a dozen pages are more than the pool takes in.
  ASSERT_TRUE(server.waitForRequests(12, std::chrono::seconds(30)));
  program.sendSignal(SIGINT);
  EXPECT_TRUE(silent.waitForClose(30000)) << "the stop was not seen";

  // Let the held job go: read the FIFO to its end.
  int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[65536];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  auto run = program.wait();
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_LT(server.requestCount(), static_cast<size_t>(kPages));
}

}  // namespace
