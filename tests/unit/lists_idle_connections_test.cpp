#include "lists/idle_connections.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"

namespace {

TEST(ConnectionKey, OneKeyPerOrigin) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"http://example.com/a", "http://example.com:80"},
      {"http://EXAMPLE.com:80/a?q", "http://example.com:80"},
      {"http://example.com:/a", "http://example.com:80"},
      {"https://example.com?q", "https://example.com:443"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"http://[::1]/", "http://[::1]:80"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectionKey(c.url), c.key) << c.url;
}

TEST(ConnectionBudget, SharesTheDescriptorsLeftAndTheCapAmongTheLists) {
  // 1024 - 64 for the run, / 4 lists = 240; each list keeps 3 x 16 + 16 for its transfers and files.
  EXPECT_EQ(connectionBudget(1024, 4, 16), 16u + 240 - 64);
  EXPECT_EQ(connectionBudget(1u << 20, 1, 16), kMaxKeptConnections);
  EXPECT_EQ(connectionBudget(1u << 20, 8, 16), kMaxKeptConnections / 8);
  // Never below every transfer in flight and two idle ones, even when descriptors are short.
  EXPECT_EQ(connectionBudget(100, 8, 16), 18u);
}

// The connections the cases use. X and Y share their local address, as Linux lets
// connections to different servers do; Z comes after Y and gets Y's socket number.
struct Conn {
  const char* name;
  int fd;
  long localPort;
  const char* serverIp;
  char host;  // its key is "http://<host>:80"
};
constexpr Conn kConns[] = {
    {"X", 8, 5000, "10.0.0.2", 'a'},  {"Y", 7, 5000, "10.0.0.3", 'b'},  {"Z", 7, 5003, "10.0.0.3", 'b'},
    {"A1", 11, 5011, "10.0.0.2", 'a'}, {"A2", 12, 5012, "10.0.0.2", 'a'}, {"A3", 13, 5013, "10.0.0.2", 'a'},
    {"B1", 21, 5021, "10.0.0.3", 'b'}, {"B2", 22, 5022, "10.0.0.3", 'b'}, {"B3", 23, 5023, "10.0.0.3", 'b'},
};

std::string tupleOf(const Conn& c) { return fourTuple("10.0.0.1", c.localPort, c.serverIp, 80); }
std::string keyOf(char host) { return std::string("http://") + host + ":80"; }

// Plays a case's steps against IdleConnections, as the fetch loop would call it, and checks
// after every turn that no socket named for shutdown has a transfer on its connection.
class Playback {
 public:
  Playback() : idle_(2, [this](int fd) { return openSockets_.count(fd) ? tupleOf(*openSockets_[fd]) : ""; }) {}

  void play(std::string_view steps) {
    while (!steps.empty()) {
      size_t end = std::min(steps.find(' '), steps.size());
      std::string token(steps.substr(0, end));
      steps.remove_prefix(std::min(end + 1, steps.size()));
      if (!token.empty()) step(token);
    }
  }

 private:
  void step(const std::string& token) {
    SCOPED_TRACE(token);
    if (token[0] == '|') return turn(token.substr(1));
    if (token.size() == 3 && token[1] == '=') {
      EXPECT_EQ(idle_.idleCount(keyOf(token[0])), static_cast<size_t>(token[2] - '0'));
    } else if (token.size() > 2 && token[1] == '>') {
      send(token[0], conn(token.substr(2)));
    } else if (token == std::string{token[0], '.'} || token == std::string{token[0], '~'}) {
      const Conn& c = *on_.at(token[0]);
      idle_.detach(tupleOf(c), token[1] == '.' ? c.fd : -1);
      on_.erase(token[0]);
    } else if (token.back() == '!' || token.back() == '?') {
      const Conn& c = conn(token.substr(0, token.size() - 1));
      if (token.back() == '!') idle_.closing(c.fd);
      openSockets_.erase(c.fd);
    } else {
      FAIL() << "unknown step";
    }
  }

  // onConnectionChosen: a transfer sent again leaves its earlier connection first.
  void send(char transfer, const Conn& c) {
    auto [open, opened] = openSockets_.try_emplace(c.fd, &c);
    ASSERT_EQ(open->second, &c) << "the case opens " << c.name << " on a number still open";
    if (auto it = on_.find(transfer); it != on_.end()) idle_.detach(tupleOf(*it->second), -1);
    idle_.attach(tupleOf(c), keyOf(c.host));
    on_[transfer] = &c;
  }

