// Holds a directory's numbered files (a list's pages), compressed ahead of time on any thread,
// until the directory is archived; the archiver then copies each page's bytes instead of
// reading and compressing the file again. The compressed bytes and a fixed-size record per page
// live in two scratch files beside the archive (createScratchFile), so memory does not depend
// on the number or size of the pages, and a crash leaves nothing behind that the next run does
// not remove.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // Any thread. Keeps the Deflate bytes of several pages at once, laid end to end in bytes in
  // the order of pages, each sums.compressedSize long: one write for the bytes and one for each
  // run of consecutive numbers' records. REQUIRES: as for addPage, and the sizes adding up to
  // bytes' size.
  struct PageSums {
    uint64_t n = 0;
    EntrySums sums;
  };
  MaybeError addPages(std::string_view bytes, std::span<const PageSums> pages);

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

  // After every addPage has returned, and on one thread: page n, if the spool holds it with
  // fileSize bytes before compression. Calls come in byte-wise order of the pages' names, as a
  // directory walk gives them, so that records are read in blocks.
  Result<std::optional<Spooled>> find(uint64_t n, uint64_t fileSize);
  // Writes a found page's bytes as the open entry's data and ends the entry.
  MaybeError copyEntry(ZipBuilder& zip, const Spooled& page);

  ~EntrySpool();

 private:
  class RecordCursor;
  EntrySpool(Fd data, Fd records);

  Fd data_;     // compressed bytes, appended in the order pages arrive
  Fd records_;  // one fixed-size record per page number, at (n - 1) * record size
  std::mutex mu_;
  uint64_t dataEnd_ = 0;  // guarded by mu_
  std::unique_ptr<RecordCursor> cursor_;  // the archiving thread's
};
