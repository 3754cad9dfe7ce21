/*
 * Lays out the archive front to back without seeking back. Each entry goes from beginEntry through
 * addData or addDataFromFile to endEntry, and finish closes the archive. Bytes reach the archive's
 * fd through put's buffer or, for long runs, directly after a flush; both ways advance offset_,
 * from which the header and directory offsets are taken. beginEntry settles the width of the sizes
 * before they are known, and endEntry must keep to that choice. The central records gather in
 * central_ and spill to a scratch file, and finish copies them back in the same order. The first
 * failure is kept in error_ and stops all later output.
 */
#include "archiving/zip_writer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "archiving/pending_file.h"
#include "archiving/zip_format.h"
#include "common/file.h"
#include "common/text.h"

namespace {

constexpr uint16_t kZip64ExtraId = 0x0001;

// A classic 32-bit field holding this value means "see the ZIP64 record", so it is the first
// value that does not fit; likewise 0xFFFF for entry counts.
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax16 = 0xFFFF;

constexpr size_t kBufferSize = 256 * 1024;
// Checked after a whole record is appended, so central_ can pass this by part of one record.
constexpr size_t kCentralSpillBytes = 256 * 1024;

constexpr uint32_t kMsDosDirectory = 0x10;
constexpr uint32_t kMsDosReadOnly = 0x01;

// Only names that need it carry the UTF-8 flag: plain ASCII reads the same either way, and a
// name that is not UTF-8 would be garbled by a reader that believed the flag.
uint16_t flagsForName(std::string_view name) {
  // "a.html" gets 0x0008. "é.html", whose first character takes two bytes, gets 0x0808. A name
  // with one undecodable byte gets 0x0008, whatever came before that byte.
  bool ascii = true;
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    size_t len = decodeUtf8(name, i, c);
    if (len == 0) return kFlags;
    ascii = ascii && len == 1;
    i += len;
  }
  return ascii ? kFlags : kFlags | kFlagUtf8Name;
}

// ZIP fields are little-endian. Shifting gives that order on any host: 0x0314 is stored as the
// bytes 14 03.
void putFixed16(std::string& dst, uint16_t v) {
  char buf[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  dst.append(buf, 2);
}

void putFixed32(std::string& dst, uint32_t v) {
  char buf[4];
  for (int i = 0; i < 4; i++) buf[i] = static_cast<char>(v >> (8 * i));
  dst.append(buf, 4);
}

void putFixed64(std::string& dst, uint64_t v) {
  char buf[8];
  for (int i = 0; i < 8; i++) buf[i] = static_cast<char>(v >> (8 * i));
  dst.append(buf, 8);
}

// A 32-bit field's value: the value itself, or the marker when the ZIP64 record holds it.
uint32_t field32(uint64_t v) { return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v); }

// The largest output zlib's deflate can make from n bytes (its deflateBound for the default
// memLevel, plus slack), so that a file just under 4 GiB that does not compress still gets
// ZIP64 fields.
uint64_t deflateWorstCase(uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 64; }

// The date packs years since 1980, month and day into 7, 4 and 5 bits; the time packs hours,
// minutes and two-second steps into 5, 6 and 5, so an odd second is rounded down. 2024-03-05
// 14:30:21 UTC gives date 44, 3, 5 (0x5865) and time 14, 30, 10 (0x73CA).
void dosDateTime(time_t t, uint16_t& dosTime, uint16_t& dosDate) {
  struct tm tm {};
  if (!gmtime_r(&t, &tm) || tm.tm_year < 80) {
    // MS-DOS dates start in 1980.
    dosTime = 0;
    // Month and day count from 1, so the earliest date is 1 January 1980, not zero.
    dosDate = (1 << 5) | 1;
    return;
  }
  // tm_year counts from 1900, so 207 is 2107, the last year 7 bits can hold. Later times are held
  // at 2107-12-31 23:59:58; otherwise 2108 would wrap round to 1980.
  if (tm.tm_year > 207) {
    dosTime = (23 << 11) | (59 << 5) | 29;
    dosDate = (127 << 9) | (12 << 5) | 31;
    return;
  }
  dosTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dosDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

uint32_t externalAttributes(uint32_t mode) {
  // The Unix mode goes in the high half, which readers consult because kVersionMadeBy names a Unix
  // host; the low byte repeats what MS-DOS attributes can express. A directory of mode 040755
  // gives 0x41ED0010.
  uint32_t attrs = (mode & 0xFFFF) << 16;
  if (S_ISDIR(mode)) attrs |= kMsDosDirectory;
  if (!(mode & S_IWUSR)) attrs |= kMsDosReadOnly;
  return attrs;
}

}  // namespace

