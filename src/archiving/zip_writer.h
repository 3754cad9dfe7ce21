// Lays entries into a ZIP archive: local header, data, data descriptor per entry, then the
// central directory and end records, with ZIP64 records wherever a classic field would
// overflow. Takes data already compressed (deflate_entry.h) and writes through a buffer to a
// file it does not own. One ZipBuilder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "archiving/deflate_entry.h"
#include "common/error.h"
#include "common/file.h"

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

// What an entry's headers say before its data is seen.
struct ZipEntryHeader {
  // Stored as these bytes, flagged as UTF-8 when they are UTF-8 and not plain ASCII; a
  // directory's name ends in "/".
  std::string name;
  uint16_t method = kMethodDeflate;
  uint32_t mode = 0;           // st_mode: Unix type and permission bits
  time_t modTime = 0;          // written as MS-DOS date and time in UTC
  // The uncompressed size expected (from stat). When it could reach 4 GiB the local header
  // gets a ZIP64 extra field and the data descriptor 8-byte sizes.
  uint64_t sizeHint = 0;
};

// Builds one archive. After the first error every call returns that error again, so a caller
// may check only the last call; finish() must still be called to flush what was written.
class ZipBuilder {
 public:
  // REQUIRES: fd stays open while the builder is in use. fileName names the file in errors,
  // and its scratch file for the central directory goes beside it.
  ZipBuilder(int fd, std::string fileName);
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // Writes the entry's local header. REQUIRES: no entry open, finish() not called.
  MaybeError beginEntry(const ZipEntryHeader& header);
  // Appends bytes of the open entry's data as it is stored (compressed for Deflate).
  MaybeError addData(std::string_view bytes);
  // The same for length bytes of fd from offset, copied inside the kernel where it can.
  // fdName names fd in errors. REQUIRES: the archive's fd is not in O_APPEND mode.
  MaybeError addDataFromFile(int fd, uint64_t offset, uint64_t length, std::string_view fdName);
  // Writes the data descriptor and records the entry for the central directory. Fails when
  // the sizes reached 4 GiB although the local header was written without ZIP64 fields.
  MaybeError endEntry(const EntrySums& sums);
  // beginEntry, addData and endEntry in one call, for an entry whose data is at hand.
  MaybeError addEntry(const ZipEntryHeader& header, std::string_view bytes, const EntrySums& sums);

  // Writes the central directory of the ended entries (an entry still open is left out) and
  // the end records, and flushes the buffer. Closing the file is the caller's.
  MaybeError finish();

  uint64_t numEntries() const { return numEntries_; }
  // Bytes of the archive so far, flushed or not.
  uint64_t size() const { return offset_; }

 private:
  MaybeError put(std::string_view bytes);
  MaybeError flush();
  MaybeError fail(Error err);
  MaybeError spillCentral();
  MaybeError putSpilledCentral();

  int fd_;
  std::string fileName_;
  std::string buffer_;
  std::string central_;      // central directory records of the ended entries not yet spilled
  // Records spilled to a scratch file beside the archive (createScratchFile), so that memory
  // does not grow with the number of entries. Where none can be made they stay in central_.
  Fd spill_;
  uint64_t spilled_ = 0;
  bool spillUnavailable_ = false;
  uint64_t offset_ = 0;      // the archive's size so far
  uint64_t numEntries_ = 0;
  MaybeError error_;
  bool finished_ = false;

  // The open entry.
  bool entryOpen_ = false;
  ZipEntryHeader entry_;
  uint64_t entryOffset_ = 0;
  uint64_t entryDataSize_ = 0;
  bool entryZip64_ = false;  // local header carries ZIP64 sizes
  uint16_t entryVersion_ = 0;
  uint16_t entryDosTime_ = 0;
  uint16_t entryDosDate_ = 0;
};
