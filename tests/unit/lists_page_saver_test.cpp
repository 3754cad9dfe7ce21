// The page saver's reorder buffer: outcomes arrive in any order and leave in hand-over order;
// what the saver's jobs weigh in the pool; and jobs of several pages.
#include "lists/page_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <random>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archiving/deflate_entry.h"
#include "archiving/piece_deflate.h"
#include "archiving/zipit.h"
#include "common/memory_budget.h"
#include "lists/line_reader.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace {

std::vector<std::string> logMessagesIn(const std::string& path) {
  std::vector<std::string> messages;
  std::string text = readFile(path);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // "ERROR: YYYY/MM/DD HH:MM:SS " is 27 bytes.
    messages.push_back(line.size() > 27 ? line.substr(27) : line);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return messages;
}

class OutcomeOrderTest : public ::testing::Test {
 protected:
  TempDir dir;
  Result<ErrorLog> log = ErrorLog::open(dir.file("pagetrove.log"));
  RunCounters counters;
  Result<Fd> index = openFile(dir.file("index.txt"), O_WRONLY | O_CREAT | O_APPEND, 0666);
  // A pool that can start no thread runs what it takes on the caller, weight given back when
  // trySubmit returns.
  WorkerPool pool{1, 64 * 1024, 256, [](std::function<void()>) -> std::thread {
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                  }};
  OutcomeOrder order{Reporter(*log, counters), *index, "list/index.txt", pool};

  // Whether the pool takes a job of this weight now.
  bool poolTakes(size_t weight) {
    std::function<void()> job = [] {};
    return pool.trySubmit(job, weight);
  }
};

TEST_F(OutcomeOrderTest, OutOfOrderOutcomesComeOutInHandOverOrderEachCountedOnce) {
  auto line = [](int n) { return "http://h/" + std::to_string(n) + ", list/" + std::to_string(n + 1) + ".html\n"; };
  // Hand-over 2 could not open its file; 0 comes after four later ones; 4 arrives while the
  // index refuses every write, which is the first problem of 4 but not of 5 (written with it),
  // whose cut body is its own.
  order.publish(1, PageOutcome{line(1), {}});
  order.publish(2, PageOutcome{{}, "open list/3.html: Permission denied"});
  order.publish(3, PageOutcome{line(3), {}});
  order.publish(5, PageOutcome{line(5), "GET http://h/5: unexpected end of data"});
  EXPECT_EQ(readFile(dir.file("index.txt")), "") << "nothing goes out before hand-over 0";
  order.publish(0, PageOutcome{line(0), {}});
  EXPECT_EQ(readFile(dir.file("index.txt")), line(0) + line(1) + line(3));

  auto full = openFile("/dev/full", O_WRONLY, 0);
  ASSERT_TRUE(full);
  int saved = dup(index->get());
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(full->get(), index->get()), index->get());
  order.publish(4, PageOutcome{line(4), {}});
  ASSERT_EQ(dup2(saved, index->get()), index->get());
  close(saved);
  order.publish(6, PageOutcome{line(6), {}});

  EXPECT_EQ(readFile(dir.file("index.txt")), line(0) + line(1) + line(3) + line(6));
  EXPECT_EQ(logMessagesIn(dir.file("pagetrove.log")),
            (std::vector<std::string>{"open list/3.html: Permission denied",
                                      "write list/index.txt: No space left on device",
                                      "GET http://h/5: unexpected end of data"}));
  EXPECT_EQ(counters.totalErrs, 3u);
}

// A job's outcomes go in together: a run that comes early is held whole, and goes out with the
// run that fills the gap before it, each counted once and the pool given its weight back.
TEST_F(OutcomeOrderTest, RunsOfOutcomesComeOutInHandOverOrder) {
  std::vector<PageOutcome> late{{"c\n", {}}, {"d\n", "GET d: cut"}};
  order.publish(2, std::span<PageOutcome>(late));
  EXPECT_FALSE(poolTakes(pool.maxHeldBytes())) << "the held run counts in the pool";
  order.publish(0, PageOutcome{"a\n", {}});
  EXPECT_EQ(readFile(dir.file("index.txt")), "a\n");
  std::vector<PageOutcome> gap{{"b\n", {}}};
  order.publish(1, std::span<PageOutcome>(gap));
  EXPECT_EQ(readFile(dir.file("index.txt")), "a\nb\nc\nd\n");
  EXPECT_EQ(logMessagesIn(dir.file("pagetrove.log")), std::vector<std::string>{"GET d: cut"});
  EXPECT_EQ(counters.totalErrs, 1u);
  EXPECT_TRUE(poolTakes(pool.maxHeldBytes())) << "written out, the run gives its weight back";
}

