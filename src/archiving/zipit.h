// Packs a directory (or a single file) into a ZIP archive. One call per list, on the list's
// thread; calls for different directories and targets may run at once.
#pragma once

#include <string>
#include <string_view>

#include "archiving/entry_spool.h"
#include "common/dir_layout.h"
#include "common/error.h"

// Writes target from source: source's own entry first, then each directory's contents in
// byte-wise order of their names. The archive is written as a PendingFile beside target and
// takes target's name only when complete and on disk, so an existing target is replaced only
// by a whole archive (keeping its permissions), and a crash leaves no half archive under any
// name where the file system has unnamed files; on failure the partial file is discarded and
// source is kept. The error is the first failure's text, e.g. "open news/3.html: Permission
// denied". Links inside source are archived as the files they point to and never followed into
// directories; a link to a directory, a FIFO or a device fails the archive, as does a target
// inside source. Directories are stored, files deflated, each read in pieces.
// layout is how source is laid out: when source holds only its names, they are made in order
// instead of listed and sorted (a directory of millions of files then costs one pass and no
// names held); the archive is the same either way. With spool, the layout's numbered files
// directly in source that it holds (pages compressed while the list was fetched) have their
// bytes copied from it instead of being read and compressed.
// rootName, when not empty, is the name a source directory's entries go under instead of its
// last path element ("urls/1.html" for a source ".pagetrove-urls.dir").
// With unsynced, an archive that took its name but whose directory could not be flushed
// afterwards is a success, with the flush's error ("fsync .: ...") in *unsynced.
MaybeError zipit(const std::string& source, const std::string& target, const DirLayout& layout = {},
                 EntrySpool* spool = nullptr, std::string_view rootName = {}, MaybeError* unsynced = nullptr);

// True for the hidden names zipit's temporary files get where the file system has no unnamed
// files, so that a listing can leave out one left behind by a crash.
bool isArchiveTempName(std::string_view fileName);
