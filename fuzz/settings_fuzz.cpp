// Option parser: argv is the input split at NUL bytes (the first piece is argv[0]).
// Checks that parsing never crashes and that its result is always one of the two shapes:
// settings with no exit status (and at most the line naming ignored arguments), the version
// line with status 0, or status 2 with a message and the usage text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "run/settings.h"

namespace {

std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      parts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

ParsedOptions parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return parseOptions(static_cast<int>(args.size()), argv.data());
}

bool sameSettings(const Settings& a, const Settings& b) {
  return a.reqThreads == b.reqThreads && a.pageThreads == b.pageThreads &&
         a.timeoutThreshold == b.timeoutThreshold && a.quiet == b.quiet;
}

constexpr std::string_view kFirstLines[] = {
    "flag provided but not defined: -", "invalid value \"", "invalid boolean value \"",
    "flag needs an argument: -",        "bad flag syntax: ",
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = splitAtNul({reinterpret_cast<const char*>(data), size});
  ParsedOptions parsed = parse(args);
  const std::string usage = usageText(args[0]);

  if (!parsed.exitStatus) {
    // Nothing on standard error, or the one line that names the arguments left unread.
    constexpr std::string_view kIgnoring = "pagetrove: ignoring arguments after the options: ";
    check(parsed.outputText.empty());
    check(parsed.errorText.empty() ||
          (parsed.errorText.starts_with(kIgnoring) && parsed.errorText.size() > kIgnoring.size() + 1 &&
           parsed.errorText.find('\n') == parsed.errorText.size() - 1));
    check(parsed.settings.reqThreads >= 1 && parsed.settings.pageThreads >= 1);
    // Whatever follows a stop argument is ignored, so it cannot change an accepted parse.
    for (const char* stop : {"--", "-", "", "x"}) {
      std::vector<std::string> longer = args;
      longer.push_back(stop);
      longer.push_back("-r=0");
      longer.push_back("-bogus");
      ParsedOptions again = parse(longer);
      check(!again.exitStatus && sameSettings(again.settings, parsed.settings));
    }
    return 0;
  }

  if (*parsed.exitStatus == 0) {
    // --version: its line alone.
    check(parsed.outputText.starts_with("pagetrove ") && parsed.outputText.back() == '\n');
    check(parsed.errorText.empty());
    return 0;
  }
  check(*parsed.exitStatus == 2);
  check(!parsed.errorText.empty() && parsed.errorText.back() == '\n');
  check(parsed.errorText.size() >= usage.size() &&
        parsed.errorText.compare(parsed.errorText.size() - usage.size(), usage.size(), usage) == 0);
  if (parsed.errorText.size() > usage.size()) {
    // A message before the usage text, in one of the known forms.
    std::string_view message(parsed.errorText.data(), parsed.errorText.size() - usage.size());
    check(message.back() == '\n');
    bool known = false;
    for (std::string_view prefix : kFirstLines) known = known || message.starts_with(prefix);
    check(known);
  }
  return 0;
}
