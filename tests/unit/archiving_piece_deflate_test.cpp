// Pieces compressed in any order and laid end to end are the Deflate stream of the whole file;
// a body compressed whole is the stream of the body.
#include "archiving/piece_deflate.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace {

std::string inflateRaw(const std::string& in, size_t expected) {
  z_stream zs{};
  // Negative window bits select raw Deflate, with no zlib header or checksum trailer, as ZIP
  // entries hold it.
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  // The spare byte lets output that is one too long show as a wrong size instead of being cut to
  // fit.
  std::string out(expected + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << "the stream must end at its last byte";
  EXPECT_EQ(zs.avail_in, 0u);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

// Text that compresses, random bytes that do not, and the two mixed across piece borders.
std::string content(size_t size, int kind, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  const std::string words = "<p>pages of a list, fetched and packed</p>\n";
  for (size_t i = 0; i < size; ++i) {
    // Kind 2 changes every 100,000 bytes: 0 to 99,999 are text, 100,000 to 199,999 random, and so
    // on.
    bool random = kind == 1 || (kind == 2 && (i / 100000) % 2 == 1);
    // The text index advances by 7, and by one more at every third byte, so the pattern repeats
    // after 129 bytes and compresses well.
    s[i] = random ? static_cast<char>(gen()) : words[(i * 7 + i / 3) % words.size()];
  }
  return s;
}

TEST(PieceDeflate, PiecesInAnyOrderMakeTheWholeStream) {
  const uint64_t P = kPieceSize;
  struct Case {
    uint64_t size;
    int kind;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {P - 1, 0}, {P, 1}, {P + 1, 0}, {P + 1, 1}, {3 * P + 5, 2}, {5 * P, 2}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " kind " + std::to_string(c.kind));
    const std::string data = content(c.size, c.kind, static_cast<unsigned>(c.size));
    writeFile(dir.file("page"), data);
    auto fd = openFile(dir.file("page"), O_RDONLY, 0);
    ASSERT_TRUE(fd);
    // Even an empty file must count as one piece, because pieces[0] and sums[0] are read below for
    // every size.
    const uint64_t n = pieceCount(c.size);
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<std::string> pieces(n);
    std::vector<EntrySums> sums(n);
    std::string in;
    for (uint64_t i : order) {
      // The buffer in is reused from call to call, while the output goes to slot i, so the
      // shuffled order leaves no trace in the joined stream.
      auto s = deflatePiece(fd->get(), "page", c.size, i, in, pieces[i]);
      ASSERT_TRUE(s) << s.error().text;
      EXPECT_LE(pieces[i].size(), pieceBound(c.size, i));
      sums[i] = *s;
    }
    std::string stream;
    EntrySums total = sums[0];
    stream = pieces[0];
    for (uint64_t i = 1; i < n; ++i) {
      stream += pieces[i];
      // Combining CRCs depends on order, so the sums are joined in file order, not in the order of
      // compression.
      total = combineSums(total, sums[i]);
    }
    EXPECT_LE(stream.size(), piecesBound(c.size));
    EXPECT_EQ(total.compressedSize, stream.size());
    EXPECT_EQ(total.uncompressedSize, c.size);
    EXPECT_EQ(total.crc32, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents in full.
    EXPECT_TRUE(inflateRaw(stream, c.size) == data);
    if (c.kind == 0 && c.size > P) {
      EXPECT_LT(stream.size(), c.size / 4) << "text must compress";
    }
  }
}

// A thread compressing a file's pieces one after another, with the same two buffers, holds no
// more than the file's piece weight, which is never more than that of a file of any size.
TEST(PieceDeflate, BuffersStayWithinThePieceWeight) {
  const uint64_t P = kPieceSize;
  const uint64_t sizes[] = {0, 1, P - 1, P, P + 1, 2 * P, 3 * P + 5};
  // A short string's bytes live in the string itself.
  auto heapBytes = [](const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; };
  TempDir dir;
  for (uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    writeFile(dir.file("page"), content(size, 2, 3));
    auto fd = openFile(dir.file("page"), O_RDONLY, 0);
    ASSERT_TRUE(fd);
    std::string in, out;
    for (uint64_t i = 0; i < pieceCount(size); ++i) {
      ASSERT_TRUE(deflatePiece(fd->get(), "page", size, i, in, out));
      EXPECT_LE(heapBytes(in) + heapBytes(out), pieceWeight(size)) << "piece " << i;
    }
    EXPECT_LE(pieceWeight(size), pieceWeight());
  }
}

TEST(PieceDeflate, FileShorterThanSaidIsAnError) {
  TempDir dir;
  writeFile(dir.file("page"), "short");
  auto fd = openFile(dir.file("page"), O_RDONLY, 0);
  ASSERT_TRUE(fd);
  std::string in, out;
  // The file holds 5 bytes against the 10 announced, and the error must carry the name passed in,
  // not the path on disk.
  auto s = deflatePiece(fd->get(), "list/1.html", 10, 0, in, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "read list/1.html: file shrank");
}

}  // namespace

// A body compressed whole is one raw Deflate stream of it, within the bound it was weighed by,
// random bytes included; what out held before is kept.
TEST(DeflateWhole, MakesTheStreamWithinItsBound) {
  const uint64_t cases[][2] = {{0, 0}, {1, 0}, {1, 1}, {8 * 1024, 0}, {8 * 1024, 1}, {65535, 1}, {65536, 1},
                               {256 * 1024, 1}, {256 * 1024, 2}, {256 * 1024 + 7, 0}};
  for (const auto& [size, kind] : cases) {
    SCOPED_TRACE("size " + std::to_string(size) + " kind " + std::to_string(kind));
    const std::string data = content(size, static_cast<int>(kind), static_cast<unsigned>(size + kind));
    std::string out = "before";
    auto sums = deflateWhole(data, out);
    ASSERT_TRUE(sums) << sums.error().text;
    ASSERT_EQ(out.size(), 6 + sums->compressedSize);
    EXPECT_EQ(out.substr(0, 6), "before");
    EXPECT_LE(sums->compressedSize, deflateWholeBound(size));
    EXPECT_EQ(sums->uncompressedSize, size);
    EXPECT_EQ(sums->crc32, crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    EXPECT_TRUE(inflateRaw(out.substr(6), size) == data);
  }
}
