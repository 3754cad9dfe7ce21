/*
 * Checks an archive in two independent ways: by walking its bytes here, and by handing it to unzip
 * and Python through a shell. The walk maps the file, finds the end record by scanning backwards,
 * takes the directory's place from it or from the ZIP64 records, then steps through the central
 * records together with the entries they point to. Field reads go through a cursor whose failure
 * flag is sticky, so it is tested once after a batch of fields. Names, extra fields and data are
 * copied out of the mapping, so the results outlive it. The tool checks share one command runner,
 * which appends to its output string.
 */
#include "support/zip_reader.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Does no bounds check of its own: the caller must know that at + width lies within b. Bytes 50 4b
// 03 04 give 0x04034b50, because the loop starts at the highest byte and shifts it up.
uint64_t le(std::string_view b, size_t at, int width) {
  uint64_t v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and overwrite
  // the higher bits.
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Reads little-endian fields from a window of the file, failing instead of running past it.
struct Cursor {
  std::string_view bytes;
  size_t pos;
  // Once false it stays false: later reads return 0 or an empty view and pos no longer moves.
  // Callers can therefore read a whole header and test ok once before using the values.
  bool ok = true;

  uint64_t take(int width) {
    if (!ok || pos + width > bytes.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = le(bytes, pos, width);
    pos += width;
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  std::string_view view(uint64_t n) {
    if (!ok || pos + n > bytes.size()) {
      ok = false;
      return {};
    }
    std::string_view s = bytes.substr(pos, n);
    pos += n;
    return s;
  }
  std::string str(uint64_t n) { return std::string(view(n)); }
};

// The ZIP64 extended information field (id 1) in a run of extra fields, or nothing.
bool findZip64(const std::string& extra, std::string& body) {
  // Each field is a 2-byte id, a 2-byte size and that many bytes. Fewer than 4 bytes at the end
  // cannot hold a field header and are ignored; a size that runs past the end counts as no ZIP64
  // field. body is set only when the result is true.
  Cursor c{extra, 0};
  while (c.pos + 4 <= extra.size()) {
    uint16_t id = c.u16();
    uint16_t size = c.u16();
    std::string data = c.str(size);
    if (!c.ok) return false;
    if (id == 1) {
      body = data;
      return true;
    }
  }
  return false;
}

// Inflates raw Deflate data; reports its CRC and size, and keeps the bytes only if asked.
Result<std::string> inflateRaw(std::string_view in, uint32_t& crc, uint64_t& outSize, KeepData keep) {
  // Negative window bits tell zlib to expect raw Deflate with no zlib header or trailer, as ZIP
  // stores it; 15 is the largest window.
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return Error{"inflateInit failed"};
  std::string out;
  std::array<char, 1 << 16> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib counts input in 32-bit units; larger inputs are fed as they are used up.
  constexpr size_t kSlice = 1u << 30;
  // fed counts the bytes handed to zlib so far, not those it has consumed. A 2.5 GiB input goes in
  // as slices of 1 GiB, 1 GiB and 0.5 GiB.
  size_t fed = in.size() < kSlice ? in.size() : kSlice;
  zs.avail_in = static_cast<uInt>(fed);
  crc = 0;
  outSize = 0;
  int rc;
  do {
    if (zs.avail_in == 0 && fed < in.size()) {
      size_t more = in.size() - fed < kSlice ? in.size() - fed : kSlice;
      zs.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that ends too early lands here too: with nothing left to feed, inflate can make no
    // progress and returns Z_BUF_ERROR, so the loop cannot spin on a truncated stream.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error{std::string("inflate: ") + (zs.msg ? zs.msg : "error " + std::to_string(rc))};
    }
    size_t got = buf.size() - zs.avail_out;
    crc = static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), got));
    outSize += got;
    if (keep == KeepData::yes) out.append(buf.data(), got);
  } while (rc != Z_STREAM_END);
  // Deflate marks its own end, so a stream can finish before the recorded compressed size does.
  // Input left over, in zlib's hands or not yet fed, means that size is too large.
  bool allUsed = zs.avail_in == 0 && fed == in.size();
  inflateEnd(&zs);
  if (!allUsed) return Error{"inflate: bytes left after the end of the stream"};
  return out;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing the string, adding an escaped quote and reopening: it's becomes 'it'\''s'. An empty
// string becomes '', which still counts as an argument.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; returns its exit status and output (stdout and stderr together).
int runCommand(const std::string& cmd, std::string& output) {
  // The output is read to its end before pclose, so a command that prints more than a pipe holds
  // does not block. The result is -1 when the shell cannot be started or does not exit normally.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Arguments: the archive, the root directory (may be empty), then the entry names to limit the
// data test to. Any sys.exit with a message gives exit status 1 and prints the message to stderr,
// which is how a failure reaches the caller. Names that are not valid UTF-8 skip the name check,
// but are still compared on disk through their original bytes.
constexpr const char* kPythonCheck = R"(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
only = sys.argv[3:]
for name in only:
    z.read(name)  # raises on a bad CRC
bad = None if only else z.testzip()
if bad is not None:
    sys.exit("bad CRC or data in " + bad)
def stored(i):
    # Names without the UTF-8 flag are decoded as cp437, which maps every byte back.
    return i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
for i in z.infolist():
    try:
        text = stored(i).decode("utf-8")
    except UnicodeDecodeError:
        continue
    if i.filename != text:
        sys.exit("UTF-8 name shown as " + ascii(i.filename) + ", not " + ascii(text))
if len(sys.argv) > 2 and sys.argv[2]:
    root = os.fsencode(sys.argv[2])
    for i in z.infolist():
        p = os.path.join(root, stored(i))
        if i.is_dir():
            if not os.path.isdir(p):
                sys.exit("not a directory on disk: " + i.filename)
        else:
            with open(p, "rb") as f:
                if z.read(i) != f.read():
                    sys.exit("differs from the file: " + i.filename)
)";

}  // namespace

