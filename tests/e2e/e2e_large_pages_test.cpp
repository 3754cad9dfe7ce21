// Pages far larger than what a list keeps in memory, through nginx with gzip and HTTP/2, and lines
// as long as a list holds.
#include <algorithm>
#include <fcntl.h>
#include <map>
#include <zlib.h>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archiving/piece_deflate.h"
#include "common/file.h"
#include "common/memory_budget.h"
#include "common/worker_pool.h"
#include "e2e/e2e_support.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/zip_reader.h"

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

// Text that compresses, with runs of random bytes that do not.
std::string mixedBytes(size_t n, unsigned seed) {
  std::string s = randomBytes(n, seed);
  const std::string words = "<li><a href=\"/page\">a page of the list</a></li>\n";
  for (size_t i = 0; i < n; ++i) {
    if ((i / (96 * 1024)) % 3 != 2) s[i] = words[i % words.size()];
  }
  return s;
}

std::string pageName(size_t i) { return std::to_string(i) + ".bin"; }
std::string urlPath(size_t i) {
  std::string path = "/";
  path += pageName(i);
  return path;
}

// Every page's body is in the page its index line names.
void expectPagesAsServed(const ListRun& run, const std::vector<std::string>& bodies) {
  for (const auto& line : run.index()) {
    size_t comma = line.find(", ");
    ASSERT_NE(comma, std::string::npos) << line;
    std::string url = line.substr(0, comma);
    size_t i = std::stoul(url.substr(url.rfind('/') + 1));
    ASSERT_LT(i, bodies.size()) << line;
    auto page = run.files.find(line.substr(comma + 2));
    ASSERT_NE(page, run.files.end()) << line;
    EXPECT_TRUE(page->second == bodies[i]) << line << ": " << page->second.size() << " bytes, served " << bodies[i].size();
  }
}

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
    lines.push_back(nginx.h2Url(urlPath(i)));
  }
  TempDir dir;
  auto run = runList(dir.path(), lines, {"-q", "-r", "8", "-t", "0"}, {"SSL_CERT_FILE=" + nginx.caFile()});
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{});
  ASSERT_EQ(run.files.size(), sizes.size() + 2);
  expectPagesAsServed(run, bodies);
}

// Just under and just over each size where the page path changes: the body kept in memory or
// streamed to its file, one piece or two, the last piece full or not; plain and gzipped.
TEST(LargePages, SizesAroundEveryThresholdArchiveWhole) {
  constexpr size_t kMemory = kInMemoryBodyBytes, kPiece = kPieceSize;
  const std::vector<size_t> sizes{0, 1, kMemory - 1, kMemory, kMemory + 1, 2 * kPiece - 1, 2 * kPiece, 2 * kPiece + 1};
  std::vector<std::string> bodies, lines;
  TestServer server;
  for (int gzip = 0; gzip < 2; ++gzip) {
    for (size_t size : sizes) {
      size_t i = bodies.size();
      bodies.push_back(i % 2 ? mixedBytes(size, static_cast<unsigned>(i)) : randomBytes(size, static_cast<unsigned>(i)));
      std::string target = "/";
      target += std::to_string(i);
      server.on(target, Response{.body = bodies.back(), .gzip = gzip == 1});
      lines.push_back(server.url(target));
    }
  }
  TempDir dir;
  auto run = runList(dir.path(), lines, {"-q", "-r", "4"});
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{});
  ASSERT_EQ(run.files.size(), bodies.size() + 2);
  expectPagesAsServed(run, bodies);
  EXPECT_EQ(checkWithStandardTools(dir.file("list.zip")), std::nullopt);
}