TEST_F(OutcomeOrderTest, HeldOutcomesAreWrittenWhenOneNeverCame) {
  order.publish(2, PageOutcome{"b\n", "GET b: cut"});
  order.publish(1, PageOutcome{"a\n", {}});
  order.flushHeld();
  EXPECT_EQ(readFile(dir.file("index.txt")), "a\nb\n");
  EXPECT_EQ(logMessagesIn(dir.file("pagetrove.log")), std::vector<std::string>{"GET b: cut"});
}

// An outcome that waits for an earlier one outlives the job that made it: the pool counts it
// until it is written out, or until the order goes.
TEST_F(OutcomeOrderTest, HeldOutcomeCountsInThePoolUntilItGoesOut) {
  const std::string longLine(40 * 1024, 'x');
  ASSERT_TRUE(poolTakes(pool.maxHeldBytes()));
  order.publish(1, PageOutcome{longLine + ", list/2.html\n", {}});
  EXPECT_FALSE(poolTakes(pool.maxHeldBytes() - longLine.size())) << "the held index line and its copy count";
  order.publish(0, PageOutcome{"a, list/1.html\n", {}});
  EXPECT_TRUE(poolTakes(pool.maxHeldBytes()));
  {
    OutcomeOrder other{Reporter(*log, counters), *index, "list/index.txt", pool};
    other.publish(1, PageOutcome{{}, "GET " + longLine + ": cut"});
    EXPECT_FALSE(poolTakes(pool.maxHeldBytes() - longLine.size())) << "a held log entry counts";
  }
  EXPECT_TRUE(poolTakes(pool.maxHeldBytes())) << "an order that goes gives its held weight back";
}

// Whether the saver hands page over to a pool that has room for bound bytes of weight beside
// a running job (an empty pool would take a job of any weight).
bool poolTakesPageWithin(size_t bound, FinishedPage page) {
  TempDir dir;
  Settings settings;
  auto log = ErrorLog::open(dir.file("pagetrove.log"));
  RunCounters counters;
  StopFlag stop;
  ProgressBoard progress(1);
  WorkerPool pool(1, bound + 1);
  RunEnv env{settings, *log, counters, stop, pool, progress};
  auto index = openFile(dir.file("index.txt"), O_WRONLY | O_CREAT | O_APPEND, 0666);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  JobGroup running;
  running.add();
  pool.submit([&] {
    released.wait();
    running.done();
  }, 1);

  page.path = dir.file("1.html");
  PageSaver saver(pool, env, *index, dir.file("index.txt"), dir.file("list.zip"));
  std::deque<FinishedPage> pages;
  pages.push_back(std::move(page));
  bool taken = saver.trySave(pages, nullptr) == 1;
  release.set_value();
  saver.wait();
  running.wait();
  return taken;
}

