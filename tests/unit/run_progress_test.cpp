// The status line: fitting text to a terminal row, the progress text, the board, and the
// drawer and console writing to a pseudo-terminal that stands in for standard error.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run/console.h"
#include "run/progress.h"
#include "run/status_line.h"
#include "support/temp_dir.h"
#include "support/terminal_screen.h"

namespace {

struct FitCase {
  const char* text;
  int columns;
  const char* fitted;
};

constexpr FitCase kFitCases[] = {
    {"short", 80, "short"},
    {"0123456789", 8, "0123456"},     // the last cell stays free
    {"abc", 1, ""},
    {"a\tb\x1b[2Jc\x7f", 80, "a?b?[2Jc?"},  // controls and escapes cannot reach the terminal
    {"caf\xc3\xa9 \xe2\x82\xac", 80, "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 passes whole
    {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9"},           // one cell per character
    {"x\xc3", 80, "x?"},                                           // cut sequence
    {"\xc2\x9b" "1m", 80, "?" "?1m"},                              // C1 control (CSI)
    {"\xe0\x80\xaf\xed\xa0\x80", 80, "??????"},                    // overlong, surrogate
    {"\xf0\x9f\x93\x84 list", 80, "\xf0\x9f\x93\x84 list"},
};

TEST(StatusLine, FitsTextToOneSafeRow) {
  for (const auto& c : kFitCases) {
    EXPECT_EQ(fitToColumns(c.text, c.columns), c.fitted) << c.text << " in " << c.columns;
  }
}

struct FieldsCase {
  std::vector<std::string> fields;
  int columns;
  const char* fitted;
};

const FieldsCase kFieldsCases[] = {
    {{"lists 0/2", "4 pages", "0 errors", "0 timeouts"}, 40, "lists 0/2 | 4 pages | 0 errors"},
    {{"lists 0/2", "4 pages", "0 errors", "0 timeouts"}, 44, "lists 0/2 | 4 pages | 0 errors | 0 timeouts"},
    {{"lists 0/2", "4 pages", "0 errors", "0 timeouts"}, 43, "lists 0/2 | 4 pages | 0 errors"},
    {{"lists 0/2", "a long field", "short"}, 20, "lists 0/2"},  // dropped from the right, not skipped
    {{"0123456789", "x"}, 8, "0123456"},                        // only the first field is cut
    {{"a", "\xc3\xa9\xc3\xa9", "b"}, 9, "a | \xc3\xa9\xc3\xa9"},  // cells, not bytes
    {{"a", "x\x1b[2J", "b"}, 12, "a | x?[2J"},                // made safe before it is measured
    {{"a", "b"}, 1, ""},
    {{}, 80, ""},
};

TEST(StatusLine, DropsWholeFieldsThatDoNotFit) {
  for (const auto& c : kFieldsCases) {
    EXPECT_EQ(fitFields(c.fields, c.columns), c.fitted) << c.fitted << " in " << c.columns;
  }
}

std::string joined(const std::vector<std::string>& fields) { return fitFields(fields, 1000); }

struct FormatCase {
  ProgressSnapshot s;
  ProgressRates r;
  const char* text;
};

const FormatCase kFormatCases[] = {
    {{.listsDone = 1, .listsTotal = 3, .pages = 120, .errors = 2, .timeouts = 3},
     {.pagesPerSecond = 48.4, .bytesPerSecond = 3.25 * 1024 * 1024},
     "lists 1/3 | 120 pages | 48 pages/s | 3.2 MiB/s | 2 errors | 3 timeouts"},
    {{.listsTotal = 1, .pages = 1, .errors = 1, .timeouts = 1}, {.pagesPerSecond = 1},
     "lists 0/1 | 1 page | 1.0 pages/s | 0 B/s | 1 error | 1 timeout"},
    {{.listsTotal = 2, .requestsInFlight = 8, .listBytesRead = 370, .listBytesTotal = 1000}, {.secondsWaiting = 12.9},
     "lists 0/2 | 37% read | 8 waiting 12s | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts"},
    {{.listsTotal = 2, .requestsInFlight = 1}, {.secondsWaiting = 75},
     "lists 0/2 | 1 waiting 1m15s | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts"},
    {{.listsDone = 1, .listsTotal = 3, .archiving = {"a.txt", "b.txt"}},
     {},
     "lists 1/3 | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts | archiving a.txt, b.txt"},
    {{.listsTotal = 1, .pages = 3}, {.pagesPerSecond = 0.75, .bytesPerSecond = 1000},
     "lists 0/1 | 3 pages | 0.8 pages/s | 1000 B/s | 0 errors | 0 timeouts"},
    {{.listsTotal = 2}, {.bytesPerSecond = 20.0 * 1024 * 1024 * 1024},
     "lists 0/2 | 0 pages | 0.0 pages/s | 20 GiB/s | 0 errors | 0 timeouts"},
    {{.listsTotal = 2, .listBytesRead = 370, .listBytesTotal = 1000}, {.secondsLeft = 251.2},
     "lists 0/2 | 37% read | 4m12s left | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts"},
    {{.listsTotal = 2, .listBytesRead = 999, .listBytesTotal = 1000}, {.secondsLeft = 0.2},
     "lists 0/2 | 99% read | 1s left | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts"},
    {{.listsDone = 2, .listsTotal = 2, .listBytesRead = 1000, .listBytesTotal = 1000}, {},
     "lists 2/2 | 100% read | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts"},
    {{.listsTotal = 2, .listBytesRead = 10, .listBytesTotal = 1000, .listSizesKnown = false}, {},
     "lists 0/2 | 0 pages | 0.0 pages/s | 0 B/s | 0 errors | 0 timeouts"},
};

TEST(Progress, FormatsTheBoard) {
  for (const auto& c : kFormatCases) EXPECT_EQ(joined(formatProgress(c.s, c.r)), c.text);
}

using namespace std::chrono_literals;

// The history is fed a clock of the test's own, a turn every 250 ms as the drawer does.
TEST(ProgressHistory, RatesAreOverTheLastFewSeconds) {
  const ProgressClock::time_point start{};
  ProgressHistory history(start);
  ProgressSnapshot s;
  ProgressRates r;
  constexpr double kMiB = 1024 * 1024;
  // Ten pages a second for ten seconds, then one large page arriving at 50 MiB/s.
  for (auto t = 250ms; t <= 16s; t += 250ms) {
    double seconds = std::chrono::duration<double>(t).count();
    s.pages = static_cast<uint64_t>(10 * std::min(seconds, 10.0));
    s.bytesReceived = static_cast<uint64_t>(seconds > 10 ? (seconds - 10) * 50 * kMiB : 0);
    r = history.add(start + t, s);
    if (t == 250ms) {
      EXPECT_DOUBLE_EQ(r.pagesPerSecond, 8) << "from the start while the run is young";
    }
    if (t == 10s) {
      EXPECT_DOUBLE_EQ(r.pagesPerSecond, 10);
    }
  }
  EXPECT_DOUBLE_EQ(r.pagesPerSecond, 0) << "not the average since the start";
  EXPECT_DOUBLE_EQ(r.bytesPerSecond, 50 * kMiB);
}

TEST(ProgressHistory, KeepsItsWindowWhateverThePaceOfTurns) {
  const ProgressClock::time_point start{};
  ProgressHistory history(start);
  ProgressSnapshot s;
  // Turns far faster than the history keeps samples, then a pause longer than the window.
  for (auto t = 10ms; t <= 20s; t += 10ms) {
    s.pages = static_cast<uint64_t>(t / 10ms);
    EXPECT_NEAR(history.add(start + t, s).pagesPerSecond, 100, 1) << t.count();
  }
  s.pages += 30;
  EXPECT_NEAR(history.add(start + 30s, s).pagesPerSecond, 3, 0.2);
}

// Feeds history a turn every 250 ms from `from` to `to`, the lists read at bytesPerSecond;
// returns the last turn's rates.
ProgressRates readAtPace(ProgressHistory& history, ProgressSnapshot& s, std::chrono::milliseconds from,
                         std::chrono::milliseconds to, uint64_t bytesPerSecond) {
  ProgressRates r;
  const uint64_t before = s.listBytesRead;
  for (auto t = from + 250ms; t <= to; t += 250ms) {
    s.listBytesRead = before + bytesPerSecond * static_cast<uint64_t>((t - from).count()) / 1000;
    r = history.add(ProgressClock::time_point{} + t, s);
  }
  return r;
}

TEST(ProgressHistory, EstimatesTheTimeLeftAtTheRecentPace) {
  ProgressHistory history(ProgressClock::time_point{});
  ProgressSnapshot s{.listBytesTotal = 10000};
  EXPECT_FALSE(readAtPace(history, s, 0ms, 4750ms, 100).secondsLeft) << "too early";
  ProgressRates r = readAtPace(history, s, 4750ms, 5s, 100);
  ASSERT_TRUE(r.secondsLeft);
  EXPECT_NEAR(*r.secondsLeft, 95, 1e-6);
  // The pace falls to a tenth after 40 s; half a minute later the estimate is all at the new
  // pace, where the average since the start would still promise 102 s.
  readAtPace(history, s, 5s, 40s, 100);
  r = readAtPace(history, s, 40s, 80s, 10);
  ASSERT_TRUE(r.secondsLeft);
  EXPECT_NEAR(*r.secondsLeft, 560, 1e-6);
  // Nothing read for the whole window: no estimate rather than an endless one.
  EXPECT_FALSE(readAtPace(history, s, 80s, 111s, 0).secondsLeft);
  r = readAtPace(history, s, 111s, 112s, 1000);
  ASSERT_TRUE(r.secondsLeft) << "back as soon as reading goes on";
  s.listSizesKnown = false;
  EXPECT_FALSE(readAtPace(history, s, 112s, 113s, 1000).secondsLeft) << "a list grew while read";
  s.listSizesKnown = true;
  s.listBytesRead = s.listBytesTotal;
  EXPECT_FALSE(readAtPace(history, s, 113s, 114s, 0).secondsLeft) << "every list read";
}

TEST(ProgressHistory, RequestsThatGetNothingShowHowLongTheyHaveWaited) {
  const ProgressClock::time_point start{};
  ProgressHistory history(start);
  ProgressSnapshot s{.requestsInFlight = 8, .listBytesTotal = 1000};
  auto turnsTo = [&](std::chrono::milliseconds from, std::chrono::milliseconds to) {
    ProgressRates r;
    for (auto t = from + 250ms; t <= to; t += 250ms) r = history.add(start + t, s);
    return r;
  };
  // Lines taken and bytes arriving for three seconds, then nothing at all.
  for (auto t = 250ms; t <= 3s; t += 250ms) {
    s.bytesReceived = static_cast<uint64_t>(t.count());
    s.listBytesRead = static_cast<uint64_t>(t.count() / 10);
    history.add(start + t, s);
  }
  ProgressRates r = turnsTo(3s, 7750ms);
  EXPECT_FALSE(r.secondsWaiting);
  EXPECT_TRUE(r.secondsLeft) << "an estimate while the wait is short";
  r = turnsTo(7750ms, 8s);
  ASSERT_TRUE(r.secondsWaiting);
  EXPECT_DOUBLE_EQ(*r.secondsWaiting, 5);
  EXPECT_FALSE(r.secondsLeft) << "no estimate that grows with the clock";
  r = turnsTo(8s, 20s);
  ASSERT_TRUE(r.secondsWaiting);
  EXPECT_DOUBLE_EQ(*r.secondsWaiting, 17);
  s.requestsEnded = 1;  // a request ended, say by its deadline
  EXPECT_FALSE(turnsTo(20s, 20250ms).secondsWaiting);
  // Nothing in flight for a while, then requests again: their wait starts with them.
  s.requestsInFlight = 0;
  EXPECT_FALSE(turnsTo(20250ms, 60s).secondsWaiting);
  s.requestsInFlight = 2;
  EXPECT_FALSE(turnsTo(60s, 64750ms).secondsWaiting);
  r = turnsTo(64750ms, 65s);
  ASSERT_TRUE(r.secondsWaiting);
  EXPECT_DOUBLE_EQ(*r.secondsWaiting, 5);
}

TEST(Progress, BoardShowsListsWhileTheyAreArchived) {
  ProgressBoard board(3);
  RunCounters counters;
  counters.countFetched();  // a response begun is not a page saved
  counters.countFetched();
  board.countPageSaved();
  counters.countTimeout();
  board.countRequestStarted();
  board.countRequestStarted();
  board.countRequestEnded();
  {
    auto a = board.markArchiving("a.txt");
    {
      auto b = board.markArchiving("b.txt");
      EXPECT_EQ(board.snapshot(counters).archiving, (std::vector<std::string>{"a.txt", "b.txt"}));
    }
    EXPECT_EQ(board.snapshot(counters).archiving, std::vector<std::string>{"a.txt"});
  }
  auto s = board.snapshot(counters);
  EXPECT_TRUE(s.archiving.empty());
  EXPECT_EQ(s.listsTotal, 3u);
  EXPECT_EQ(s.pages, 1u);
  EXPECT_EQ(s.timeouts, 1u);
  EXPECT_EQ(s.requestsInFlight, 1u);
  EXPECT_EQ(s.requestsEnded, 1u);
}

TEST(Progress, BoardCountsTheListsRead) {
  ProgressBoard board(3, 300);
  RunCounters counters;
  {
    auto failsAtOnce = board.startList(0);
  }
  std::optional<ProgressBoard::ListReading> first;
  first.emplace(board, 100);
  first->readUpTo(40);
  first->readUpTo(30);  // never backwards
  auto second = board.startList(200);
  second.readUpTo(150);
  auto s = board.snapshot(counters);
  EXPECT_EQ(s.listsDone, 1u);
  EXPECT_EQ(s.listBytesRead, 190u);
  EXPECT_EQ(s.listBytesTotal, 300u);
  EXPECT_TRUE(s.listSizesKnown);
  first.reset();  // ended early: read whole all the same
  s = board.snapshot(counters);
  EXPECT_EQ(s.listsDone, 2u);
  EXPECT_EQ(s.listBytesRead, 250u);
  second.readUpTo(260);  // the list grew while read
  s = board.snapshot(counters);
  EXPECT_FALSE(s.listSizesKnown);
  EXPECT_EQ(s.listBytesRead, 300u);
}

constexpr std::string_view kClear = "\r\x1b[J";

// Standard error goes to a raw pseudo-terminal of 40 columns for the test, with TERM set, and
// standard output to a file (a pipe, as under ctest, would keep the status line off), which
// goes to the real standard output after the test.
class OnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 40;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    termios raw;
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);  // bytes arrive as written, without "\n" -> "\r\n"
    tcsetattr(slave_, TCSANOW, &raw);
    savedErr_ = dup(STDERR_FILENO);
    dup2(slave_, STDERR_FILENO);
    std::fflush(stdout);
    savedOut_ = dup(STDOUT_FILENO);
    int out = ::open(outDir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(out, 0);
    dup2(out, STDOUT_FILENO);
    close(out);
    if (const char* term = std::getenv("TERM")) savedTerm_ = term;
    setenv("TERM", "xterm", 1);
  }
  void TearDown() override {
    dup2(savedErr_, STDERR_FILENO);
    close(savedErr_);
    std::fflush(stdout);
    dup2(savedOut_, STDOUT_FILENO);
    close(savedOut_);
    std::fputs(readFile(outDir_.file("stdout")).c_str(), stdout);
    close(slave_);
    close(master_);
    if (savedTerm_) {
      setenv("TERM", savedTerm_->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }

  // Sets the terminal's width, as a user resizing the window does.
  void resizeTo(int columns) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  }

  // Reads the terminal until its output holds needle; false after a generous wait.
  bool readUntil(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      readFor(100);
    }
    return true;
  }
  // Reads whatever arrives within ms.
  void readFor(int ms) {
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      output.append(buf, static_cast<size_t>(n));
    }
  }

