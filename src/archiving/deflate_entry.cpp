#include "archiving/deflate_entry.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

struct Deflater::State {
  z_stream zs{};
  bool ok = false;
  std::string initError;
};

namespace {

// Raw Deflate (negative window bits): the archive's headers carry the CRC, not zlib's wrapper.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;
// Enough room that a 128 KiB piece of input seldom needs a second round.
constexpr size_t kOutStep = 64 * 1024;

Error zlibError(const char* op, int rc, const z_stream& zs) {
  return Error{std::string(op) + ": " + (zs.msg ? zs.msg : zError(rc))};
}

}  // namespace

Deflater::Deflater(int level) : state_(std::make_unique<State>()) {
  int rc = deflateInit2(&state_->zs, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  state_->ok = rc == Z_OK;
  if (!state_->ok) state_->initError = zlibError("deflateInit", rc, state_->zs).text;
}

Deflater::~Deflater() {
  if (state_->ok) deflateEnd(&state_->zs);
}

MaybeError Deflater::run(std::string_view data, int flush, std::string& out) {
  if (!state_->ok) return Error{state_->initError};
  z_stream& zs = state_->zs;
  // zlib's counters are 32-bit uInt, so large pieces are fed in slices.
  constexpr size_t kMaxSlice = 1u << 30;
  while (true) {
    size_t slice = data.size() < kMaxSlice ? data.size() : kMaxSlice;
    int sliceFlush = slice == data.size() ? flush : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(slice);
    int rc;
    do {
      size_t used = out.size();
      out.resize(used + kOutStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(kOutStep);
      rc = deflate(&zs, sliceFlush);
      out.resize(used + kOutStep - zs.avail_out);
      sums_.compressedSize += kOutStep - zs.avail_out;
      if (rc == Z_STREAM_ERROR) return zlibError("deflate", rc, zs);
      // With Z_NO_FLUSH zlib is done once it has taken all input and left output room.
    } while (sliceFlush == Z_FINISH ? rc != Z_STREAM_END : (zs.avail_in > 0 || zs.avail_out == 0));
    // crc32_z treats a null buffer as a request for the initial value, so empty slices are skipped.
    if (slice > 0) {
      sums_.crc32 = static_cast<uint32_t>(crc32_z(sums_.crc32, reinterpret_cast<const Bytef*>(data.data()), slice));
    }
    sums_.uncompressedSize += slice;
    data.remove_prefix(slice);
    if (data.empty()) return std::nullopt;
  }
}

MaybeError Deflater::add(std::string_view data, std::string& out) {
  if (data.empty()) return std::nullopt;
  return run(data, Z_NO_FLUSH, out);
}

Result<EntrySums> Deflater::finish(std::string& out) {
  MaybeError err = run({}, Z_FINISH, out);
  EntrySums sums = sums_;
  sums_ = EntrySums{};
  if (state_->ok) deflateReset(&state_->zs);
  if (err) return *err;
  return sums;
}

EntrySums storedSums(std::string_view data) {
  EntrySums sums;
  if (!data.empty()) sums.crc32 = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  sums.compressedSize = data.size();
  sums.uncompressedSize = data.size();
  return sums;
}

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

uint64_t deflateWholeBound(uint64_t size) { return libdeflate_deflate_compress_bound(nullptr, size); }

Result<EntrySums> deflateWhole(std::string_view data, std::string& out) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kWholeDeflateLevel));
  if (!compressor) return Error{"deflate: out of memory"};
  size_t used = out.size();
  out.resize(used + libdeflate_deflate_compress_bound(compressor.get(), data.size()));
  size_t n = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), out.data() + used, out.size() - used);
  // The buffer has the bound's room, so a zero result cannot happen; it would be a broken library.
  if (n == 0 && !data.empty()) return Error{"deflate: compressed data did not fit"};
  out.resize(used + n);
  EntrySums sums;
  sums.crc32 = libdeflate_crc32(0, data.data(), data.size());
  sums.compressedSize = n;
  sums.uncompressedSize = data.size();
  return sums;
}