  void turn(const std::string& expected) {
    std::string named;
    for (int fd : idle_.takeExcess()) {
      auto open = openSockets_.find(fd);
      if (open == openSockets_.end()) {
        ADD_FAILURE() << "named socket " << fd << ", which is not open";
        continue;
      }
      for (const auto& [transfer, c] : on_) {
        EXPECT_NE(c, open->second) << "named " << c->name << ", which carries " << transfer;
      }
      if (!named.empty()) named += ',';
      named += open->second->name;
    }
    EXPECT_EQ(named, expected);
  }

  static const Conn& conn(const std::string& name) {
    for (const Conn& c : kConns) {
      if (name == c.name) return c;
    }
    ADD_FAILURE() << "no connection " << name;
    return kConns[0];
  }

  IdleConnections idle_;
  std::map<char, const Conn*> on_;         // transfer -> the connection it is attached to
  std::map<int, const Conn*> openSockets_;  // socket number -> the connection holding it
};

TEST(IdleConnections, NeverNamesASocketThatCarriesATransfer) {
  // T>Y  transfer T's request goes out on Y (Y opens unless open; a transfer already on
  //      another connection is being sent again, on Y)
  // T.   T ends, libcurl keeping its connection; T~ it ends and the connection is not kept
  // Y!   libcurl closes Y's socket; Y? the socket goes without this being told
  // |Y   a turn: takeExcess names exactly Y (a list, or nothing)
  // b=2  host b has two idle connections
  struct Case {
    const char* what;
    const char* steps;
  } cases[] = {
      {"the earliest of three idle ones of a host goes; another host counts on its own; one not kept is forgotten",
       "P>A1 Q>A2 R>A3 S>B1 P. Q. R. S. a=3 |A1 a=2 b=1 | P>A2 P~ a=1"},
      {"a connection taken again before the count is not closed", "P>A1 Q>A2 R>A3 P. Q. R. S>A1 | a=2"},
      {"a multiplexed connection is idle once its last transfer ends", "P>A1 Q>A1 P. a=0 Q. a=1"},
      {"two connections on one local address count for their own hosts", "U>X T>Y U. T. a=1 b=1"},
      {"in one perform T ends on Y and V takes Y, while U is on X, which has Y's local address",
       "P>B1 Q>B2 P. Q. | T>Y U>X V>Y T. | b=2 V. |Y b=2 U. a=1"},
      {"a socket's number closed and reused by a connection in use", "P>B1 Q>B2 P. Q. | T>Y T. Y! W>Z | b=2"},
      {"the same with the close not seen", "P>B1 Q>B2 P. Q. | T>Y T. Y? W>Z | b=2"},
      {"a number taken by a new idle connection drops the one that lost it unseen", "T>Y T. | Y? W>Z W. b=1"},
      {"a request sent again on a new connection after its own died", "T>Y Y! T>Z T. b=1 |"},
      {"a request sent again elsewhere leaves its multiplexed connection to the other stream",
       "P>B1 Q>B2 P. Q. | T>Y V>Y T>B3 | b=2 V. |Y T. |B3 b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Playback().play(c.steps);
  }
}

// Listens on loopback; its port is known once made.
struct Listener {
  Fd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  long port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd.get(), 4), 0);
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
};

// A loopback socket bound to localPort (0 for any), connected to port.
Fd connectFrom(long localPort, long port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  EXPECT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(localPort));
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

TEST(FourTupleOf, TellsApartConnectionsOnOneLocalAddress) {
  Listener a, b;
  Fd first = connectFrom(0, a.port);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(first.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  long localPort = ntohs(local.sin_port);
  Fd second = connectFrom(localPort, b.port);

  EXPECT_EQ(fourTupleOf(first.get()), fourTuple("127.0.0.1", localPort, "127.0.0.1", a.port));
  EXPECT_EQ(fourTupleOf(second.get()), fourTuple("127.0.0.1", localPort, "127.0.0.1", b.port));
  EXPECT_EQ(fourTupleOf(a.fd.get()), "");  // no peer
}

}  // namespace
