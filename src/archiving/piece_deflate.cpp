#include "archiving/piece_deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "common/file.h"

namespace {

constexpr uint64_t kWindow = 32 * 1024;

// ISA-L's level 2 compresses this project's HTML-like pages at about one and a half times
// libdeflate's level-1 speed on whole pages, and its state, unlike libdeflate's, can end a piece
// with a sync flush; its medium buffer of tokens keeps its state under 300 KiB.
constexpr uint32_t kIsalLevel = 2;
constexpr size_t kIsalLevelBuffer = ISAL_DEF_LVL2_MEDIUM;

// A stream kept per thread and set up again for each piece, so that its state is made once.
struct PieceCompressor {
  isal_zstream zs;
  std::vector<uint8_t> levelBuffer = std::vector<uint8_t>(kIsalLevelBuffer);
};

}  // namespace

uint64_t pieceCount(uint64_t fileSize) { return fileSize == 0 ? 1 : (fileSize + kPieceSize - 1) / kPieceSize; }

uint64_t pieceBound(uint64_t fileSize, uint64_t i) {
  uint64_t len = std::min(kPieceSize, fileSize - std::min(fileSize, i * kPieceSize));
  // Stored blocks at worst, with room to spare for block headers and the sync flush.
  return len + len / 8 + 1024;
}

uint64_t piecesBound(uint64_t fileSize) {
  uint64_t n = pieceCount(fileSize);
  return (n - 1) * pieceBound(fileSize, 0) + pieceBound(fileSize, n - 1);
}

uint64_t pieceWeight(uint64_t fileSize) {
  // The first piece is the largest, alone or with a window; any later one is no larger with its
  // window than kWindow + kPieceSize.
  return std::min(fileSize, kWindow + kPieceSize) + pieceBound(fileSize, 0);
}

uint64_t pieceWeight() { return pieceWeight(UINT64_MAX); }

Result<EntrySums> deflatePiece(int fd, const std::string& path, uint64_t fileSize, uint64_t i, std::string& in,
                               std::string& out) {
  thread_local std::unique_ptr<PieceCompressor> c = std::make_unique<PieceCompressor>();
  const uint64_t start = i * kPieceSize;
  const uint64_t len = std::min(kPieceSize, fileSize - start);
  const uint64_t window = std::min(kWindow, start);
  // Made at their full size up front: grown piece by piece, a string doubles.
  in.reserve(std::min(fileSize, kWindow + kPieceSize));
  out.reserve(pieceBound(fileSize, 0));
  in.resize(window + len);
  auto got = preadFull(fd, in.data(), in.size(), start - window, path);
  if (!got) return got.error();
  if (*got < in.size()) return Error{"read " + path + ": file shrank"};

  isal_zstream& zs = c->zs;
  isal_deflate_init(&zs);
  zs.level = kIsalLevel;
  zs.level_buf = c->levelBuffer.data();
  zs.level_buf_size = static_cast<uint32_t>(c->levelBuffer.size());
  zs.gzip_flag = IGZIP_DEFLATE;
  zs.flush = SYNC_FLUSH;
  const bool last = start + len == fileSize;
  zs.end_of_stream = last ? 1 : 0;
  if (window > 0 && isal_deflate_set_dict(&zs, reinterpret_cast<uint8_t*>(in.data()), static_cast<uint32_t>(window)) != COMP_OK) {
    return Error{"deflate: dictionary refused"};
  }
  out.resize(pieceBound(fileSize, i));
  zs.next_in = reinterpret_cast<uint8_t*>(in.data() + window);
  zs.avail_in = static_cast<uint32_t>(len);
  zs.next_out = reinterpret_cast<uint8_t*>(out.data());
  zs.avail_out = static_cast<uint32_t>(out.size());
  int rc = isal_deflate(&zs);
  // The output has the bound's room, so one call takes the whole piece and its flush.
  if (rc != COMP_OK || zs.avail_in != 0 || (last && zs.internal_state.state != ZSTATE_END)) {
    return Error{"deflate: piece did not fit"};
  }
  out.resize(out.size() - zs.avail_out);

  EntrySums sums;
  sums.crc32 = static_cast<uint32_t>(libdeflate_crc32(0, in.data() + window, len));
  sums.uncompressedSize = len;
  sums.compressedSize = out.size();
  return sums;
}

EntrySums combineSums(const EntrySums& a, const EntrySums& b) {
  EntrySums sums;
  sums.crc32 = static_cast<uint32_t>(crc32_combine64(a.crc32, b.crc32, static_cast<z_off64_t>(b.uncompressedSize)));
  sums.compressedSize = a.compressedSize + b.compressedSize;
  sums.uncompressedSize = a.uncompressedSize + b.uncompressedSize;
  return sums;
}
