#include "archiving/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "archiving/deflate_entry.h"
#include "archiving/zipit.h"
#include "common/file.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string sampleHtml() {
  std::string s;
  for (int i = 0; i < 3000; i++) {
    s += "<li><a href=\"/articles/" + std::to_string(i * 7919 % 10007) + ".html\">Article " + std::to_string(i) +
         "</a> <span class=\"date\">2021-03-0" + std::to_string(i % 9 + 1) + "</span></li>\n";
  }
  return s;
}

Result<std::pair<std::string, EntrySums>> deflateInPieces(Deflater& d, const std::string& data, size_t piece) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += piece) {
    if (auto err = d.add(std::string_view(data).substr(at, piece), out)) return *err;
  }
  auto sums = d.finish(out);
  if (!sums) return sums.error();
  return std::make_pair(out, *sums);
}

// A later change compresses entries elsewhere and in other pieces; the archive's bytes must
// not depend on that.
TEST(Deflater, OutputDependsOnlyOnTheData) {
  const std::string data = sampleHtml();
  Deflater d;
  auto whole = deflateInPieces(d, data, data.size());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->second.uncompressedSize, data.size());
  EXPECT_EQ(whole->second.compressedSize, whole->first.size());
  EXPECT_EQ(whole->second.crc32, crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  EXPECT_LT(whole->first.size(), data.size() / 4);

  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65537}}) {
    auto got = deflateInPieces(d, data, piece);  // the same Deflater, reused after finish()
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, whole->first) << "pieces of " << piece;
    EXPECT_EQ(got->second.crc32, whole->second.crc32);
  }

  std::string out;
  auto empty = d.finish(out);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->uncompressedSize, 0u);
  EXPECT_EQ(empty->crc32, 0u);
  EXPECT_EQ(empty->compressedSize, out.size());
  EXPECT_GT(out.size(), 0u) << "an empty Deflate stream still has its end block";
}

class ZipBuilderTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("t.zip"); }

  Fd create() {
    auto fd = openFile(path(), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(fd.ok());
    return fd.ok() ? std::move(*fd) : Fd();
  }

  static ZipEntryHeader dirHeader(std::string name) {
    ZipEntryHeader h;
    h.name = std::move(name);
    h.method = kMethodStored;
    h.mode = S_IFDIR | 0755;
    return h;
  }

  TempDir dir_;
};

struct HintCase {
  uint64_t sizeHint;
  bool zip64;
};

TEST_F(ZipBuilderTest, LargeSizeHintGivesZip64LocalFieldsAndDescriptor) {
  constexpr HintCase kCases[] = {
      {1000, false},
      {4 * kGiB - (4 << 20), false},
      {4 * kGiB - 2, true},  // Deflate output of this much could pass 4 GiB
      {4 * kGiB, true},
      {5 * kGiB, true},
  };
  const std::string data = "<html>small after all</html>";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sizeHint);
    Fd fd = create();
    ZipBuilder zip(fd.get(), "t.zip");
    ZipEntryHeader h;
    h.name = "page.html";
    h.mode = S_IFREG | 0644;
    h.sizeHint = c.sizeHint;
    Deflater d;
    std::string out;
    ASSERT_EQ(d.add(data, out), std::nullopt);
    auto sums = d.finish(out);
    ASSERT_TRUE(sums.ok());
    ASSERT_EQ(zip.addEntry(h, out, *sums), std::nullopt);
    ASSERT_EQ(zip.finish(), std::nullopt);
    ASSERT_EQ(fd.close("t.zip"), std::nullopt);

    auto entries = readZip(path());
    ASSERT_TRUE(entries.ok()) << entries.error().text;
    ASSERT_EQ(entries->size(), 1u);
    const ZipEntryInfo& e = (*entries)[0];
    EXPECT_EQ(e.data, data);
    EXPECT_EQ(e.versionNeeded, c.zip64 ? 45 : 20);
    EXPECT_EQ(e.localExtra, c.zip64 ? std::string("\x01\x00\x10\x00", 4) + std::string(16, '\0') : "");
    EXPECT_EQ(e.localUncompressedSize, c.zip64 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(e.descriptorSize, c.zip64 ? 24u : 16u);
    EXPECT_EQ(e.centralExtra, "") << "the sizes themselves fit";
    if (auto err = checkWithStandardTools(path())) ADD_FAILURE() << err->text;
  }
}

