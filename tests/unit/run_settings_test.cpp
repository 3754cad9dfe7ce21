/*
 * Feeds command lines to parseOptions and compares the exit status and both texts, plus the four
 * settings where a line is accepted. Table rows go through parse, which puts a program name in
 * front of the arguments. An exit status that holds no value means the options were accepted; one
 * that is set is the number to end with. Rejections and help are checked against kUsage, which the
 * first test ties to usageText, so changing an option's help text affects several tests at once.
 */
#include "run/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The pointers in argv borrow from args, a by-value parameter that lives until parse returns. The
// program name takes slot 0, so "-r 8" gives a count of 3. No null pointer ends the array; the
// count alone marks its end.
ParsedOptions parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"./pagetrove"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

const std::string kUsage =
    "Usage of ./pagetrove:\n"
    "  -p int\n"
    "    \tNumber of pages to work on concurrently (default 4)\n"
    "  -q\tDon't log http requests\n"
    "  -r int\n"
    "    \tNumber of concurrent requests per page (default 4)\n"
    "  -t int\n"
    "    \tSeconds to allow http requests before aborting (default 10)\n";

TEST(UsageText, ListsOptionsSortedWithDefaults) {
  EXPECT_EQ(usageText("./pagetrove"), kUsage);
}

// One accepted command line and the settings it must give. The numbers stand in the order -r, -p,
// -t, whatever the order of the arguments: "-p 2 -t 30 -r 6" expects 6, 2, 30.
struct Accepted {
  std::vector<std::string> args;
  int64_t reqThreads, pageThreads, timeoutThreshold;
  bool quiet;
  std::string ignored = "";  // the arguments the warning names, as it shows them; "": none
};

// Options a row leaves out must keep the defaults 4, 4, 10 and false. A prefix sets the base: 0x1F
// is 31 and 010 is octal, so 8. Rows that expect false from a spelling such as -q=0 set -q first,
// since otherwise the default would pass even if the value were never read.
const Accepted kAccepted[] = {
    {{}, 4, 4, 10, false},
    // Spellings of a value.
    {{"-r", "8"}, 8, 4, 10, false},
    {{"-r=8"}, 8, 4, 10, false},
    {{"--r=8"}, 8, 4, 10, false},
    {{"--r", "8"}, 8, 4, 10, false},
    {{"-p", "2", "-t", "30", "-r", "6"}, 6, 2, 30, false},
    // Integer forms.
    {{"-p", "0x1F"}, 4, 31, 10, false},
    {{"-p", "0X1f"}, 4, 31, 10, false},
    {{"-p", "010"}, 4, 8, 10, false},
    {{"-p", "+3"}, 4, 3, 10, false},
    {{"-t", "0"}, 4, 4, 0, false},
    {{"-t", "-5"}, 4, 4, -5, false},
    {{"-t", "-010"}, 4, 4, -8, false},
    {{"-t", "9223372036854775807"}, 4, 4, INT64_MAX, false},
    {{"-t", "-9223372036854775808"}, 4, 4, INT64_MIN, false},
    {{"-t", "-0x8000000000000000"}, 4, 4, INT64_MIN, false},
    {{"-r", "00000000000000000000000001"}, 1, 4, 10, false},
    // Booleans: bare, and every accepted spelling after "=".
    {{"-q"}, 4, 4, 10, true},
    {{"--q"}, 4, 4, 10, true},
    {{"-q=1"}, 4, 4, 10, true},
    {{"-q=t"}, 4, 4, 10, true},
    {{"-q=T"}, 4, 4, 10, true},
    {{"-q=TRUE"}, 4, 4, 10, true},
    {{"-q=true"}, 4, 4, 10, true},
    {{"--q=True"}, 4, 4, 10, true},
    {{"-q", "-q=0"}, 4, 4, 10, false},
    {{"-q", "-q=f"}, 4, 4, 10, false},
    {{"-q", "-q=F"}, 4, 4, 10, false},
    {{"-q", "-q=FALSE"}, 4, 4, 10, false},
    {{"-q", "-q=false"}, 4, 4, 10, false},
    {{"-q", "-q=False"}, 4, 4, 10, false},
    // -q never takes the next argument, so "false" ends parsing.
    {{"-q", "false", "-r", "3"}, 4, 4, 10, true, "false -r 3"},
    // The last value counts.
    {{"-r", "2", "-r=5"}, 5, 4, 10, false},
    {{"-t", "1", "--t", "2", "-t=3"}, 4, 4, 3, false},
    // Parsing stops; whatever follows is ignored, errors included, and named.
    {{"lists"}, 4, 4, 10, false, "lists"},
    {{"-r", "8", "extra", "-p", "2"}, 8, 4, 10, false, "extra -p 2"},
    {{"-r", "2", "", "-p", "3"}, 2, 4, 10, false, "\"\" -p 3"},
    {{"-r", "2", "-", "-p", "3"}, 2, 4, 10, false, "- -p 3"},
    {{"-r", "2", "--", "-p", "3"}, 2, 4, 10, false, "-p 3"},
    {{"--", "-x"}, 4, 4, 10, false, "-x"},
    {{"--", "--"}, 4, 4, 10, false, "--"},
    {{"-q", "--"}, 4, 4, 10, true},
    {{"extra", "-x"}, 4, 4, 10, false, "extra -x"},
    {{"-r", "2", "list.txt", "-r"}, 2, 4, 10, false, "list.txt -r"},
    // Quoted where the bare text would hide or garble the argument.
    {{"my list", "a\tb", "x\"y", "\x1b[2J", "\xff", "\xc2\x9b", "\xc3\xa9t\xc3\xa9"}, 4, 4, 10, false,
     "\"my list\" \"a\\tb\" \"x\\\"y\" \"\\x1b[2J\" \"\\xff\" \"\\u009b\" \xc3\xa9t\xc3\xa9"},
};

