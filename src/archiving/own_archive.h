// Tells an archive this program wrote for a list from any other file of the name, so that only
// the former is ever replaced. Any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// True when path is a regular file laid out as zipit lays out the archive of a directory
// rootName whose last name is lastName (a list's index): a ZIP whose end record closes the file
// with no comment, whose central directory runs up to it, and whose entries all carry this
// writer's version-made-by (Unix, 2.0) and data-descriptor flag, are named "<rootName>/...",
// and start with the stored "<rootName>/" and end with "<rootName>/<lastName>". Reads the end
// records and the central directory in pieces of 64 KiB. A missing file, a link, a directory
// are not (false). Error: the file cannot be read ("open <path>: ...", "read <path>: ...").
Result<bool> isArchiveOf(const std::string& path, std::string_view rootName, std::string_view lastName);

// True when path is a regular file that begins as a ZIP does: a local header, or the end record
// of an archive without entries. Opened without blocking, so a FIFO is false, not a wait.
bool startsWithZipSignature(const std::string& path);