  std::string output;  // everything the terminal received so far
  ProgressBoard board{2, 100};
  RunCounters counters;
  StopFlag stop;
  int slave_ = -1;

 private:
  TempDir outDir_;
  int master_ = -1, savedErr_ = -1, savedOut_ = -1;
  std::optional<std::string> savedTerm_;
};

// The status text as the drawer writes it: from the row's start, autowrap off, the cursor
// back at the start.
std::string drawn(std::string_view text) { return "\r\x1b[?7l" + std::string(text) + "\x1b[J\x1b[?7h\r"; }

TEST_F(OnTerminal, DrawerShowsTheBoardAndClearsItWhenStopped) {
  // The run began ten seconds ago, so an estimate shows as soon as something has been read.
  ProgressDrawer drawer(board, counters, stop, ProgressClock::now() - std::chrono::seconds(10));
  ASSERT_TRUE(readUntil("lists 0/2 | 0% read | 0 pages")) << output;
  { auto ended = board.startList(40); }
  ASSERT_TRUE(readUntil("lists 1/2 | 40% read | ")) << output;
  drawer.stop();
  readFor(50);
  EXPECT_EQ(output.substr(output.size() - kClear.size()), kClear) << output;
  size_t start = output.rfind("\r\x1b[?7l") + 6;
  std::string last = output.substr(start, output.find("\x1b[J", start) - start);
  // About 16s left: the other 60 bytes at 40 bytes in ten seconds; no room for "| 0 pages".
  EXPECT_TRUE(last.starts_with("lists 1/2 | 40% read | ") && last.ends_with("s left"))
      << "whole fields that fit in 40 columns: " << last;
}