TEST_F(ZipBuilderTest, SizesPastTheLocalHeadersPromiseFailAndTheErrorSticks) {
  Fd fd = create();
  ZipBuilder zip(fd.get(), "t.zip");
  ZipEntryHeader h;
  h.name = "news/1.html";
  h.sizeHint = 10;  // stat said small; the file then grew
  ASSERT_EQ(zip.beginEntry(h), std::nullopt);
  ASSERT_EQ(zip.addData("xx"), std::nullopt);
  EntrySums sums{1, 2, 5 * kGiB};
  auto err = zip.endEntry(sums);
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->text, "zip news/1.html: file grew to 4 GiB or more while it was archived");
  auto again = zip.addEntry(dirHeader("news/"), {}, storedSums({}));
  ASSERT_NE(again, std::nullopt);
  EXPECT_EQ(again->text, err->text);
  auto finished = zip.finish();
  ASSERT_NE(finished, std::nullopt);
  EXPECT_EQ(finished->text, err->text);
}

struct CountCase {
  uint64_t entries;
  bool zip64End;
  uint16_t endCount;
};

TEST_F(ZipBuilderTest, EntryCountsFromFfffOnGoToZip64EndRecords) {
  constexpr CountCase kCases[] = {{0, false, 0}, {65534, false, 65534}, {65535, true, 0xFFFF}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entries);
    Fd fd = create();
    ZipBuilder zip(fd.get(), "t.zip");
    for (uint64_t i = 0; i < c.entries; i++) {
      ASSERT_EQ(zip.addEntry(dirHeader(std::to_string(i) + "/"), {}, storedSums({})), std::nullopt);
    }
    ASSERT_EQ(zip.finish(), std::nullopt);
    ASSERT_EQ(fd.close("t.zip"), std::nullopt);
    auto archive = readZipArchive(path());
    ASSERT_TRUE(archive.ok()) << archive.error().text;
    EXPECT_EQ(archive->entries.size(), c.entries);
    EXPECT_EQ(archive->zip64End, c.zip64End);
    EXPECT_EQ(archive->endEntryCount, c.endCount);
    if (c.entries > 0) {
      if (auto err = checkWithStandardTools(path())) ADD_FAILURE() << err->text;
    }
  }
}

// Deflating a file of 4 GiB and checking the archive with three readers takes well over a
// minute (84 s on a 15-core machine), however sparse the file, so this case runs only when
// asked: PAGETROVE_LARGE_TESTS=1. The stored case below runs always, streamed through a pipe.
bool largeTestsWanted() {
  const char* v = std::getenv("PAGETROVE_LARGE_TESTS");
  return v && std::string(v) == "1";
}

TEST_F(ZipBuilderTest, FileOfFourGibibytesOrMore) {
  if (!largeTestsWanted()) GTEST_SKIP() << "set PAGETROVE_LARGE_TESTS=1";
  ASSERT_EQ(mkdir(dir_.file("big").c_str(), 0755), 0);
  const std::string file = dir_.file("big/huge.html");
  {
    // Sparse: zeros read back fast and need no disk.
    auto opened = openFile(file, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(opened.ok());
    Fd fd = std::move(*opened);
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(4 * kGiB + 1000)), 0);
    ASSERT_EQ(pwrite(fd.get(), "<end/>", 6, static_cast<off_t>(4 * kGiB + 994)), 6);
  }
  ASSERT_EQ(zipit(dir_.file("big"), path()), std::nullopt);
  auto archive = readZipArchive(path(), KeepData::no);
  ASSERT_TRUE(archive.ok()) << archive.error().text;
  ASSERT_EQ(archive->entries.size(), 2u);
  const ZipEntryInfo& e = archive->entries[1];
  EXPECT_EQ(e.name, "big/huge.html");
  EXPECT_EQ(e.uncompressedSize, 4 * kGiB + 1000);
  EXPECT_EQ(e.versionNeeded, 45);
  EXPECT_EQ(e.descriptorSize, 24u);
  EXPECT_EQ(e.centralExtra.size(), 4u + 8u) << "only the uncompressed size overflows";
  if (auto err = checkWithStandardTools(path())) ADD_FAILURE() << err->text;
}

