// The idle side of a list's connection pool. libcurl 7.88 caps its connection cache only as a
// whole (closing the least recently used idle connection past the cap), so this keeps the
// count per scheme, host and port itself: it follows which connection each transfer uses, by
// the connection's four-tuple as libcurl reports it before each request (the local address
// alone does not name one: Linux gives the same local port to connections to different
// servers), and names the connections to close when a key has more idle ones than allowed.
// The count is taken a turn late, once the lines started after those connections went idle
// have taken theirs: several transfers to one host ending together must not cost that host
// its connections. A connection with a transfer attached is never named.
// One list's loop thread uses it; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/memory_budget.h"

// "scheme://host:port" for a URL as it goes to libcurl (no user information), host lower-cased
// and the scheme's default port filled in, so that every form of one origin has one key.
std::string connectionKey(std::string_view curlUrl);

// How many connections one list may keep in its cache, in use and idle: its share of
// kMaxKeptConnections (memory_budget.h) and of the descriptors left of the soft limit after
// what each list needs for its transfers in flight and its files, among the lists that run at
// once; never fewer than every transfer in flight and two idle ones.
size_t connectionBudget(uint64_t openFileLimit, int64_t listsAtOnce, int64_t inFlight);

// One TCP connection's name, "local-ip:port remote-ip:port", the addresses written as libcurl
// writes them.
std::string fourTuple(std::string_view localIp, long localPort, std::string_view remoteIp, long remotePort);
// A connected socket's four-tuple; empty when it cannot be had (a reset socket has no peer).
std::string fourTupleOf(int fd);

class IdleConnections {
 public:
  // tupleOf tells a socket's four-tuple now (fourTupleOf; tests give their own).
  explicit IdleConnections(size_t idlePerKey, std::function<std::string(int)> tupleOf = fourTupleOf)
      : idlePerKey_(idlePerKey), tupleOf_(std::move(tupleOf)) {}

  // A transfer for key is about to send its request on the connection named tuple.
  void attach(const std::string& tuple, const std::string& key);
  // That transfer ended, was dropped or moved to another connection. keptSocket is the
  // connection's socket when libcurl kept it for reuse, -1 when it did not or is not known.
  void detach(const std::string& tuple, int keptSocket);
  // The sockets of connections that went idle since the last call, are idle still, are more
  // than idlePerKey for their key (the earliest idle first) and still carry their four-tuple:
  // to be closed. They are forgotten here.
  std::vector<int> takeExcess();
  // libcurl closes the socket fd of a connection; the number may come back for another one.
  void closing(int fd);

  size_t idleCount(const std::string& key) const;

 private:
  struct Connection {
    std::string key;
    int users = 0;       // transfers attached
    bool idle = false;   // kept by libcurl with no transfer: counted in idle_
    int socket = -1;     // known once it went idle; a connection keeps it for life
  };
  using Entry = std::unordered_map<std::string, Connection>::iterator;
  void learnSocket(Entry it, int socket);
  void forget(Entry it);

  size_t idlePerKey_;
  std::function<std::string(int)> tupleOf_;
  std::unordered_map<std::string, Connection> byTuple_;
  std::unordered_map<int, std::string> bySocket_;  // every known socket, to its tuple
  std::unordered_map<std::string, size_t> idle_;  // per key
  std::vector<std::pair<std::string, int>> recentlyIdle_;  // tuple, socket
};
