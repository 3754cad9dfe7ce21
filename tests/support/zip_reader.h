// A ZIP reader for tests, written apart from the program's writer so that it checks the
// archive's bytes rather than the writer's own idea of them. It reads the central directory
// (ZIP64 records included), then each entry's local header, data and data descriptor, and
// fails on any field where they disagree or on bytes between entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

struct ZipEntryInfo {
  std::string name;               // the stored bytes
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;     // equal in local header and central record
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;    // ZIP64 values applied
  uint64_t uncompressedSize = 0;
  uint32_t externalAttrs = 0;
  uint64_t localHeaderOffset = 0;
  std::string localExtra;         // raw extra fields
  std::string centralExtra;
  uint32_t localCrc32 = 0;        // as the local header has them (zero with a descriptor)
  uint32_t localCompressedSize = 0;
  uint32_t localUncompressedSize = 0;
  size_t descriptorSize = 0;      // bytes of data descriptor, signature included; 0 if none
  std::string data;               // uncompressed, CRC checked; empty with KeepData::no
};

struct ZipArchiveInfo {
  std::vector<ZipEntryInfo> entries;
  bool zip64End = false;          // a ZIP64 end record and locator precede the end record
  uint16_t endEntryCount = 0;     // as the classic end record has it
};

enum class KeepData { yes, no };

Result<ZipArchiveInfo> readZipArchive(const std::string& path, KeepData keep = KeepData::yes);
Result<std::vector<ZipEntryInfo>> readZip(const std::string& path);

// Runs `unzip -t` and Python's zipfile (testzip) on the archive. With filesRoot, Python also
// compares every entry with filesRoot/<entry name>. With onlyEntries, both test the data of
// those entries only (each tool still reads the whole central directory), for archives whose
// other data would take long to read. Fails when a tool is missing or objects; the error
// carries the tool's output.
MaybeError checkWithStandardTools(const std::string& archive, const std::string& filesRoot = "",
                                  const std::vector<std::string>& onlyEntries = {});

// The entry names as `unzip -Z1` lists them, one per line of its output.
Result<std::vector<std::string>> unzipNames(const std::string& archive);