ZipBuilder::ZipBuilder(int fd, std::string fileName) : fd_(fd), fileName_(std::move(fileName)) {
  buffer_.reserve(kBufferSize);
}

MaybeError ZipBuilder::fail(Error err) {
  error_ = std::move(err);
  return error_;
}

MaybeError ZipBuilder::flush() {
  if (buffer_.empty()) return std::nullopt;
  MaybeError err = writeAll(fd_, buffer_, fileName_);
  // Emptied even when the write failed: part of it may already be in the file, and error_ keeps
  // put from adding more.
  buffer_.clear();
  if (err) return fail(std::move(*err));
  return std::nullopt;
}

MaybeError ZipBuilder::put(std::string_view bytes) {
  if (error_) return error_;
  // Counts bytes when they are accepted, not when they are written, so offset_ is the position the
  // next byte will have in the archive.
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return std::nullopt;
  }
  // With 200,000 bytes held, 70,000 more would pass 262,144, so the held bytes go out first and
  // the new ones start the buffer again. A run of a full buffer or more skips the buffer, which
  // the flush has just emptied, so order is kept.
  if (auto err = flush()) return err;
  if (bytes.size() < kBufferSize) {
    buffer_.append(bytes);
    return std::nullopt;
  }
  if (auto err = writeAll(fd_, bytes, fileName_)) return fail(std::move(*err));
  return std::nullopt;
}

MaybeError ZipBuilder::beginEntry(const ZipEntryHeader& header) {
  assert(!entryOpen_ && !finished_);
  if (error_) return error_;
  // The length field has 16 bits: 65,535 bytes still fit, while 65,536 would be stored as 0.
  if (header.name.size() > kMax16) return fail(Error{"zip " + header.name.substr(0, 64) + "...: name too long"});
  entry_ = header;
  entryOpen_ = true;
  entryOffset_ = offset_;
  entryDataSize_ = 0;
  // Decided from the hint, because the header goes out before the data. A hint of 4,294,000,000 is
  // below the limit, but its worst case of 4,295,310,614 is not, so it gets ZIP64. The first test
  // also catches hints so large that the worst case would wrap.
  entryZip64_ = header.sizeHint >= kMax32 || deflateWorstCase(header.sizeHint) >= kMax32;
  // An entry that starts past the limit needs ZIP64 for its offset in the central record, even
  // when its sizes are small.
  entryVersion_ = entryZip64_ || entryOffset_ >= kMax32 ? kVersionNeededZip64 : kVersionNeeded;
  dosDateTime(header.modTime, entryDosTime_, entryDosDate_);

  std::string h;
  h.reserve(30 + header.name.size() + 20);
  putFixed32(h, kLocalHeaderSig);
  putFixed16(h, entryVersion_);
  putFixed16(h, flagsForName(header.name));
  putFixed16(h, header.method);
  putFixed16(h, entryDosTime_);
  putFixed16(h, entryDosDate_);
  // crc and sizes are in the data descriptor.
  putFixed32(h, 0);
  // The marker sends readers to the extra field below, whose sizes stay zero because the real ones
  // follow in the descriptor.
  putFixed32(h, entryZip64_ ? static_cast<uint32_t>(kMax32) : 0);
  putFixed32(h, entryZip64_ ? static_cast<uint32_t>(kMax32) : 0);
  putFixed16(h, static_cast<uint16_t>(header.name.size()));
  // Two bytes of id, two of length and two 8-byte sizes.
  putFixed16(h, entryZip64_ ? 20 : 0);
  h.append(header.name);
  if (entryZip64_) {
    putFixed16(h, kZip64ExtraId);
    putFixed16(h, 16);
    putFixed64(h, 0);
    putFixed64(h, 0);
  }
  return put(h);
}

MaybeError ZipBuilder::addData(std::string_view bytes) {
  assert(entryOpen_);
  entryDataSize_ += bytes.size();
  return put(bytes);
}

