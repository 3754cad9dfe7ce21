// Removing a directory on the worker pool's threads, the numbered files of its layout first.
#pragma once

#include <string>

#include "common/dir_layout.h"
#include "common/error.h"
#include "common/worker_pool.h"

// Removes path and everything below it, like removeTree (never following a link, one at path
// included), with the plain files of path itself unlinked by the pool's threads: most of an
// unlink's cost, freeing the file, runs outside the directory's lock, so removals overlap. The
// layout's numbered names go first, in runs of consecutive numbers (a missing one is no error):
// files made in that order lie in that order in the file system's inode table, so a million of
// them go a third faster than in the directory's own order. Returns the first error.
MaybeError removeTreeWith(WorkerPool& pool, const std::string& path, const DirLayout& layout = {});
