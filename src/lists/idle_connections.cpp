#include "lists/idle_connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Descriptors a list holds besides its connections, per transfer in flight (a socket, a second
// one while both address families are tried, a page file) and for the list itself (list file,
// index, scratch files, archive, directories).
constexpr uint64_t kDescriptorsPerTransfer = 3;
constexpr uint64_t kDescriptorsPerList = 16;
// The run's own: log, standard streams, libcurl's and the pool's.
constexpr uint64_t kDescriptorsOfTheRun = 64;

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

void IdleConnections::attach(const std::string& localAddress, const std::string& key) {
  auto [it, added] = byAddress_.try_emplace(localAddress);
  Connection& c = it->second;
  if (added || c.key != key) {
    // A new connection, or a port used again after libcurl closed one unseen.
    if (!added && c.idle) --idle_[c.key];
    c = Connection{key, 0, false};
  }
  if (c.idle) {
    --idle_[c.key];
    c.idle = false;
  }
  ++c.users;
}

void IdleConnections::detach(const std::string& localAddress, int keptSocket) {
  auto it = byAddress_.find(localAddress);
  if (it == byAddress_.end()) return;
  Connection& c = it->second;
  if (c.users > 0) --c.users;
  if (keptSocket < 0) {
    // Closed with the transfer (or not known to be kept): nothing of it stays idle.
    if (c.users == 0) forget(it);
    return;
  }
  if (c.users > 0 || c.idle) return;
  ++idle_[c.key];
  c.idle = true;
  c.socket = keptSocket;
  recentlyIdle_.emplace_back(localAddress, keptSocket);
}

std::vector<int> IdleConnections::takeExcess() {
  std::vector<int> excess;
  for (const auto& [address, socket] : recentlyIdle_) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end() || !it->second.idle || it->second.socket != socket) continue;
    if (idleCount(it->second.key) <= idlePerKey_) continue;
    forget(it);
    excess.push_back(socket);
  }
  recentlyIdle_.clear();
  return excess;
}

void IdleConnections::closing(int fd) {
  std::string address = localAddressOf(fd);
  if (address.empty()) return;
  auto it = byAddress_.find(address);
  if (it != byAddress_.end()) forget(it);
}

size_t IdleConnections::idleCount(const std::string& key) const {
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second;
}

void IdleConnections::forget(std::unordered_map<std::string, Connection>::iterator it) {
  if (it->second.idle) {
    auto idle = idle_.find(it->second.key);
    if (--idle->second == 0) idle_.erase(idle);
  }
  byAddress_.erase(it);
}

std::string localAddress(std::string_view ip, long port) {
  return std::string(ip) + ":" + std::to_string(port);
}

std::string localAddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip)) return {};
    return localAddress(ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip)) return {};
    return localAddress(ip, ntohs(a->sin6_port));
  }
  return {};
}