MaybeError ZipBuilder::addDataFromFile(int fd, uint64_t offset, uint64_t length, std::string_view fdName) {
  assert(entryOpen_);
  if (error_) return error_;
  entryDataSize_ += length;
  // Short pieces go through the buffer: one read beats a flush and a copy call.
  if (length <= kBufferSize / 4) {
    std::string piece(length, '\0');
    auto got = preadFull(fd, piece.data(), piece.size(), offset, fdName);
    if (!got) return fail(got.error());
    if (*got < piece.size()) return fail(sysError("read", fdName, EIO));
    return put(piece);
  }
  // The copy below writes at the archive fd's own position, so bytes still in the buffer must
  // reach the file first.
  if (auto err = flush()) return err;
  offset_ += length;
  auto in = static_cast<off_t>(offset);
  bool kernelCopy = true;
  for (uint64_t left = length; left > 0;) {
    ssize_t n;
    if (kernelCopy) {
      // Advances in by the bytes copied and leaves fd's own position alone. It may copy less than
      // asked, hence the loop; a switch to user space carries on from in.
      n = ::copy_file_range(fd, &in, fd_, nullptr, left, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernelCopy = false;  // not between these files: copy through user space
        continue;
      }
    } else {
      char chunk[64 * 1024];
      auto got = preadFull(fd, chunk, left < sizeof chunk ? left : sizeof chunk, static_cast<uint64_t>(in), fdName);
      if (!got) return fail(got.error());
      n = static_cast<ssize_t>(*got);
      if (auto err = writeAll(fd_, std::string_view(chunk, *got), fileName_)) return fail(std::move(*err));
      in += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError(kernelCopy ? "copy" : "read", fdName, errno));
    // The source ended before length bytes were read. The entry cannot be completed, so this is an
    // error rather than a short copy.
    if (n == 0) return fail(sysError("read", fdName, EIO));
    left -= static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

MaybeError ZipBuilder::endEntry(const EntrySums& sums) {
  assert(entryOpen_);
  entryOpen_ = false;
  if (error_) return error_;
  // Catches a caller whose sums do not belong to the data it added; readers would otherwise look
  // for the next record in the wrong place.
  if (sums.compressedSize != entryDataSize_) {
    return fail(Error{"zip " + entry_.name + ": " + std::to_string(entryDataSize_) +
                      " bytes of data written but " + std::to_string(sums.compressedSize) + " declared"});
  }
  bool overflow = sums.compressedSize >= kMax32 || sums.uncompressedSize >= kMax32;
  if (overflow && !entryZip64_) {
    return fail(Error{"zip " + entry_.name + ": file grew to 4 GiB or more while it was archived"});
  }

  std::string d;
  putFixed32(d, kDataDescriptorSig);
  putFixed32(d, sums.crc32);
  // The width follows the local header, not the actual sizes, because readers infer it from there.
  // A file expected at 5 GiB that ends at 10 bytes still gets 8-byte sizes.
  if (entryZip64_) {
    putFixed64(d, sums.compressedSize);
    putFixed64(d, sums.uncompressedSize);
  } else {
    putFixed32(d, static_cast<uint32_t>(sums.compressedSize));
    putFixed32(d, static_cast<uint32_t>(sums.uncompressedSize));
  }
  if (auto err = put(d)) return err;

  // The central record's ZIP64 field holds, in this order, only the values that overflow.
  std::string extra;
  // These tests must match field32, since a reader expects one 8-byte value here for each marker
  // it finds. A small entry at offset 5 GiB has only its offset here: 8 bytes, or 12 with id and
  // length.
  if (sums.uncompressedSize >= kMax32) putFixed64(extra, sums.uncompressedSize);
  if (sums.compressedSize >= kMax32) putFixed64(extra, sums.compressedSize);
  if (entryOffset_ >= kMax32) putFixed64(extra, entryOffset_);

  std::string& c = central_;
  putFixed32(c, kCentralHeaderSig);
  putFixed16(c, kVersionMadeBy);
  putFixed16(c, entryVersion_);
  putFixed16(c, flagsForName(entry_.name));
  putFixed16(c, entry_.method);
  putFixed16(c, entryDosTime_);
  putFixed16(c, entryDosDate_);
  putFixed32(c, sums.crc32);
  putFixed32(c, field32(sums.compressedSize));
  putFixed32(c, field32(sums.uncompressedSize));
  putFixed16(c, static_cast<uint16_t>(entry_.name.size()));
  putFixed16(c, static_cast<uint16_t>(extra.empty() ? 0 : 4 + extra.size()));
  putFixed16(c, 0);  // comment length
  putFixed16(c, 0);  // disk number
  putFixed16(c, 0);  // internal attributes
  putFixed32(c, externalAttributes(entry_.mode));
  putFixed32(c, field32(entryOffset_));
  c.append(entry_.name);
  if (!extra.empty()) {
    putFixed16(c, kZip64ExtraId);
    putFixed16(c, static_cast<uint16_t>(extra.size()));
    c.append(extra);
  }
  numEntries_++;
  if (central_.size() >= kCentralSpillBytes) return spillCentral();
  return std::nullopt;
}

MaybeError ZipBuilder::spillCentral() {
  if (!spill_.isOpen()) {
    if (spillUnavailable_) return std::nullopt;
    auto spill = createScratchFile(fileName_);
    if (!spill) {
      // No room beside the archive: the records stay in memory instead.
      spillUnavailable_ = true;
      return std::nullopt;
    }
    spill_ = std::move(*spill);
  }
  // A failure here is final, unlike a missing scratch file: part of the records may have been
  // written, so they can't simply stay in memory.
  if (auto err = writeAll(spill_.get(), central_, fileName_)) return fail(std::move(*err));
  spilled_ += central_.size();
  central_.clear();
  return std::nullopt;
}

MaybeError ZipBuilder::putSpilledCentral() {
  const std::string name = "the central directory of " + fileName_;
  std::string chunk(kBufferSize, '\0');
  for (uint64_t done = 0; done < spilled_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), spilled_ - done));
    // Reads at explicit offsets from 0, so the position left by the spilling writes does not
    // matter.
    auto got = preadFull(spill_.get(), chunk.data(), want, done, name);
    if (!got) return fail(got.error());
    if (*got < want) return fail(sysError("read", name, EIO));
    if (auto err = put(std::string_view(chunk.data(), want))) return err;
    done += want;
  }
  return std::nullopt;
}