namespace {

// The whole file, mapped read-only so that archives larger than memory can be checked.
class MappedFile {
 public:
  // data_ is set only after a successful mapping, so an empty file or a failed open leaves nothing
  // to unmap.
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }
  bool open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    size_ = ok ? static_cast<size_t>(st.st_size) : 0;
    // mmap rejects a length of zero, so an empty file opens successfully with no mapping and
    // bytes() returns an empty view. The descriptor can be closed below because a mapping stays
    // valid without it.
    if (ok && size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      ok = p != MAP_FAILED;
      data_ = ok ? p : nullptr;
    }
    ::close(fd);
    return ok;
  }
  std::string_view bytes() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

// Stops at the first rule broken. With KeepData::no each entry is still decompressed and its CRC
// and size checked; only the bytes are dropped.
Result<ZipArchiveInfo> readZipArchive(const std::string& path, KeepData keep) {
  MappedFile file;
  if (!file.open(path)) return Error{"cannot open " + path};
  const std::string_view b = file.bytes();

  // The end record is the last 22 bytes plus a comment of up to 64 KiB.
  if (b.size() < 22) return Error{"too short for a ZIP archive"};
  size_t endAt = std::string::npos;
  // i is decremented in the condition, so the first position tried is size - 22 and the last can
  // be 0 without the unsigned index wrapping inside the body.
  for (size_t i = b.size() - 22 + 1; i-- > 0 && b.size() - i <= 22 + 0xFFFF;) {
    // The signature bytes may also occur inside the comment, so the comment length at offset 20
    // must reach exactly to the end of the file. In a 100-byte archive with no comment the match
    // is at 78: 78 + 22 + 0 = 100.
    if (le(b, i, 4) == 0x06054b50 && i + 22 + le(b, i + 20, 2) == b.size()) {
      endAt = i;
      break;
    }
  }
  if (endAt == std::string::npos) return Error{"no end of central directory record"};

  ZipArchiveInfo info;
  // Starts after the 4-byte signature. The search has shown that all 22 bytes are there, so ok
  // needs no test.
  Cursor e{b, endAt + 4};
  uint16_t disk = e.u16(), cdDisk = e.u16();
  uint16_t countDisk = e.u16();
  info.endEntryCount = e.u16();
  uint64_t count = info.endEntryCount;
  uint64_t cdSize = e.u32();
  uint64_t cdOffset = e.u32();
  if (disk != 0 || cdDisk != 0 || countDisk != info.endEntryCount) return Error{"multi-disk end record"};

  // The locator is 20 bytes and sits directly before the end record; the size test keeps endAt -
  // 20 from wrapping. The cursor below starts 4 bytes in, past the signature matched here.
  if (endAt >= 20 && le(b, endAt - 20, 4) == 0x07064b50) {
    info.zip64End = true;
    Cursor l{b, endAt - 16};
    l.u32();
    uint64_t z64At = l.u64();
    uint32_t disks = l.u32();
    if (disks != 1) return Error{"zip64 locator: disks " + std::to_string(disks)};
    // The fixed ZIP64 end record is 56 bytes, so this leaves no room for extra data or a gap
    // between it and the locator.
    if (z64At + 56 != endAt - 20) return Error{"zip64 end record not directly before its locator"};
    Cursor z{b, z64At};
    if (z.u32() != 0x06064b50) return Error{"zip64 end record signature"};
    uint64_t recSize = z.u64();
    z.u16();  // made by
    uint16_t needed = z.u16();
    z.u32();
    z.u32();
    uint64_t countDisk64 = z.u64();
    uint64_t count64 = z.u64();
    uint64_t cdSize64 = z.u64();
    uint64_t cdOffset64 = z.u64();
    // The record's size field leaves out the signature and itself: 56 - 4 - 8 = 44.
    if (recSize != 44 || needed < 45 || countDisk64 != count64) return Error{"zip64 end record fields"};
    // Where the classic record has a real value it must agree with the ZIP64 one.
    if ((count != 0xFFFF && count != count64) || (cdSize != 0xFFFFFFFF && cdSize != cdSize64) ||
        (cdOffset != 0xFFFFFFFF && cdOffset != cdOffset64)) {
      return Error{"end record disagrees with zip64 end record"};
    }
    count = count64;
    cdSize = cdSize64;
    cdOffset = cdOffset64;
    if (cdOffset + cdSize != z64At) return Error{"central directory does not end at the zip64 end record"};
  } else {
    // All ones in a classic field means that the real value is in the ZIP64 record, so without a
    // locator the directory cannot be located.
    if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
      return Error{"end record points to zip64 records that are missing"};
    }
    if (cdOffset + cdSize != endAt) return Error{"central directory does not end at the end record"};
  }

  Cursor c{b, cdOffset};
  // Where the next local header must start: 0 for the first entry, then the end of the previous
  // entry's data or descriptor. This also requires central records to be in the order of the
  // entries.
  uint64_t expectOffset = 0;
  for (uint64_t n = 0; n < count; n++) {
    ZipEntryInfo z;
    std::string where = "central record " + std::to_string(n);
    if (c.u32() != 0x02014b50) return Error{where + ": signature"};
    z.versionMadeBy = c.u16();
    z.versionNeeded = c.u16();
    z.flags = c.u16();
    z.method = c.u16();
    z.dosTime = c.u16();
    z.dosDate = c.u16();
    z.crc32 = c.u32();
    z.compressedSize = c.u32();
    z.uncompressedSize = c.u32();
    uint16_t nameLen = c.u16(), extraLen = c.u16(), commentLen = c.u16();
    uint16_t diskStart = c.u16();
    c.u16();  // internal attributes
    z.externalAttrs = c.u32();
    z.localHeaderOffset = c.u32();
    z.name = c.str(nameLen);
    z.centralExtra = c.str(extraLen);
    c.str(commentLen);
    if (!c.ok) return Error{where + ": runs past the central directory"};
    where += " " + z.name;
    std::string z64;
    if (findZip64(z.centralExtra, z64)) {
      Cursor x{z64, 0};
      // The ZIP64 field holds only values whose 32-bit field is all ones, in this fixed order. If
      // just the offset is marked, the field must be 8 bytes; 16 bytes would leave x.pos at 8 and
      // fail the test below.
      if (z.uncompressedSize == 0xFFFFFFFF) z.uncompressedSize = x.u64();
      if (z.compressedSize == 0xFFFFFFFF) z.compressedSize = x.u64();
      if (z.localHeaderOffset == 0xFFFFFFFF) z.localHeaderOffset = x.u64();
      if (!x.ok || x.pos != z64.size()) return Error{where + ": zip64 field does not match the marked fields"};
    } else if (z.uncompressedSize == 0xFFFFFFFF || z.compressedSize == 0xFFFFFFFF ||
               z.localHeaderOffset == 0xFFFFFFFF) {
      return Error{where + ": field marked for zip64 but no zip64 field"};
    }
    if (diskStart != 0) return Error{where + ": disk start"};
    if (z.localHeaderOffset != expectOffset) {
      return Error{where + ": local header at " + std::to_string(z.localHeaderOffset) + ", expected " +
                   std::to_string(expectOffset)};
    }

    Cursor h{b, z.localHeaderOffset};
    if (h.u32() != 0x04034b50) return Error{where + ": local header signature"};
    uint16_t lNeeded = h.u16(), lFlags = h.u16(), lMethod = h.u16(), lTime = h.u16(), lDate = h.u16();
    z.localCrc32 = h.u32();
    z.localCompressedSize = h.u32();
    z.localUncompressedSize = h.u32();
    uint16_t lNameLen = h.u16(), lExtraLen = h.u16();
    std::string lName = h.str(lNameLen);
    z.localExtra = h.str(lExtraLen);
    if (!h.ok) return Error{where + ": local header runs past the file"};
    // CRC and sizes are left out here because a data descriptor or a ZIP64 field allows them to
    // differ; they have their own checks below.
    if (lNeeded != z.versionNeeded || lFlags != z.flags || lMethod != z.method || lTime != z.dosTime ||
        lDate != z.dosDate || lName != z.name) {
      return Error{where + ": local header disagrees with central record"};
    }
    std::string lz64;
    bool localZip64 = findZip64(z.localExtra, lz64);
    // A local field must carry both sizes, 8 bytes each, even if only one is too large for 32
    // bits. The local header has no offset, so 16 bytes is the whole field.
    if (localZip64 && (lz64.size() != 16 || z.localCompressedSize != 0xFFFFFFFF ||
                       z.localUncompressedSize != 0xFFFFFFFF)) {
      return Error{where + ": local zip64 field must hold both sizes"};
    }
    bool descriptor = z.flags & 0x0008;
    // With a local ZIP64 field both 32-bit sizes are known to be all ones from the check above, so
    // only the CRC can be compared with the central record.
    if (!descriptor && (z.localCrc32 != z.crc32 || (!localZip64 && (z.localCompressedSize != z.compressedSize ||
                                                                    z.localUncompressedSize != z.uncompressedSize)))) {
      return Error{where + ": local crc or sizes disagree with central record"};
    }
    // Bit 3 of the flags means that CRC and sizes follow the data, so the header has zeros. With a
    // ZIP64 field the sizes are all ones instead, and only the CRC must be zero.
    if (descriptor && (z.localCrc32 != 0 || (!localZip64 && (z.localCompressedSize != 0 || z.localUncompressedSize != 0)))) {
      return Error{where + ": local crc and sizes must be zero when a descriptor follows"};
    }
    if (z.versionNeeded < 45 && (localZip64 || !z64.empty())) return Error{where + ": zip64 needs version 45"};

    // The length comes from the central record, since the local one may be zero or all ones. h
    // already stands just after the local extra field, where the data begins.
    std::string_view raw = h.view(z.compressedSize);
    if (!h.ok) return Error{where + ": data runs past the file"};
    uint32_t crc = 0;
    uint64_t size = 0;
    if (z.method == 8) {
      auto data = inflateRaw(raw, crc, size, keep);
      if (!data) return Error{where + ": " + data.error().text};
      z.data = std::move(*data);
    } else if (z.method == 0) {
      // crc32_z takes a size_t length, so a stored entry of 4 GiB or more goes through in one
      // call.
      crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
      size = raw.size();
      if (keep == KeepData::yes) z.data = std::string(raw);
    } else {
      return Error{where + ": method " + std::to_string(z.method)};
    }
    if (crc != z.crc32 || size != z.uncompressedSize) return Error{where + ": data does not match crc or size"};

    if (descriptor) {
      size_t start = h.pos;
      // The descriptor's signature is optional, so the first word is either that or already the
      // CRC. Sizes take 8 bytes each with a local ZIP64 field, else 4: a signed descriptor is 24
      // or 16 bytes, one without a signature 20 or 12.
      uint32_t first = static_cast<uint32_t>(h.take(4));
      uint32_t dCrc = first == 0x08074b50 ? h.u32() : first;
      uint64_t dComp = localZip64 ? h.u64() : h.u32();
      uint64_t dUncomp = localZip64 ? h.u64() : h.u32();
      if (!h.ok) return Error{where + ": descriptor runs past the file"};
      if (dCrc != z.crc32 || dComp != z.compressedSize || dUncomp != z.uncompressedSize) {
        return Error{where + ": descriptor disagrees with central record"};
      }
      z.descriptorSize = h.pos - start;
    }
    expectOffset = h.pos;
    info.entries.push_back(std::move(z));
  }
  // For an archive with no entries this requires the central directory to start at offset 0.
  if (expectOffset != cdOffset) return Error{"bytes between the last entry and the central directory"};
  // c is bounded by the file, not by the directory, so this is what catches records that together
  // take more or fewer bytes than the end record states.
  if (c.pos != cdOffset + cdSize) return Error{"central directory size does not match its records"};
  return info;
}

