#include "lists/idle_connections.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(IdleConnections, ClosesTheEarliestOfMoreThanTwoIdleOnesOfAKey) {
  IdleConnections idle(2);
  const std::string a = "http://a:80", b = "http://b:80";
  for (int port = 1; port <= 3; ++port) idle.attach("127.0.0.1:" + std::to_string(port), a);
  idle.attach("127.0.0.1:4", b);
  for (int port = 1; port <= 4; ++port) idle.detach("127.0.0.1:" + std::to_string(port), 9 + port);
  EXPECT_EQ(idle.idleCount(a), 3u);
  EXPECT_EQ(idle.takeExcess(), std::vector<int>{10});  // another key counts on its own
  EXPECT_EQ(idle.idleCount(a), 2u);
  EXPECT_EQ(idle.idleCount(b), 1u);
  EXPECT_EQ(idle.takeExcess(), std::vector<int>{});
  // One that was not kept is forgotten.
  idle.attach("127.0.0.1:2", a);
  idle.detach("127.0.0.1:2", -1);
  EXPECT_EQ(idle.idleCount(a), 1u);
}

TEST(IdleConnections, AConnectionTakenAgainBeforeTheCountIsNotClosed) {
  // Three transfers to one host end in one turn; the next turn's lines take one of them.
  IdleConnections idle(2);
  const std::string a = "http://a:80";
  for (int port = 1; port <= 3; ++port) idle.attach("127.0.0.1:" + std::to_string(port), a);
  for (int port = 1; port <= 3; ++port) idle.detach("127.0.0.1:" + std::to_string(port), 9 + port);
  idle.attach("127.0.0.1:1", a);
  EXPECT_EQ(idle.takeExcess(), std::vector<int>{});
  EXPECT_EQ(idle.idleCount(a), 2u);
}

TEST(IdleConnections, AMultiplexedConnectionIsIdleOnlyOnceItsLastTransferEnds) {
  IdleConnections idle(2);
  const std::string a = "https://a:443";
  idle.attach("127.0.0.1:1", a);
  idle.attach("127.0.0.1:1", a);
  idle.detach("127.0.0.1:1", 10);
  EXPECT_EQ(idle.idleCount(a), 0u);
  idle.detach("127.0.0.1:1", 10);
  EXPECT_EQ(idle.idleCount(a), 1u);
}

}  // namespace
