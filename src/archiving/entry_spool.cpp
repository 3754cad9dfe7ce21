#include "archiving/entry_spool.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// A page's record: where its bytes are and what its headers say. present is 0 for a number
// that was never added (the scratch file reads as zeros there).
struct Record {
  uint64_t offset;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint32_t crc32;
  uint32_t present;
};
static_assert(sizeof(Record) == 32);

constexpr size_t kRecordsPerBlock = 256;
constexpr int kMaxDigits = 20;  // of a uint64_t

const char* const kScratchName = "the archive's scratch file";

// Past the end of the file, records never written read as absent.
MaybeError readRecords(int fd, char* buf, size_t len, uint64_t offset) {
  auto got = preadFull(fd, buf, len, offset, kScratchName);
  if (!got) return got.error();
  std::memset(buf + *got, 0, len - *got);
  return std::nullopt;
}

int digits(uint64_t n) {
  int d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

}  // namespace

// Reads records in name order. Numbers of one length come in ascending order there, so one
// block of records per length is enough to read each block once.
class EntrySpool::RecordCursor {
 public:
  explicit RecordCursor(int fd) : fd_(fd), blocks_(kMaxDigits + 1) {}

  Result<Record> get(uint64_t n) {
    Block& b = blocks_[digits(n)];
    uint64_t first = (n - 1) / kRecordsPerBlock * kRecordsPerBlock + 1;
    if (b.records.empty() || b.first != first) {
      b.records.resize(kRecordsPerBlock);
      if (auto err = readRecords(fd_, reinterpret_cast<char*>(b.records.data()), kRecordsPerBlock * sizeof(Record),
                                 (first - 1) * sizeof(Record))) {
        return *err;
      }
      b.first = first;
    }
    return b.records[n - first];
  }

 private:
  struct Block {
    uint64_t first = 0;
    std::vector<Record> records;
  };
  int fd_;
  std::vector<Block> blocks_;
};

EntrySpool::EntrySpool(Fd data, Fd records) : data_(std::move(data)), records_(std::move(records)) {}
EntrySpool::~EntrySpool() = default;

Result<std::unique_ptr<EntrySpool>> EntrySpool::create(const std::string& archive, PendingFile::Naming naming) {
  auto data = createScratchFile(archive, naming);
  if (!data) return data.error();
  auto records = createScratchFile(archive, naming);
  if (!records) return records.error();
  return std::unique_ptr<EntrySpool>(new EntrySpool(std::move(*data), std::move(*records)));
}

MaybeError EntrySpool::addPage(uint64_t n, std::string_view compressed, const EntrySums& sums) {
  uint64_t offset = reserve(compressed.size());
  if (auto err = writeAt(offset, compressed)) return err;
  return addRecord(n, offset, sums);
}

MaybeError EntrySpool::addPages(std::string_view bytes, std::span<const PageSums> pages) {
  uint64_t offset = reserve(bytes.size());
  if (auto err = writeAt(offset, bytes)) return err;
  // Records of consecutive numbers go in one write, a few at a time from the stack.
  constexpr size_t kRecordsPerWrite = 32;
  std::array<Record, kRecordsPerWrite> run;
  size_t inRun = 0;
  uint64_t firstInRun = 0;
  auto writeRun = [&]() -> MaybeError {
    if (inRun == 0) return std::nullopt;
    auto err = pwriteAll(records_.get(), std::string_view(reinterpret_cast<const char*>(run.data()), inRun * sizeof(Record)),
                         (firstInRun - 1) * sizeof(Record), kScratchName);
    inRun = 0;
    return err;
  };
  for (const PageSums& p : pages) {
    if (inRun > 0 && (p.n != firstInRun + inRun || inRun == kRecordsPerWrite)) {
      if (auto err = writeRun()) return err;
    }
    if (inRun == 0) firstInRun = p.n;
    run[inRun++] = Record{offset, p.sums.compressedSize, p.sums.uncompressedSize, p.sums.crc32, 1};
    offset += p.sums.compressedSize;
  }
  return writeRun();
}

uint64_t EntrySpool::reserve(uint64_t size) {
  std::lock_guard lock(mu_);
  uint64_t offset = dataEnd_;
  dataEnd_ += size;
  return offset;
}

MaybeError EntrySpool::writeAt(uint64_t offset, std::string_view bytes) {
  return pwriteAll(data_.get(), bytes, offset, kScratchName);
}

MaybeError EntrySpool::addRecord(uint64_t n, uint64_t offset, const EntrySums& sums) {
  Record r{offset, sums.compressedSize, sums.uncompressedSize, sums.crc32, 1};
  return pwriteAll(records_.get(), std::string_view(reinterpret_cast<const char*>(&r), sizeof r), (n - 1) * sizeof(Record),
                   kScratchName);
}

Result<std::optional<EntrySpool::Spooled>> EntrySpool::find(uint64_t n, uint64_t fileSize) {
  if (!cursor_) cursor_ = std::make_unique<RecordCursor>(records_.get());
  auto r = cursor_->get(n);
  if (!r) return r.error();
  // A file that changed after it was compressed is archived from its bytes instead.
  if (!r->present || r->uncompressedSize != fileSize) return std::optional<Spooled>();
  return std::optional<Spooled>(Spooled{r->offset, EntrySums{r->crc32, r->compressedSize, r->uncompressedSize}});
}

MaybeError EntrySpool::copyEntry(ZipBuilder& zip, const Spooled& page) {
  if (auto err = zip.addDataFromFile(data_.get(), page.offset, page.sums.compressedSize, kScratchName)) return err;
  return zip.endEntry(page.sums);
}
