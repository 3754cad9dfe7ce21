// Holds a list's numbered pages, compressed ahead of time on any thread, until the list's
// directory is archived; the archiver then copies each page's bytes instead of reading and
// compressing the file again. The compressed bytes and a fixed-size record per page live in two
// scratch files beside the archive (createScratchFile), so memory does not depend on the number
// or size of the pages, and a crash leaves nothing behind that the next run does not remove.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archiving/deflate_entry.h"
#include "archiving/pending_file.h"
#include "archiving/zip_writer.h"
#include "common/error.h"
#include "common/file.h"

class EntrySpool {
 public:
  // Makes the scratch files beside archive, the file the pages go into; naming as for
  // createScratchFile. Error: "open <archive>: <reason>".
  static Result<std::unique_ptr<EntrySpool>> create(const std::string& archive,
                                                    PendingFile::Naming naming = PendingFile::Naming::unnamed);

  // Any thread. Keeps page n's Deflate bytes. REQUIRES: n >= 1, each n at most once.
  MaybeError addPage(uint64_t n, std::string_view compressed, const EntrySums& sums);

  // Any thread. For a page whose bytes come in parts: room for up to size bytes (what is not
  // written stays a hole of the scratch file, costing no disk), where writeAt puts them, and
  // the page's record once they are all there (the bytes from offset, sums.compressedSize of
  // them). REQUIRES for addRecord: as for addPage.
  uint64_t reserve(uint64_t size);
  MaybeError writeAt(uint64_t offset, std::string_view bytes);
  MaybeError addRecord(uint64_t n, uint64_t offset, const EntrySums& sums);

  // Where a page's bytes are.
  struct Spooled {
    uint64_t offset = 0;
    EntrySums sums;
  };

  // After every addPage has returned, and on one thread: the spooled page for the file
  // fileName ("<n>.html") if it holds one with fileSize bytes before compression. Calls come in
  // byte-wise order of the names, as a directory walk gives them, so that records are read in
  // blocks.
  Result<std::optional<Spooled>> find(std::string_view fileName, uint64_t fileSize);
  // Writes a found page's bytes as the open entry's data and ends the entry.
  MaybeError copyEntry(ZipBuilder& zip, const Spooled& page);

  // The highest page number added so far. Any thread.
  uint64_t maxPage();

  ~EntrySpool();

 private:
  class RecordCursor;
  EntrySpool(Fd data, Fd records);

  Fd data_;     // compressed bytes, appended in the order pages arrive
  Fd records_;  // one fixed-size record per page number, at (n - 1) * record size
  std::mutex mu_;
  uint64_t dataEnd_ = 0;  // guarded by mu_
  uint64_t maxPage_ = 0;  // guarded by mu_
  std::unique_ptr<RecordCursor> cursor_;  // the archiving thread's
};

// n for a name "<n>.html" as pages are named (no sign, no leading zero), or nothing.
std::optional<uint64_t> pageNumberOf(std::string_view name);

// Calls visit(n) for n in [1, maxPage] in byte-wise order of the names "<n>.html" (1, 10, 100,
// 11, ..., 2, ...), and stops at the first error it returns.
template <class Visit>
MaybeError forEachPageInNameOrder(uint64_t maxPage, Visit&& visit) {
  // "1.html" sorts before "10.html" ('.' is below every digit), so the order is the preorder of
  // the decimal digit tree: go down while the number stays in range, else on to the next
  // sibling, climbing over finished levels.
  uint64_t n = 1;
  for (uint64_t i = 0; i < maxPage; ++i) {
    if (auto err = visit(n)) return err;
    if (n <= maxPage / 10) {
      n *= 10;
    } else {
      while (n % 10 == 9 || n + 1 > maxPage) n /= 10;
      ++n;
    }
  }
  return std::nullopt;
}
