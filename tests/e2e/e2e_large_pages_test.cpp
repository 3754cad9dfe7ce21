// Pages far larger than what a list keeps in memory, through nginx with gzip and HTTP/2.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

std::string pageName(size_t i) { return std::to_string(i) + ".bin"; }

// Sizes from 50 KB to 64 MiB, with one just under and one just over the in-memory limit of
// 256 KiB and 1 MiB, all gzipped by nginx (random bytes: every body is larger compressed), and
// no time limit: the run must end, every page whole.
TEST(LargePages, GzipOverHttp2EndsWithoutTimeLimit) {
  Nginx::Options options;
  options.extraServerConfig = "gzip_types *; gzip_min_length 1;";
  Nginx nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  constexpr size_t kK = 1024, kM = 1024 * 1024;
  const std::vector<size_t> sizes{50 * kK, 256 * kK - 1, 256 * kK + 1, kM - 1, kM + 1, 16 * kM, 64 * kM};
  std::vector<std::string> lines, bodies;
  for (size_t i = 0; i < sizes.size(); ++i) {
    bodies.push_back(randomBytes(sizes[i], static_cast<unsigned>(i)));
    nginx.putFile(pageName(i), bodies.back());
    lines.push_back(nginx.h2Url("/" + pageName(i)));
  }
  TempDir dir;
  auto run = runList(dir.path(), lines, {"-q", "-r", "8", "-t", "0"}, {"SSL_CERT_FILE=" + nginx.caFile()});
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{});
  ASSERT_EQ(run.files.size(), sizes.size() + 2);
  // Pages are numbered by arrival; each line's body must be in the page its index line names.
  for (const auto& line : run.index()) {
    size_t comma = line.find(", ");
    ASSERT_NE(comma, std::string::npos) << line;
    std::string url = line.substr(0, comma);
    size_t i = std::stoul(url.substr(url.rfind('/') + 1));
    ASSERT_LT(i, bodies.size()) << line;
    EXPECT_TRUE(run.files[line.substr(comma + 2)] == bodies[i]) << line;
  }
}

}  // namespace