// Peak memory of the whole process stays under the written budget with pages far larger than
// it: sixteen pages of about 20 MiB at once. The pages are written to nginx's root a piece at a
// time and checked by their CRC-32: a child's ru_maxrss starts from what its parent held when it
// forked, so the test itself must stay small.
TEST(LargePages, PeakMemoryStaysUnderTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory is not the program's";
#endif
  Nginx nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  std::vector<std::string> lines;
  std::map<std::string, uint32_t> crcByLine;
  for (size_t i = 0; i < 16; ++i) {
    const size_t size = (20 << 20) + i * 4099;
    std::string path = nginx.docRoot();
    path += "/";
    path += pageName(i);
    auto file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    uLong crc = crc32(0, nullptr, 0);
    for (size_t done = 0; done < size;) {
      std::string piece = mixedBytes(std::min<size_t>(1 << 20, size - done), static_cast<unsigned>(i * 1000 + done));
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
      ASSERT_EQ(writeAll(file->get(), piece, path), std::nullopt);
      done += piece.size();
    }
    ASSERT_EQ(file->close(path), std::nullopt);
    lines.push_back(nginx.h2Url(urlPath(i)));
    crcByLine[lines.back()] = static_cast<uint32_t>(crc);
  }
  TempDir dir;
  std::string list;
  for (const auto& line : lines) list += line + "\n";
  writeFile(dir.file("list.txt"), list);
  auto run = runProgram(dir.path(), {"-q", "-r", "16", "-t", "0"}, {"SSL_CERT_FILE=" + nginx.caFile()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{});
  const uint64_t workers = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, WorkerPool::kDefaultMaxThreads);
  // One host: its connections, in flight or idle, are at most -r.
  const uint64_t budget = memoryBudgetBytes(1, 16, workers, 16);
  EXPECT_LE(static_cast<uint64_t>(run.maxRssKiB) * 1024, budget)
      << "peak " << run.maxRssKiB << " KiB, budget " << budget / 1024 << " KiB";

  auto archive = readZipArchive(dir.file("list.zip"));
  ASSERT_TRUE(archive) << archive.error().text;
  std::map<std::string, uint32_t> crcByEntry;
  std::string index;
  for (const auto& e : archive->entries) {
    crcByEntry[e.name] = e.crc32;
    if (e.name == "list/index.txt") index = e.data;
  }
  EXPECT_EQ(crcByEntry.size(), lines.size() + 2);
  for (const auto& line : splitLines(index)) {
    size_t comma = line.find(", ");
    ASSERT_NE(comma, std::string::npos) << line;
    EXPECT_EQ(crcByEntry[line.substr(comma + 2)], crcByLine[line.substr(0, comma)]) << line;
  }
}

// Peak memory stays under the budget when every request slot holds the longest URLs there are,
// at once: lines of the longest length whose path is escaped whole (three times as long as
// sent), each redirected to a Location as long, the server slow to answer either.
TEST(LargePages, LongestLinesStayUnderTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory is not the program's";
#endif
  constexpr int kSlots = 64;
  TestServer server;
  const std::string origin = server.url("");
  // "\xc3\xa9" (é) goes out as "%C3%A9".
  auto longestPath = [&origin](std::string path) {
    while (origin.size() + path.size() + 2 <= kMaxUrlBytes) path += "\xc3\xa9";
    return path;
  };
  Response redirect = redirectTo(302, longestPath("/to/"));
  redirect.delayMs = 300;
  server.on("/go/", redirect, TestServer::Match::prefix);
  Response page;
  page.body = "page";
  page.delayMs = 300;
  server.on("/to/", page, TestServer::Match::prefix);

  TempDir dir;
  const std::vector<std::string> lines(kSlots, origin + longestPath("/go/"));
  ASSERT_GE(lines[0].size(), kMaxUrlBytes - 1);
  auto run = runList(dir.path(), lines, {"-q", "-r", std::to_string(kSlots), "-t", "0"});
  EXPECT_EQ(logMessages(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(run.index().size(), lines.size());
  const uint64_t workers = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, WorkerPool::kDefaultMaxThreads);
  // One host: its connections, in flight or idle, are at most -r.
  const uint64_t budget = memoryBudgetBytes(1, kSlots, workers, kSlots);
  EXPECT_LE(static_cast<uint64_t>(run.maxRssKiB) * 1024, budget)
      << "peak " << run.maxRssKiB << " KiB, budget " << budget / 1024 << " KiB";
}

}  // namespace
