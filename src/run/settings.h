// Command-line options: the four settings of a run and the parser that fills them.
// Parsing happens once, on the main thread, before anything else; Settings is read-only after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Settings {
  // Not thread counts, whatever the names say. -r: how many requests of one list may be in
  // flight at once, at least 1 (one list's transfers all run on the list's thread).
  int64_t reqThreads = 4;
  // -p: how many lists are handled at once, each on a thread of its own, at least 1.
  int64_t pageThreads = 4;
  int64_t timeoutThreshold = 10; // -t: seconds a request may take before it is aborted
  bool quiet = false;            // -q: no "Getting" line per request
};

// What parsing gave: settings to run with, or an exit status and the text to write first.
struct ParsedOptions {
  Settings settings;
  std::optional<int> exitStatus;  // set when the process must end now: 0 after the version,
                                  // 2 for option errors and help
  std::string outputText;         // whole lines for standard output: the version line
  // Whole lines for standard error, each ending in '\n': the message and the usage text; or,
  // for a run that goes on, the line naming the arguments it ignores.
  std::string errorText;
};

// Parses argv[1..argc). argv[0] is the invocation name shown in the usage text.
// Options take one or two dashes; a value follows "=" or is the next argument (-q takes only
// "="). Parsing stops at an empty argument, "-", an argument without a leading dash, and after
// "--"; the rest is ignored, and named in errorText as "pagetrove: ignoring arguments after the
// options: lists" (each one as it is, or quoted when it is empty or holds a space or a byte
// that quoting escapes). The last value of an option counts. Errors, each followed by the
// usage text: "flag provided but not defined: -x", "invalid value \"v\" for flag -r: <reason>",
// "invalid boolean value \"v\" for -q: <reason>", "flag needs an argument: -r",
// "bad flag syntax: ---r". -r or -p below 1 is an invalid value ("must be at least 1").
// -h and -help give the usage text alone. Every one of these sets exitStatus 2.
// -version (any "=" part ignored, as for -help) gives "pagetrove <version>" in outputText and
// exitStatus 0.
ParsedOptions parseOptions(int argc, const char* const* argv);

// "Usage of <program>:" followed by the option lines, each ending in '\n'.
std::string usageText(const std::string& program);