TEST_F(OnTerminal, AnInterruptedRunClearsTheLineWithoutWaitingForTheEnd) {
  ProgressDrawer drawer(board, counters, stop, std::chrono::steady_clock::now());
  ASSERT_TRUE(readUntil("lists 0/2")) << output;
  stop.request(SIGINT);
  ASSERT_TRUE(readUntil(kClear)) << output;
  size_t clearedAt = output.size();
  counters.countFetched();
  readFor(3 * ProgressDrawer::kInterval.count());
  drawer.stop();
  readFor(50);
  EXPECT_EQ(output.size(), clearedAt) << "drawn again after the stop: " << output;
}

TEST_F(OnTerminal, ConsoleLinesGoAboveTheStatusLine) {
  ASSERT_TRUE(startStatusLine());
  drawStatusLine({"status"});
  printErrorLine("a console line");
  stopStatusLine();
  printErrorLine("after");
  readFor(50);
  EXPECT_EQ(output, drawn("status") + std::string(kClear) + "a console line\n" + drawn("status") +
                        std::string(kClear) + "after\n");
}

// Standard output may go where no reader can copy its lines onto this terminal in between
// the status line's bytes: the terminal itself (the console moves the line aside), a file,
// nowhere.
TEST_F(OnTerminal, DrawnOnlyWhereStandardOutputCannotCutIntoIt) {
  TempDir dir;
  int pipeFds[2], sockets[2], otherMaster = -1, otherSlave = -1;
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(openpty(&otherMaster, &otherSlave, nullptr, nullptr, nullptr), 0);
  const int file = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(file, 0);
  ASSERT_GE(null, 0);
  struct Case {
    const char* what;
    int fd;
    bool drawn;
  };
  const Case cases[] = {
      {"the same terminal", slave_, true}, {"a regular file", file, true},  {"/dev/null", null, true},
      {"a pipe (| tee)", pipeFds[1], false}, {"a socket", sockets[0], false}, {"another terminal", otherSlave, false},
  };
  std::vector<bool> started;
  std::fflush(stdout);
  const int out = dup(STDOUT_FILENO);
  for (const auto& c : cases) {
    dup2(c.fd, STDOUT_FILENO);
    started.push_back(startStatusLine());
    stopStatusLine();
  }
  dup2(out, STDOUT_FILENO);
  close(out);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(started[i], cases[i].drawn) << cases[i].what;
  for (int fd : {pipeFds[0], pipeFds[1], sockets[0], sockets[1], otherMaster, otherSlave, file, null}) close(fd);
}

