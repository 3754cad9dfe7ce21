#include "archiving/deflate_entry.h"

#include <isa-l/igzip_lib.h>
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

// ISA-L's level 1 in one stateless call: on generated HTML pages 1.6 times libdeflate's level-1
// speed (23 against 37 µs for a page of 8 KiB) for archives 3 % larger (docs/GUIDE.md);
// compressing was a quarter of a small page's cost. Its stream (82 KiB) is made once per
// thread; stateless level 1 needs no level buffer.
constexpr uint32_t kWholeIsalLevel = 1;
// A stored block's header for each 64 KiB, the final block's and ISA-L's header room.
constexpr uint64_t kStoredBlockBytes = 65535;

}  // namespace

uint64_t deflateWholeBound(uint64_t size) {
  return size + 5 * (size / kStoredBlockBytes + 1) + ISAL_DEF_MAX_HDR_SIZE;
}

Result<EntrySums> deflateWhole(std::string_view data, std::string& out) {
  if (data.size() > UINT32_MAX) return Error{"deflate: page too large to compress whole"};
  thread_local std::unique_ptr<isal_zstream> stream = std::make_unique<isal_zstream>();
  isal_zstream& zs = *stream;
  isal_deflate_stateless_init(&zs);
  zs.level = kWholeIsalLevel;
  zs.gzip_flag = IGZIP_DEFLATE;
  zs.flush = NO_FLUSH;
  zs.end_of_stream = 1;
  size_t used = out.size();
  out.resize(used + deflateWholeBound(data.size()));
  zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uint32_t>(data.size());
  zs.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
  zs.avail_out = static_cast<uint32_t>(out.size() - used);
  // The bound leaves room for stored blocks, which ISA-L falls back to where compressing does
  // not pay; an overflow would be a broken library.
  if (isal_deflate_stateless(&zs) != COMP_OK || zs.avail_in != 0) return Error{"deflate: compressed data did not fit"};
  const size_t n = zs.total_out;
  out.resize(used + n);
  EntrySums sums;
  sums.crc32 = libdeflate_crc32(0, data.data(), data.size());
  sums.compressedSize = n;
  sums.uncompressedSize = data.size();
  return sums;
}