// Copies everything read from fd into a file at path, leaving blocks of zeros as holes: an
// archive of gibibytes of zeros streamed through a pipe takes neither that much disk nor the
// time of writing it, and still reads back byte for byte.
class SparseSink {
 public:
  SparseSink(int fd, std::string path) : thread_([this, fd, path = std::move(path)] { copy(fd, path); }) {}
  ~SparseSink() { finish(); }
  // Waits until the writer's end is closed and the copy is complete; the error, if any.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void copy(int in, const std::string& path) {
    auto opened = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened.ok()) {
      error_ = opened.error().text;
      return;
    }
    Fd out = std::move(*opened);
    std::string block(1 << 20, '\0');
    off_t size = 0;
    for (;;) {
      ssize_t n = ::read(in, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "read the pipe: " + std::string(strerror(errno));
        return;
      }
      if (n == 0) break;
      bool zeros = block[0] == '\0' && std::memcmp(block.data(), block.data() + 1, static_cast<size_t>(n) - 1) == 0;
      if (!zeros && ::pwrite(out.get(), block.data(), static_cast<size_t>(n), size) != n) {
        error_ = "write " + path + ": " + std::string(strerror(errno));
        return;
      }
      size += n;
    }
    if (::ftruncate(out.get(), size) != 0) error_ = "truncate " + path + ": " + std::string(strerror(errno));
  }

  std::string error_;
  std::thread thread_;
};

TEST_F(ZipBuilderTest, ArchiveOfFourGibibytesOrMore) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // In this order, so that on an early return the writer's end closes first and the sink ends.
  Fd readEnd(pipeFds[0]);
  SparseSink sink(readEnd.get(), path());
  Fd writeEnd(pipeFds[1]);
  fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);  // fewer, larger reads; the default works too
  {
    ZipBuilder zip(writeEnd.get(), "t.zip");
    // Stored zeros, so that the archive itself passes 4 GiB without compressing that much.
    const std::string chunk(64 << 20, '\0');
    const uint64_t chunks = (4 * kGiB) / chunk.size() + 2;
    const auto chunkCrc = crc32_z(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
    ZipEntryHeader big;
    big.name = "big.bin";
    big.method = kMethodStored;
    big.mode = S_IFREG | 0644;
    big.sizeHint = chunks * chunk.size();
    ASSERT_EQ(zip.beginEntry(big), std::nullopt);
    uLong crc = 0;
    for (uint64_t i = 0; i < chunks; i++) {
      ASSERT_EQ(zip.addData(chunk), std::nullopt);
      crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(chunk.size()));
    }
    ASSERT_EQ(zip.endEntry(EntrySums{static_cast<uint32_t>(crc), chunks * chunk.size(), chunks * chunk.size()}),
              std::nullopt);
    ZipEntryHeader small = big;
    small.name = "after.txt";
    small.sizeHint = 5;
    ASSERT_EQ(zip.addEntry(small, "after", storedSums("after")), std::nullopt);
    ASSERT_EQ(zip.finish(), std::nullopt);
  }
  ASSERT_EQ(writeEnd.close("the pipe"), std::nullopt);
  ASSERT_EQ(sink.finish(), "");

  auto archive = readZipArchive(path(), KeepData::no);
  ASSERT_TRUE(archive.ok()) << archive.error().text;
  EXPECT_TRUE(archive->zip64End) << "the central directory starts past 4 GiB";
  ASSERT_EQ(archive->entries.size(), 2u);
  EXPECT_EQ(archive->entries[0].centralExtra.size(), 4u + 16u) << "both sizes overflow";
  EXPECT_EQ(archive->entries[1].versionNeeded, 45);
  EXPECT_EQ(archive->entries[1].centralExtra.size(), 4u + 8u) << "only the offset overflows";
  EXPECT_EQ(archive->entries[1].localExtra, "");
  // The reader above checked the 4 GiB of data; the standard tools read the ZIP64 records and
  // the entry found through its ZIP64 offset, without spending half a minute on the zeros.
  if (auto err = checkWithStandardTools(path(), "", {"after.txt"})) ADD_FAILURE() << err->text;
}

}  // namespace