TEST(ParseOptions, AcceptsEverySyntaxForm) {
  for (const Accepted& c : kAccepted) {
    std::string shown = ::testing::PrintToString(c.args);
    ParsedOptions got = parse(c.args);
    // exitStatus tests true whenever it holds a value, even 0, so this demands that it hold none.
    // ASSERT leaves the whole test, so the rows after a failing one go unchecked.
    ASSERT_FALSE(got.exitStatus) << shown << ": " << got.errorText;
    EXPECT_EQ(got.outputText, "") << shown;
    // The warning goes to errorText while exitStatus stays unset, so ignored arguments do not
    // count as an error. The "--" that ends the options is not named itself: "-r 2 -- -p 3" shows
    // "-p 3".
    EXPECT_EQ(got.errorText, c.ignored.empty() ? "" : "pagetrove: ignoring arguments after the options: " + c.ignored + "\n")
        << shown;
    EXPECT_EQ(got.settings.reqThreads, c.reqThreads) << shown;
    EXPECT_EQ(got.settings.pageThreads, c.pageThreads) << shown;
    EXPECT_EQ(got.settings.timeoutThreshold, c.timeoutThreshold) << shown;
    EXPECT_EQ(got.settings.quiet, c.quiet) << shown;
  }
}

// The arguments and the expected message without its newline. Most messages name the option with
// one dash however it was typed, so --xyz=3 gives -xyz, but a bad flag syntax message repeats the
// argument unchanged.
struct Rejected {
  std::vector<std::string> args;
  std::string firstLine;
};

