/*
 * Judges from a file's own bytes whether it is an archive of the given list. isArchiveOf starts at
 * the end of the file, where findCentralDirectory turns the end records into a CentralDirectory,
 * then walks the records in that range forward and checks each for the marks this writer leaves. A
 * wrong layout gives false, while a failed read gives an error, so a caller can tell the two
 * apart. Local headers and entry data are not read there. startsWithZipSignature is a separate,
 * looser test of the first four bytes.
 */
#include "archiving/own_archive.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archiving/zip_format.h"
#include "common/file.h"

namespace {

constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kChunk = 64 * 1024;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The cast comes before the shift because a uint16_t promotes to signed int, which a high half of
// 0x8000 or more would overflow.
uint32_t get32(const unsigned char* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const unsigned char* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Reads exactly size bytes at offset; false when the file ends first.
Result<bool> readAt(int fd, uint64_t offset, unsigned char* out, size_t size, const std::string& path) {
  auto got = preadFull(fd, reinterpret_cast<char*>(out), size, offset, path);
  if (!got) return got.error();
  return *got == size;
}

// Holds what the file claims about itself; isArchiveOf must check offset and size against end
// before reading by them.
struct CentralDirectory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t end = 0;  // where the records after it begin
};

// The central directory the end records describe, or nullopt when they are not this
// writer's: an end record closing the file, with a ZIP64 pair before it where a field overflows.
Result<std::optional<CentralDirectory>> findCentralDirectory(int fd, uint64_t fileSize, const std::string& path) {
  unsigned char end[kEndSize];
  // Checked first, since the unsigned subtraction below would wrap for a shorter file.
  if (fileSize < kEndSize) return std::optional<CentralDirectory>();
  auto got = readAt(fd, fileSize - kEndSize, end, kEndSize, path);
  if (!got) return got.error();
  if (!*got || get32(end) != kEndSig || get16(end + 4) != 0 || get16(end + 6) != 0 || get16(end + 20) != 0) {
    return std::optional<CentralDirectory>();
  }
  CentralDirectory cd{get16(end + 10), get32(end + 16), get32(end + 12), fileSize - kEndSize};
  // A field at its maximum means that the real value is in the ZIP64 record, so even exactly 65535
  // entries need the pair.
  if (cd.entries != 0xffff && cd.offset != 0xffffffff && cd.size != 0xffffffff) return std::optional(cd);

  unsigned char locator[kZip64LocatorSize];
  unsigned char end64[kZip64EndSize];
  if (fileSize < kEndSize + kZip64LocatorSize) return std::optional<CentralDirectory>();
  got = readAt(fd, fileSize - kEndSize - kZip64LocatorSize, locator, sizeof locator, path);
  if (!got) return got.error();
  if (!*got || get32(locator) != kZip64LocatorSig) return std::optional<CentralDirectory>();
  uint64_t end64Offset = get64(locator + 8);
  // The three records must touch: in a file of 1000 bytes the locator starts at 958, so the ZIP64
  // record must start at 902.
  if (end64Offset + kZip64EndSize != fileSize - kEndSize - kZip64LocatorSize) return std::optional<CentralDirectory>();
  got = readAt(fd, end64Offset, end64, sizeof end64, path);
  if (!got) return got.error();
  // The record's size field leaves out the signature and itself, 12 bytes, so it must hold 44; a
  // longer record with extra data is refused.
  if (!*got || get32(end64) != kZip64EndSig || get64(end64 + 4) != kZip64EndSize - 12) {
    return std::optional<CentralDirectory>();
  }
  return std::optional(CentralDirectory{get64(end64 + 32), get64(end64 + 48), get64(end64 + 40), end64Offset});
}

}  // namespace

Result<bool> isArchiveOf(const std::string& path, std::string_view rootName, std::string_view lastName) {
  // A link is never an archive of ours: renaming over it would lose the link.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return sysError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return false;
  // The name may come to mean something else after lstat, so the open neither follows a link nor
  // waits on a FIFO, and the type is checked again on the descriptor.
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!file) return file.error();
  if (fstat(file->get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return false;
  auto found = findCentralDirectory(file->get(), static_cast<uint64_t>(st.st_size), path);
  if (!found) return found.error();
  if (!*found) return false;
  const CentralDirectory& cd = **found;
  // Two entries are the least possible: the directory and the last name. Testing offset against
  // end first keeps the subtraction from wrapping.
  if (cd.entries < 2 || cd.offset > cd.end || cd.end - cd.offset != cd.size) return false;

  const std::string dirEntry = std::string(rootName) + "/";
  const std::string expectedLast = dirEntry + std::string(lastName);
  std::string buf;
  size_t start = 0;  // of the unread part of buf
  uint64_t next = cd.offset;  // file offset of the byte after buf
  // Makes at least want bytes available from start; false when the directory ends first.
  auto fill = [&](size_t want) -> Result<bool> {
    if (buf.size() - start >= want) return true;
    buf.erase(0, start);
    start = 0;
    while (buf.size() < want) {
      if (next >= cd.end) return false;
      // Small records share one read of kChunk, but a record can reach 46 + 65535 + 65535 = 131116
      // bytes, so a larger want is read whole. The directory's end caps both.
      size_t piece = static_cast<size_t>(std::min<uint64_t>(std::max(kChunk, want - buf.size()), cd.end - next));
      size_t old = buf.size();
      buf.resize(old + piece);
      auto got = readAt(file->get(), next, reinterpret_cast<unsigned char*>(buf.data() + old), piece, path);
      if (!got) return got.error();
      if (!*got) return false;
      next += piece;
    }
    return true;
  };
  std::string lastEntry;
  for (uint64_t i = 0; i < cd.entries; i++) {
    auto got = fill(kCentralHeaderSize);
    if (!got) return got.error();
    if (!*got) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + start);
    // The UTF-8 flag is masked out, so names with and without it pass. The last test demands an
    // empty entry comment, which is why recordLen below counts none.
    if (get32(h) != kCentralHeaderSig || get16(h + 4) != kVersionMadeBy ||
        (get16(h + 8) & ~kFlagUtf8Name) != kFlags || get16(h + 32) != 0) {
      return false;
    }
    size_t nameLen = get16(h + 28);
    size_t recordLen = kCentralHeaderSize + nameLen + get16(h + 30);
    got = fill(recordLen);
    if (!got) return got.error();
    if (!*got) return false;
    h = reinterpret_cast<const unsigned char*>(buf.data() + start);  // buf may have moved
    std::string_view name(buf.data() + start + kCentralHeaderSize, nameLen);
    if (i == 0) {
      if (name != dirEntry || get16(h + 10) != 0) return false;  // the stored directory entry
    } else if (!name.starts_with(dirEntry)) {
      return false;
    }
    // Copied, because name points into buf, which the next fill may shift or reallocate.
    if (i + 1 == cd.entries) lastEntry = name;
    start += recordLen;
  }
  // Nothing but the records counted lies between the directory's start and its end.
  return lastEntry == expectedLast && start == buf.size() && next == cd.end;
}

bool startsWithZipSignature(const std::string& path) {
  // Links are followed here, unlike in isArchiveOf, and a file that cannot be opened or read
  // counts as false.
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return false;
  struct stat st;
  if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[4];
  auto got = readAt(file->get(), 0, head, sizeof head, path);
  return got && *got && (get32(head) == kLocalHeaderSig || get32(head) == kEndSig);
}
