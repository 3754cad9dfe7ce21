// Holds a list's numbered pages, compressed ahead of time on any thread, until the list's
// directory is archived; the archiver then copies each page's bytes instead of reading and
// compressing the file again. The compressed bytes and a fixed-size record
// per page live in two unnamed scratch files beside the archive, so memory does not depend on
// the number or size of the pages; a crash leaves nothing behind.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archiving/deflate_entry.h"
#include "archiving/zip_writer.h"
#include "common/error.h"
#include "common/file.h"

class EntrySpool {
 public:
  // Makes the scratch files in directory dir. Error: "open <dir>: <reason>".
  static Result<std::unique_ptr<EntrySpool>> create(const std::string& dir);

  // Any thread. Keeps page n's Deflate bytes. REQUIRES: n >= 1, each n at most once.
  MaybeError addPage(uint64_t n, std::string_view compressed, const EntrySums& sums);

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

