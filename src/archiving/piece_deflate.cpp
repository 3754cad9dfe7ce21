#include "archiving/piece_deflate.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace {

constexpr uint64_t kWindow = 32 * 1024;

// A raw Deflate stream kept per thread and reset for each piece, so that its 256 KiB of state
// is made once.
struct PieceCompressor {
  z_stream zs{};
  bool ok = false;
  PieceCompressor() { ok = deflateInit2(&zs, kPieceDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~PieceCompressor() {
    if (ok) deflateEnd(&zs);
  }
};

MaybeError preadAll(int fd, char* buf, size_t len, uint64_t offset, const std::string& path) {
  for (size_t done = 0; done < len;) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) return Error{"read " + path + ": file shrank"};
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// zlib takes twice libdeflate's time on bytes that do not compress (media, archives), for
// nothing; a sample of the piece tells them, and such a piece is stored as it is.
bool looksIncompressible(std::string_view piece) {
  struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  constexpr size_t kSample = 16 * 1024;
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> sampler(libdeflate_alloc_compressor(1));
  thread_local char out[kSample + 1024];
  if (!sampler || piece.size() < 1024) return false;
  std::string_view sample = piece.substr(0, kSample);
  size_t n = libdeflate_deflate_compress(sampler.get(), sample.data(), sample.size(), out, sizeof out);
  return n == 0 || n >= sample.size() - sample.size() / 32;
}

// Stored blocks of at most 65,535 bytes each, byte-aligned as a sync flush leaves the stream;
// the last block of the last piece is the stream's final one.
void storePiece(std::string_view piece, bool last, std::string& out) {
  constexpr size_t kMaxStored = 65535;
  out.clear();
  do {
    size_t n = std::min(kMaxStored, piece.size());
    bool final = last && n == piece.size();
    out += static_cast<char>(final ? 1 : 0);  // BFINAL, BTYPE 00, then padding to the byte
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(piece.substr(0, n));
    piece.remove_prefix(n);
  } while (!piece.empty());
}

}  // namespace

uint64_t pieceCount(uint64_t fileSize) { return fileSize == 0 ? 1 : (fileSize + kPieceSize - 1) / kPieceSize; }

uint64_t pieceBound(uint64_t fileSize, uint64_t i) {
  uint64_t len = std::min(kPieceSize, fileSize - std::min(fileSize, i * kPieceSize));
  // zlib's own bound for a whole stream, and room for the sync flush's empty stored block.
  return compressBound(static_cast<uLong>(len)) + 16;
}

uint64_t piecesBound(uint64_t fileSize) {
  uint64_t n = pieceCount(fileSize);
  return (n - 1) * pieceBound(fileSize, 0) + pieceBound(fileSize, n - 1);
}

uint64_t pieceWeight() { return kWindow + kPieceSize + pieceBound(kPieceSize, 0); }

Result<EntrySums> deflatePiece(int fd, const std::string& path, uint64_t fileSize, uint64_t i, std::string& in,
                               std::string& out) {
  thread_local PieceCompressor c;
  if (!c.ok) return Error{"deflate: out of memory"};
  const uint64_t start = i * kPieceSize;
  const uint64_t len = std::min(kPieceSize, fileSize - start);
  const uint64_t window = std::min(kWindow, start);
  in.resize(window + len);
  if (auto err = preadAll(fd, in.data(), in.size(), start - window, path)) return *err;

  const bool last = start + len == fileSize;
  EntrySums sums;
  sums.crc32 = static_cast<uint32_t>(libdeflate_crc32(0, in.data() + window, len));
  sums.uncompressedSize = len;
  if (looksIncompressible(std::string_view(in).substr(window))) {
    storePiece(std::string_view(in).substr(window), last, out);
    sums.compressedSize = out.size();
    return sums;
  }

  z_stream& zs = c.zs;
  deflateReset(&zs);
  if (window > 0) deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(window));
  out.resize(pieceBound(fileSize, i));
  zs.next_in = reinterpret_cast<Bytef*>(in.data() + window);
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  // The output has the bound's room, so one call takes the whole piece.
  if (rc != (last ? Z_STREAM_END : Z_OK) || zs.avail_in != 0) return Error{"deflate: piece did not fit"};
  out.resize(out.size() - zs.avail_out);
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
