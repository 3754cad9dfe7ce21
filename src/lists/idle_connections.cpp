#include "lists/idle_connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace {

// Descriptors a list holds besides its connections, per transfer in flight (a socket, a second
// one while both address families are tried, a page file) and for the list itself (list file,
// index, scratch files, archive, directories).
constexpr uint64_t kDescriptorsPerTransfer = 3;
constexpr uint64_t kDescriptorsPerList = 16;
// The run's own: log, standard streams, libcurl's and the pool's.
constexpr uint64_t kDescriptorsOfTheRun = 64;

struct Endpoint {
  std::string ip;  // as libcurl writes it
  long port = 0;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip)) return std::nullopt;
    return Endpoint{ip, ntohs(a->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip)) return std::nullopt;
    return Endpoint{ip, ntohs(a->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

std::string connectionKey(std::string_view curlUrl) {
  size_t schemeEnd = curlUrl.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(curlUrl);
  std::string_view scheme = curlUrl.substr(0, schemeEnd);
  std::string_view rest = curlUrl.substr(schemeEnd + 3);
  std::string authority(rest.substr(0, rest.find_first_of("/?")));
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A port follows the last ':' unless that ':' is inside an IPv6 literal.
  size_t colon = authority.rfind(':');
  bool hasPort = colon != std::string::npos && authority.find(']', colon) == std::string::npos &&
                 colon + 1 < authority.size();
  if (colon != std::string::npos && colon + 1 == authority.size()) authority.pop_back();  // "h:" = no port
  if (!hasPort) authority += scheme == "https" ? ":443" : ":80";
  return std::string(scheme) + "://" + authority;
}

size_t connectionBudget(uint64_t openFileLimit, int64_t listsAtOnce, int64_t inFlight) {
  uint64_t lists = static_cast<uint64_t>(std::max<int64_t>(listsAtOnce, 1));
  uint64_t transfers = static_cast<uint64_t>(std::max<int64_t>(inFlight, 1));
  uint64_t floor = transfers + 2;
  uint64_t share = openFileLimit > kDescriptorsOfTheRun ? (openFileLimit - kDescriptorsOfTheRun) / lists : 0;
  uint64_t reserved = kDescriptorsPerTransfer * transfers + kDescriptorsPerList;
  uint64_t idle = share > reserved ? share - reserved : 0;
  return static_cast<size_t>(std::max(floor, std::min<uint64_t>(transfers + idle, kMaxKeptConnections / lists)));
}

void IdleConnections::attach(const std::string& tuple, const std::string& key) {
  // A tuple names one live connection, so an entry found is that connection (or one closed
  // unseen, whose tuple came back): its users are never reset, only counted on.
  Connection& c = byTuple_.try_emplace(tuple).first->second;
  if (c.idle) {
    if (--idle_[c.key] == 0) idle_.erase(c.key);
    c.idle = false;
  }
  if (c.users == 0) c.key = key;
  ++c.users;
}

void IdleConnections::detach(const std::string& tuple, int keptSocket) {
  auto it = byTuple_.find(tuple);
  if (it == byTuple_.end()) return;
  Connection& c = it->second;
  if (c.users > 0) --c.users;
  if (c.users > 0 || c.idle) return;
  if (keptSocket < 0) {
    // Closed with the transfer (or not known to be kept): nothing of it stays idle.
    forget(it);
    return;
  }
  learnSocket(it, keptSocket);
  ++idle_[c.key];
  c.idle = true;
  recentlyIdle_.emplace_back(tuple, keptSocket);
}

std::vector<int> IdleConnections::takeExcess() {
  std::vector<int> excess;
  for (const auto& [tuple, socket] : recentlyIdle_) {
    auto it = byTuple_.find(tuple);
    if (it == byTuple_.end() || !it->second.idle || it->second.socket != socket) continue;
    if (idleCount(it->second.key) <= idlePerKey_) continue;
    forget(it);
    // A close not seen here may have given the number to another connection, in use.
    if (tupleOf_(socket) == tuple) excess.push_back(socket);
  }
  recentlyIdle_.clear();
  return excess;
}

void IdleConnections::closing(int fd) {
  auto known = bySocket_.find(fd);
  if (known != bySocket_.end()) forget(byTuple_.find(known->second));
}

size_t IdleConnections::idleCount(const std::string& key) const {
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second;
}

void IdleConnections::learnSocket(Entry it, int socket) {
  Connection& c = it->second;
  if (c.socket == socket) return;
  if (c.socket >= 0) bySocket_.erase(c.socket);
  // An entry that still holds this number lost its socket unseen: the number is this one's now.
  auto earlier = bySocket_.find(socket);
  if (earlier != bySocket_.end()) forget(byTuple_.find(earlier->second));
  c.socket = socket;
  bySocket_[socket] = it->first;
}

void IdleConnections::forget(Entry it) {
  const Connection& c = it->second;
  if (c.idle) {
    auto idle = idle_.find(c.key);
    if (--idle->second == 0) idle_.erase(idle);
  }
  if (c.socket >= 0) bySocket_.erase(c.socket);
  byTuple_.erase(it);
}

std::string fourTuple(std::string_view localIp, long localPort, std::string_view remoteIp, long remotePort) {
  return std::string(localIp) + ":" + std::to_string(localPort) + " " + std::string(remoteIp) + ":" +
         std::to_string(remotePort);
}

std::string fourTupleOf(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return {};
  }
  auto localEnd = endpointOf(local), remoteEnd = endpointOf(remote);
  if (!localEnd || !remoteEnd) return {};
  return fourTuple(localEnd->ip, localEnd->port, remoteEnd->ip, remoteEnd->port);
}