struct ResizeCase {
  const char* what;
  int from, to;       // columns
  bool redrawnFirst;  // the drawer's next turn comes before the next console line
};

constexpr ResizeCase kResizeCases[] = {
    {"narrower, then the drawer's turn", 40, 20, true},
    {"narrower, then a console line", 40, 20, false},
    {"to a third: the line takes three rows", 60, 20, true},
    {"to a few columns", 40, 5, false},
    {"wider", 20, 40, true},
};

// A terminal that reflows wraps the longer line onto the rows below it when the window gets
// narrower; none of them may stay behind above the next console line.
TEST_F(OnTerminal, AResizeLeavesNothingOfTheLongerLine) {
  const std::vector<std::string> fields = {"lists 0/1", "44% read", "16 pages", "9.1 pages/s",
                                           "1.2 MiB/s", "0 errors", "0 timeouts"};
  for (const auto& c : kResizeCases) {
    SCOPED_TRACE(c.what);
    resizeTo(c.from);
    TerminalScreen screen(c.from);
    ASSERT_TRUE(startStatusLine());
    drawStatusLine(fields);
    readFor(50);
    screen.feed(output);
    output.clear();
    resizeTo(c.to);
    screen.resize(c.to);
    if (c.redrawnFirst) drawStatusLine(fields);
    printErrorLine("TOTAL FILES FETCHED: 16");
    stopStatusLine();
    readFor(50);
    screen.feed(output);
    output.clear();
    EXPECT_EQ(screen.lines(), std::vector<std::string>{"TOTAL FILES FETCHED: 16"});
  }
}

TEST_F(OnTerminal, NothingIsDrawnForADumbTerminal) {
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(startStatusLine());
  drawStatusLine({"status"});
  printErrorLine("plain");
  readFor(50);
  EXPECT_EQ(output, "plain\n");
}

}  // namespace
