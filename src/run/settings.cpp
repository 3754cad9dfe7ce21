#include "run/settings.h"

#include <limits>
#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace {

// Decides which member pointer of a row is followed and whether the option may take the next
// argument as its value.
enum class Kind { integer, boolean };

// One command-line option. Exactly one of intField / boolField is set, matching kind.
struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // A pointer to a member, not to an object: the parser applies it to the settings being filled,
  // usageText to a default Settings.
  int64_t Settings::*intField;
  bool Settings::*boolField;
  int64_t minimum;  // integer options only
};

// No int64_t is below this, so the range check passes for every value, zero and negative ones
// included.
constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::min();

// Sorted by name: the usage text lists them in this order.
constexpr OptionDef kOptions[] = {
    {"p", Kind::integer, "Number of pages to work on concurrently", &Settings::pageThreads, nullptr, 1},
    {"q", Kind::boolean, "Don't log http requests", nullptr, &Settings::quiet, 0},
    {"r", Kind::integer, "Number of concurrent requests per page", &Settings::reqThreads, nullptr, 1},
    {"t", Kind::integer, "Seconds to allow http requests before aborting", &Settings::timeoutThreshold,
     nullptr, kNoMinimum},
};

// The match is exact and case-sensitive. Null means the name is not in the table, which the caller
// must test before using the result.
const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& opt : kOptions) {
    if (opt.name == name) return &opt;
  }
  return nullptr;
}

// Optional sign, then decimal, hexadecimal after "0x"/"0X", or octal after a leading "0".
// A malformed text is a syntax error even when its digits would also overflow.
Result<int64_t> parseInteger(std::string_view s) {
  const Error syntax{"invalid syntax"};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with two or more characters, so a lone "0" stays decimal. "0x" alone
  // leaves no digits and is a syntax error; "010" gives 8, and "08" fails because 8 is not an
  // octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;

  // The magnitude of the most negative value is one more than the largest positive one.
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0 || d >= base) return syntax;
    // Scanning goes on after an overflow only to find a bad character, which takes precedence in
    // the error.
    if (overflow) continue;
    // Tests magnitude * base + d > limit without computing a product that could wrap. For
    // 9223372036854775808 the last digit compares 922337203685477580 with 922337203685477579 and
    // overflows; with a final 7 both sides are equal and it fits.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return Error{"value out of range"};
  if (negative) return static_cast<int64_t>(0 - magnitude);  // two's complement; fits by limit
  return static_cast<int64_t>(magnitude);
}

// Only these spellings count: "yes", "tRUE" and an empty text are errors.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return Error{"invalid syntax"};
}

// An ignored argument as the warning names it: as it is, unless that would hide it (empty, a
// space within) or quoting escapes a byte of it, since escaping only lengthens the text.
std::string shownArgument(std::string_view arg) {
  std::string inQuotes = quoted(arg);
  bool plain = !arg.empty() && arg.find(' ') == std::string_view::npos && inQuotes.size() == arg.size() + 2;
  return plain ? std::string(arg) : inQuotes;
}

ParsedOptions optionError(const std::string& program, const std::string& line) {
  ParsedOptions out;
  out.exitStatus = 2;
  out.errorText = line + "\n" + usageText(program);
  return out;
}

}  // namespace

ParsedOptions parseOptions(int argc, const char* const* argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  ParsedOptions out;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return optionError(program, "bad flag syntax: " + arg);

    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const OptionDef* opt = findOption(name);
    if (!opt) {
      if (name == "h" || name == "help") {
        ParsedOptions help;
        help.exitStatus = 2;
        help.errorText = usageText(program);
        return help;
      }
      // Not one of the run's options, so not in kOptions or the usage text.
      if (name == "version") {
        ParsedOptions version;
        version.exitStatus = 0;
        version.outputText = "pagetrove " PAGETROVE_VERSION "\n";
        return version;
      }
      return optionError(program, "flag provided but not defined: -" + name);
    }

    if (opt->kind == Kind::boolean) {
      // A boolean never takes the next argument: "-q false" sets it and stops at "false".
      Result<bool> parsed = value ? parseBool(*value) : Result<bool>(true);
      if (!parsed) {
        return optionError(program, "invalid boolean value " + quoted(*value) + " for -" + name + ": " +
                                        parsed.error().text);
      }
      out.settings.*opt->boolField = *parsed;
      continue;
    }

    if (!value) {
      if (i + 1 >= argc) return optionError(program, "flag needs an argument: -" + name);
      value = argv[++i];
    }
    Result<int64_t> parsed = parseInteger(*value);
    std::string reason;
    if (!parsed) {
      reason = parsed.error().text;
    } else if (*parsed < opt->minimum) {
      reason = "must be at least " + std::to_string(opt->minimum);
    }
    if (!reason.empty()) {
      return optionError(program, "invalid value " + quoted(*value) + " for flag -" + name + ": " + reason);
    }
    out.settings.*opt->intField = *parsed;
  }
  // Ignored, but named: "pagetrove lists" reads as "fetch lists/", and the run
  // would otherwise fetch the working directory without a word.
  if (i < argc) {
    out.errorText = "pagetrove: ignoring arguments after the options:";
    for (; i < argc; ++i) out.errorText.append(" ").append(shownArgument(argv[i]));
    out.errorText += "\n";
  }
  return out;
}

std::string usageText(const std::string& program) {
  // The defaults shown come from a default-constructed Settings, so the text follows any change to
  // them.
  const Settings defaults;
  std::string out = "Usage of " + program + ":\n";
  for (const OptionDef& opt : kOptions) {
    out.append("  -").append(opt.name);
    if (opt.kind == Kind::boolean) {
      // Booleans default to false, which is not shown.
      out.append("\t").append(opt.help).append("\n");
    } else {
      out.append(" int\n    \t").append(opt.help);
      out.append(" (default ").append(std::to_string(defaults.*opt.intField)).append(")\n");
    }
  }
  return out;
}