Result<std::vector<ZipEntryInfo>> readZip(const std::string& path) {
  auto archive = readZipArchive(path);
  if (!archive) return archive.error();
  return std::move(archive->entries);
}

MaybeError checkWithStandardTools(const std::string& archive, const std::string& filesRoot,
                                  const std::vector<std::string>& onlyEntries) {
  std::string quotedEntries;
  for (const auto& name : onlyEntries) {
    quotedEntries += ' ';
    quotedEntries += shellQuote(name);
  }
  std::string out;
  // Looking for the tools first gives a missing one its own message, rather than a failure that
  // looks like a bad archive.
  if (runCommand("command -v unzip", out) != 0) {
    return Error{"unzip is not installed; the archive checks need it (apt-get install unzip)"};
  }
  if (runCommand("command -v python3", out) != 0) {
    return Error{"python3 is not installed; the archive checks need it (apt-get install python3)"};
  }
  // Drops the paths printed by the lookups, so that an error carries only the output of the tool
  // that failed.
  out.clear();
  if (runCommand(std::string("unzip -tqq ").append(shellQuote(archive)).append(quotedEntries), out) != 0) return Error{"unzip -t " + archive + ": " + out};
  out.clear();
  // Built up with += : GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&&.
  std::string cmd = "python3 -c ";
  cmd += shellQuote(kPythonCheck);
  cmd += " ";
  cmd += shellQuote(archive);
  cmd += " ";
  // Quoted even when empty, so that it keeps its place and the first entry name is not taken for
  // the root directory.
  cmd += shellQuote(filesRoot);
  cmd += quotedEntries;
  if (runCommand(cmd, out) != 0) return Error{"python3 zipfile " + archive + ": " + out};
  return std::nullopt;
}

Result<std::vector<std::string>> unzipNames(const std::string& archive) {
  std::string out;
  if (runCommand(std::string("unzip -Z1 ").append(shellQuote(archive)), out) != 0) return Error{"unzip -Z1 " + archive + ": " + out};
  std::vector<std::string> names;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    // A last line without a newline still counts, and a final newline adds no empty name: "a\nb\n"
    // gives a and b.
    if (nl == std::string::npos) nl = out.size();
    names.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return names;
}