// The first error decides, so -r 0 fails even though -r 3 follows. 08 fails because the leading 0
// makes it octal, where 8 is no digit. 9223372036854775808 is one above the largest int64_t, hence
// out of range and not bad syntax. Bytes that are not valid UTF-8 are escaped, while valid
// accented letters stay.
const Rejected kRejected[] = {
    {{"-x"}, "flag provided but not defined: -x"},
    {{"--xyz=3"}, "flag provided but not defined: -xyz"},
    {{"-R", "1"}, "flag provided but not defined: -R"},
    {{"-x", "extra"}, "flag provided but not defined: -x"},
    {{"-r", "2", "-quiet"}, "flag provided but not defined: -quiet"},
    {{"--versions"}, "flag provided but not defined: -versions"},
    {{"-x", "--version"}, "flag provided but not defined: -x"},
    {{"-r"}, "flag needs an argument: -r"},
    {{"-q", "--t"}, "flag needs an argument: -t"},
    // An integer option takes the next argument whatever it looks like.
    {{"-r", "abc"}, "invalid value \"abc\" for flag -r: invalid syntax"},
    {{"-t", "-p"}, "invalid value \"-p\" for flag -t: invalid syntax"},
    {{"-t", "--"}, "invalid value \"--\" for flag -t: invalid syntax"},
    {{"-r", "-h"}, "invalid value \"-h\" for flag -r: invalid syntax"},
    {{"-r", "--version"}, "invalid value \"--version\" for flag -r: invalid syntax"},
    {{"-r", ""}, "invalid value \"\" for flag -r: invalid syntax"},
    {{"-r="}, "invalid value \"\" for flag -r: invalid syntax"},
    {{"-r=1=2"}, "invalid value \"1=2\" for flag -r: invalid syntax"},
    {{"-p", "08"}, "invalid value \"08\" for flag -p: invalid syntax"},
    {{"-p", "0x"}, "invalid value \"0x\" for flag -p: invalid syntax"},
    {{"-p", "0b1"}, "invalid value \"0b1\" for flag -p: invalid syntax"},
    {{"-p", "1_000"}, "invalid value \"1_000\" for flag -p: invalid syntax"},
    {{"-p", " 1"}, "invalid value \" 1\" for flag -p: invalid syntax"},
    {{"-p", "1.5"}, "invalid value \"1.5\" for flag -p: invalid syntax"},
    {{"-p", "+"}, "invalid value \"+\" for flag -p: invalid syntax"},
    {{"-p", "--1"}, "invalid value \"--1\" for flag -p: invalid syntax"},
    {{"-t", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -t: value out of range"},
    {{"-t", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -t: value out of range"},
    {{"-t", "0x10000000000000000"}, "invalid value \"0x10000000000000000\" for flag -t: value out of range"},
    // Bad digits outweigh overflow.
    {{"-t", "99999999999999999999z"}, "invalid value \"99999999999999999999z\" for flag -t: invalid syntax"},
    // Slot counts below 1, checked as each value is read.
    {{"-r", "0"}, "invalid value \"0\" for flag -r: must be at least 1"},
    {{"-p=-1"}, "invalid value \"-1\" for flag -p: must be at least 1"},
    {{"-r", "0x0"}, "invalid value \"0x0\" for flag -r: must be at least 1"},
    {{"-r", "0", "-r", "3"}, "invalid value \"0\" for flag -r: must be at least 1"},
    {{"-q=yes"}, "invalid boolean value \"yes\" for -q: invalid syntax"},
    {{"-q="}, "invalid boolean value \"\" for -q: invalid syntax"},
    {{"--q=TRue"}, "invalid boolean value \"TRue\" for -q: invalid syntax"},
    {{"---r"}, "bad flag syntax: ---r"},
    {{"---"}, "bad flag syntax: ---"},
    {{"-=1"}, "bad flag syntax: -=1"},
    {{"--=x"}, "bad flag syntax: --=x"},
    {{"-r", "1", "---x"}, "bad flag syntax: ---x"},
    // Quoted values escape what would not show on a terminal.
    {{"-r", "a\"b\\c\n\t\x01"}, "invalid value \"a\\\"b\\\\c\\n\\t\\x01\" for flag -r: invalid syntax"},
    {{"-r", "\xff\xc3"}, "invalid value \"\\xff\\xc3\" for flag -r: invalid syntax"},
    {{"-r", "\xc3\xa9t\xc3\xa9"}, "invalid value \"\xc3\xa9t\xc3\xa9\" for flag -r: invalid syntax"},
};

TEST(ParseOptions, RejectsWithMessageThenUsage) {
  for (const Rejected& c : kRejected) {
    std::string shown = ::testing::PrintToString(c.args);
    ParsedOptions got = parse(c.args);
    ASSERT_TRUE(got.exitStatus) << shown;
    EXPECT_EQ(*got.exitStatus, 2) << shown;
    // The whole text is compared, so nothing may stand between the message and the usage, or after
    // it.
    EXPECT_EQ(got.errorText, c.firstLine + "\n" + kUsage) << shown;
  }
}

// Help and the version end the process at once, whatever follows them.
TEST(ParseOptions, HelpAndVersionEndAtOnce) {
  // Joined from adjacent literals, so PAGETROVE_VERSION has to be a macro that expands to a string
  // literal.
  const std::string kVersion = "pagetrove " PAGETROVE_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;
  };
  // Whichever comes first in reading order decides: "-r 2 -h -x" never gets to -x, and "--version
  // -h" gives the version. A value after "=" makes no difference, so --help=no still shows the
  // help. Help ends with 2 and the version with 0.
  const Case kCases[] = {
      {{"-h"}, 2, "", kUsage},
      {{"-help"}, 2, "", kUsage},
      {{"--h"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      {{"-h=1"}, 2, "", kUsage},
      {{"--help=no"}, 2, "", kUsage},
      {{"-r", "2", "-h", "-x"}, 2, "", kUsage},
      {{"--version"}, 0, kVersion, ""},
      {{"-version"}, 0, kVersion, ""},
      {{"--version=no"}, 0, kVersion, ""},
      {{"-q", "--version", "-x", "extra"}, 0, kVersion, ""},
      {{"--version", "-h"}, 0, kVersion, ""},
  };
  for (const Case& c : kCases) {
    std::string shown = ::testing::PrintToString(c.args);
    ParsedOptions got = parse(c.args);
    ASSERT_TRUE(got.exitStatus) << shown;
    EXPECT_EQ(*got.exitStatus, c.exitStatus) << shown;
    EXPECT_EQ(got.outputText, c.out) << shown;
    EXPECT_EQ(got.errorText, c.err) << shown;
  }
}

TEST(ParseOptions, UsageNamesTheProgramAsInvoked) {
  const char* argv[] = {"/usr/local/bin/pt", "-x"};
  ParsedOptions got = parseOptions(2, argv);
  // The inner find gives the first newline, the outer one the second, and the last + 1 keeps it,
  // so exactly two lines are compared. With fewer newlines the outer find returns npos, + 1 wraps
  // to 0, and the comparison fails on an empty string.
  EXPECT_EQ(got.errorText.substr(0, got.errorText.find('\n', got.errorText.find('\n') + 1) + 1),
            "flag provided but not defined: -x\nUsage of /usr/local/bin/pt:\n");
}

}  // namespace
