// The idle side of a list's connection pool. libcurl 7.88 caps its connection cache only as a
// whole (closing the least recently used idle connection past the cap), so this keeps the
// count per scheme, host and port itself: it follows which connection each transfer uses, by
// the connection's local address as libcurl reports it before each request, and names the
// connections to close when a key has more idle ones than allowed. The count is taken a turn
// late, once the lines started after those connections went idle have taken theirs: several
// transfers to one host ending together must not cost that host its connections.
// One list's loop thread uses it; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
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

class IdleConnections {
 public:
  explicit IdleConnections(size_t idlePerKey) : idlePerKey_(idlePerKey) {}

  // A transfer for key is about to send its request on the connection at localAddress.
  void attach(const std::string& localAddress, const std::string& key);
  // That transfer ended or was dropped. keptSocket is the connection's socket when libcurl
  // kept it for reuse, -1 when it did not or is not known.
  void detach(const std::string& localAddress, int keptSocket);
  // The sockets of connections that went idle since the last call, are idle still and are
  // more than idlePerKey for their key (the earliest idle first): to be closed. They are
  // forgotten here.
  std::vector<int> takeExcess();
  // libcurl closes the socket fd of a connection.
  void closing(int fd);

  size_t idleCount(const std::string& key) const;

 private:
  struct Connection {
    std::string key;
    int users = 0;       // transfers attached
    bool idle = false;   // kept by libcurl with no transfer: counted in idle_
    int socket = -1;     // known once it went idle
  };
  void forget(std::unordered_map<std::string, Connection>::iterator it);

  size_t idlePerKey_;
  std::unordered_map<std::string, Connection> byAddress_;
  std::unordered_map<std::string, size_t> idle_;  // per key
  std::vector<std::pair<std::string, int>> recentlyIdle_;  // address, socket
};

// "ip:port" of a socket's local end, as libcurl writes a connection's local address; empty
// when it cannot be had.
std::string localAddressOf(int fd);
std::string localAddress(std::string_view ip, long port);