MaybeError ZipBuilder::addEntry(const ZipEntryHeader& header, std::string_view bytes, const EntrySums& sums) {
  if (auto err = beginEntry(header)) {
    // beginEntry can fail after it has marked the entry open. Left so, the next beginEntry would
    // trip its assert before it could return the stored error.
    entryOpen_ = false;
    return err;
  }
  if (auto err = addData(bytes)) {
    entryOpen_ = false;
    return err;
  }
  return endEntry(sums);
}

MaybeError ZipBuilder::finish() {
  assert(!finished_);
  finished_ = true;
  entryOpen_ = false;
  if (error_) return error_;

  // Taken before any central record is put, while offset_ is still where the directory starts.
  uint64_t centralOffset = offset_;
  uint64_t centralSize = spilled_ + central_.size();
  // Spilled records are older than those in central_, so they go first to keep the entries' order.
  if (spilled_ > 0) {
    if (auto err = putSpilledCentral()) return err;
    spill_ = Fd();
  }
  if (auto err = put(central_)) return err;
  std::string().swap(central_);

  std::string e;
  // The limits themselves count as overflow because they are the markers: 65,534 entries fit the
  // classic record, 65,535 need ZIP64.
  bool zip64 = numEntries_ >= kMax16 || centralSize >= kMax32 || centralOffset >= kMax32;
  if (zip64) {
    // put(central_) has already advanced offset_, and e is not yet put, so this is where the ZIP64
    // end record will start.
    uint64_t zip64EndOffset = offset_;
    putFixed32(e, kZip64EndSig);
    // Leaves out the signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    putFixed64(e, 44);  // size of the rest of this record
    putFixed16(e, kVersionMadeBy);
    putFixed16(e, kVersionNeededZip64);
    putFixed32(e, 0);  // this disk
    putFixed32(e, 0);  // disk of the central directory
    putFixed64(e, numEntries_);
    putFixed64(e, numEntries_);
    putFixed64(e, centralSize);
    putFixed64(e, centralOffset);

    putFixed32(e, kZip64LocatorSig);
    putFixed32(e, 0);  // disk of the ZIP64 end record
    putFixed64(e, zip64EndOffset);
    putFixed32(e, 1);  // number of disks
  }
  uint16_t count16 = numEntries_ >= kMax16 ? static_cast<uint16_t>(kMax16) : static_cast<uint16_t>(numEntries_);
  putFixed32(e, kEndSig);
  putFixed16(e, 0);  // this disk
  putFixed16(e, 0);  // disk of the central directory
  putFixed16(e, count16);
  putFixed16(e, count16);
  putFixed32(e, field32(centralSize));
  putFixed32(e, field32(centralOffset));
  putFixed16(e, 0);  // comment length
  if (auto err = put(e)) return err;
  return flush();
}