// A job weighs what it holds: its line and body, the index line and log entry it makes, and
// what compressing the page takes, whether from the body or, after a failed write, from the
// page file, which no longer holds the body but a piece of the file and its compressed copy.
TEST(PageSaverWeight, JobWeighsItsLineBodyAndCompression) {
  struct Case {
    const char* what;
    size_t lineBytes, bodyBytes;
    bool bodyInFile;
    size_t bound;
    bool taken;
  };
  const Case kCases[] = {
      {"a short line and an empty body", 40, 0, false, kMaxLineBytes, true},
      {"an empty body and a 64 KiB line", kMaxLineBytes, 0, false, kMaxLineBytes, false},
      {"a page file and a 64 KiB line", kMaxLineBytes, 0, true, pieceWeight() + kMaxLineBytes, false},
      {"a body that may be compressed from its file", 40, kInMemoryBodyBytes, false,
       pieceWeight(kInMemoryBodyBytes), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FinishedPage page;
    page.number = 1;
    page.maskedLine = "http://h/" + std::string(c.lineBytes - 9, 'x');
    page.body = std::string(c.bodyBytes, 'b');
    page.bodyInFile = c.bodyInFile;
    EXPECT_EQ(poolTakesPageWithin(c.bound, std::move(page)), c.taken);
  }
}

// A run's shared parts for a saver, with a pool of two threads.
class PageSaverJob : public ::testing::Test {
 protected:
  TempDir dir;
  Settings settings;
  Result<ErrorLog> log = ErrorLog::open(dir.file("pagetrove.log"));
  RunCounters counters;
  StopFlag stop;
  ProgressBoard progress{1};
  WorkerPool pool{2};
  RunEnv env{settings, *log, counters, stop, pool, progress};
};

// A job writes the files of all its pages; one that cannot be made costs its own page alone,
// which is logged with its line and has no index line, while the pages on either side of it
// are written, indexed in order and compressed.
TEST_F(PageSaverJob, PageFileThatCannotBeMadeLeavesTheRestOfItsJob) {
  auto index = openFile(dir.file("index.txt"), O_WRONLY | O_CREAT | O_APPEND, 0666);
  ASSERT_EQ(mkdir(dir.file("2.html").c_str(), 0777), 0);
  {
    PageSaver saver(pool, env, *index, dir.file("index.txt"), dir.file("list.zip"), "list");
    std::deque<FinishedPage> pages;
    for (uint64_t n = 1; n <= 3; ++n) {
      pages.push_back(FinishedPage{n, dir.file(std::to_string(n) + ".html"), "http://h/" + std::to_string(n),
                                   "body " + std::to_string(n), false, {}});
    }
    ASSERT_EQ(saver.trySave(pages, nullptr), 3u) << "three small pages go in one job";
    saver.wait();
    ASSERT_NE(saver.spool(), nullptr);
    for (uint64_t n : {1, 3}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(readFile(dir.file(std::to_string(n) + ".html")), "body " + std::to_string(n));
      auto spooled = saver.spool()->find(n, 6);
      ASSERT_TRUE(spooled);
      EXPECT_TRUE(spooled->has_value()) << "the page is compressed";
    }
  }
  EXPECT_EQ(readFile(dir.file("index.txt")), "http://h/1, list/1.html\nhttp://h/3, list/3.html\n");
  EXPECT_EQ(logMessagesIn(dir.file("pagetrove.log")),
            std::vector<std::string>({"GET http://h/2: open " + dir.file("2.html") + ": Is a directory"}));
  EXPECT_EQ(counters.totalErrs.load(), 1u);
}

}  // namespace

// Small pages go into the spool together, in as many writes as the compressed copies need of
// the buffer a worker keeps, and a page whose copy could outgrow that buffer goes alone: each
// is laid into the archive from the spool, byte for byte its own.
TEST_F(PageSaverJob, PagesOfAJobAreSpooledTogetherWhateverTheirCopiesTake) {
  const std::string list = dir.file("list");
  ASSERT_EQ(mkdir(list.c_str(), 0777), 0);
  auto index = openFile(list + "/index.txt", O_WRONLY | O_CREAT | O_APPEND, 0666);
  // Random bytes do not compress, so 30 copies of 7,000 bytes overflow the kept buffer thrice.
  std::mt19937 gen(5);
  std::vector<std::string> bodies;
  for (int k = 0; k < 31; ++k) {
    std::string body(k == 30 ? 70000 : 7000, '\0');
    for (char& c : body) c = static_cast<char>(gen());
    bodies.push_back(std::move(body));
  }
  ASSERT_GT(deflateWholeBound(bodies.back().size()), kKeptDeflateBufferBytes);
  {
    PageSaver saver(pool, env, *index, list + "/index.txt", dir.file("list.zip"), "list");
    std::deque<FinishedPage> pages;
    for (uint64_t n = 1; n <= bodies.size(); ++n) {
      pages.push_back(FinishedPage{n, list + "/" + std::to_string(n) + ".html", "http://h/" + std::to_string(n),
                                   bodies[n - 1], false, {}});
    }
    while (!pages.empty()) ASSERT_GT(saver.trySave(pages, nullptr), 0u);
    saver.wait();
    ASSERT_NE(saver.spool(), nullptr);
    DirLayout layout{.suffix = ".html", .count = bodies.size(), .lastName = "index.txt"};
    ASSERT_FALSE(zipit(list, dir.file("list.zip"), layout, saver.spool()));
  }
  auto entries = readZip(dir.file("list.zip"));
  ASSERT_TRUE(entries) << entries.error().text;
  size_t checked = 0;
  for (const auto& e : *entries) {
    auto n = DirLayout{.suffix = ".html"}.numberOf(e.name.substr(std::string("list/").size()));
    if (!n) continue;
    SCOPED_TRACE(e.name);
    const std::string& body = bodies[*n - 1];
    EXPECT_TRUE(e.data == body);
    std::string copy;
    auto sums = deflateWhole(body, copy);
    ASSERT_TRUE(sums);
    EXPECT_EQ(e.compressedSize, sums->compressedSize) << "laid in from the spool";
    ++checked;
  }
  EXPECT_EQ(checked, bodies.size());
  EXPECT_EQ(counters.totalErrs.load(), 0u);
}
