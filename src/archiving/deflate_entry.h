// Raw Deflate of one archive entry's data, fed in pieces, with the CRC-32 and the sizes that
// the entry's data descriptor and central record need. Knows nothing of the archive layout,
// so entries can be compressed anywhere (another thread, ahead of time) and laid in later by
// ZipBuilder with the same bytes. One Deflater is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

// The level every archive uses, chosen with bench/zip_bench on generated HTML pages: past 6
// archives shrink by under 1% for a third more time; below it they grow 2-6% while fetching,
// not compressing, is what a list waits for.
constexpr int kDeflateLevel = 6;

// What an entry's headers say about its data once it is complete.
struct EntrySums {
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// Compresses a sequence of entries, one at a time: add() pieces of the data, then finish().
// The compressed bytes depend only on the data and the level, not on how it was cut into
// pieces. Copies are deleted: the object owns a zlib stream.
class Deflater {
 public:
  explicit Deflater(int level = kDeflateLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses data and appends the compressed bytes ready so far to out.
  MaybeError add(std::string_view data, std::string& out);

  // Ends the entry: appends the remaining compressed bytes to out and returns the entry's
  // sums. Afterwards the Deflater is ready for the next entry.
  Result<EntrySums> finish(std::string& out);

 private:
  MaybeError run(std::string_view data, int flush, std::string& out);

  struct State;
  std::unique_ptr<State> state_;
  EntrySums sums_;
};

// Sums of data that is stored as is (a directory entry has none).
EntrySums storedSums(std::string_view data);

// Compresses data that is whole in memory in one call (ISA-L's level 1) and appends the raw
// Deflate bytes to out, which grows by deflateWholeBound of data's size while it compresses.
// Any thread; each keeps its own compressor.
Result<EntrySums> deflateWhole(std::string_view data, std::string& out);
uint64_t deflateWholeBound(uint64_t size);
