// One list file from its lines to its archive. Called by a list task on its own thread;
// different lists run at once on different threads and share only the RunEnv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "run/run_env.h"

// The list's directory name: fname up to its first '.', the whole name without one, empty
// when fname begins with '.'.
std::string listDirName(std::string_view fname);

// Announces the list, makes its directory and index, fetches every line, archives the
// directory as "<name>.zip" and removes it. Line-level problems are logged and counted where
// they happen; the list-level failure comes back as the error for the caller to report:
// "error opening file: ..." (also "open <fname>: not a regular file" for a FIFO or a device,
// which is never waited on), "error creating dir <name>: ...", "error creating index.txt: ...",
// "error creating zip: ...", "error deleting directory <name>: ...", "error flushing the working
// directory: fsync .: ... (<name>.zip is complete and in place; ...)" when only the flush after
// naming the archive failed (the directory is removed all the same). A list that is its own
// archive target ("urls.zip" that is not an archive) fails before anything is made or fetched
// with "error creating zip: urls.zip is the list itself", and stays as it is. An existing
// "<name>.zip" that is not an archive this program made for name (isArchiveOf) fails the list
// before anything is made or fetched with "error creating zip: <name>.zip is not an archive of
// <fname>", and stays as it is. A name too long for the hidden names the list needs beside it
// (225 bytes fit where names hold 255) fails before anything is made or fetched with "error
// creating dir <name>: File name too long (<n> bytes; at most <m> before the list's first dot)".
// Once env.stop is set (before the start, or while the lines are fetched) the list ends as
// "interrupted: <fname>" with its directory removed and no archive written; an archive being
// written when the stop comes is finished, and the list with it.
// nameClash, when not empty, says which other lists of the run give the same directory name:
// this list then fails with "error creating dir <name>: <nameClash>" before anything else and
// touches nothing, neither the name's directory, claim or archive, nor what an earlier run left
// of them. A list whose name begins with '.' fails with "error creating dir : <fname> has no
// name before its first dot".
// The directory name is held by a ListClaim for the whole call: a directory an earlier run
// left behind is removed first (one log entry, not counted), a directory of the name that this
// program did not make fails the list and stays, and while another live run holds the name
// the list fails with "error creating dir <name>: another pagetrove run is fetching into it
// now". A list without an extension ("urls") fetches into ".pagetrove-urls.dir"; its index
// lines and archive entries still read "urls/...".
// reading is told how far the list file has been read, line by line. archiveLeftovers are the
// hidden names of half-named archives of this list that the run's listing found; they are
// removed under the claim.
MaybeError handleFile(const std::string& fname, RunEnv& env, ProgressBoard::ListReading& reading,
                      std::string_view nameClash = {}, const std::vector<std::string>& archiveLeftovers = {});
