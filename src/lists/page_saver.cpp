#include "lists/page_saver.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/scope_guard.h"

namespace {

// A page file up to this size is compressed ahead, whole; a larger one is left to the archiver,
// which streams it, so that no page is held in memory whole past this.
constexpr uint64_t kWholeReadLimit = 64 << 20;

// Compresses the file at path as it is now, or gives nothing when it is left to the archiver:
// too large, or not readable now (the archiver then reports what it finds).
std::optional<EntrySums> deflateFile(const std::string& path, std::string& out) {
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat st;
  if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > kWholeReadLimit) return std::nullopt;
  std::string data(size, '\0');
  for (size_t done = 0; done < size;) {
    ssize_t n = ::pread(file->get(), data.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  auto sums = deflateWhole(data, out);
  if (!sums) return std::nullopt;
  return *sums;
}

}  // namespace

OutcomeOrder::OutcomeOrder(ErrorLog& log, RunCounters& counters, Fd& index, std::string indexPath)
    : log_(log), counters_(counters), index_(index), indexPath_(std::move(indexPath)) {}

void OutcomeOrder::publish(uint64_t seq, PageOutcome outcome) {
  std::lock_guard lock(mu_);
  held_.emplace(seq, std::move(outcome));
  std::vector<PageOutcome> ready;
  for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
    ready.push_back(std::move(it->second));
    ++next_;
  }
  writeOut(ready);
}

void OutcomeOrder::flushHeld() {
  std::lock_guard lock(mu_);
  std::vector<PageOutcome> ready;
  for (auto& [seq, outcome] : held_) ready.push_back(std::move(outcome));
  held_.clear();
  writeOut(ready);
}

void OutcomeOrder::writeOut(std::vector<PageOutcome>& ready) {
  if (ready.empty()) return;
  std::string lines;
  for (auto& o : ready) lines += o.indexLine;
  auto indexed = writeAll(index_.get(), lines, indexPath_);
  for (auto& o : ready) {
    // A failed index write is the first problem of a page that had none.
    if (indexed && o.logEntry.empty() && !o.indexLine.empty()) o.logEntry = indexed->text;
    if (o.logEntry.empty()) continue;
    log_.logError(o.logEntry);
    counters_.countError();
  }
}

PageSaver::PageSaver(WorkerPool& pool, RunEnv& env, Fd& index, std::string indexPath, const std::string& scratchDir,
                     std::string indexDir)
    : pool_(pool), order_(env.log, env.counters, index, std::move(indexPath)), indexDir_(std::move(indexDir)) {
  if (auto spool = EntrySpool::create(scratchDir)) spool_ = std::move(*spool);
}

PageSaver::~PageSaver() { jobs_.wait(); }

std::function<void()> PageSaver::jobFor(std::shared_ptr<FinishedPage> held, uint64_t seq) {
  return [this, held = std::move(held), seq] {
    ScopeGuard done([this] { jobs_.done(); });
    bool published = false;
    std::string failure;
    try {
      run(*held, seq, published);
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // A page whose outcome is out has its file and index line; its compressed copy is then
    // missing, and the archiver compresses the file itself.
    if (published) return abandonSpool();
    // The page file is kept as far as it was written, and indexed once it was closed.
    order_.publish(seq, PageOutcome{held->inFile ? indexLineOf(*held) : std::string(),
                                    "GET " + held->maskedLine + ": saving the page failed: " + failure});
  };
}

std::string PageSaver::indexLineOf(const FinishedPage& page) const {
  std::string indexed = indexDir_.empty() ? page.path : indexDir_ + "/" + std::to_string(page.number) + ".html";
  return page.maskedLine + ", " + indexed + "\n";
}

size_t PageSaver::weightOf(const FinishedPage& page) {
  // A body in memory is held twice while it is compressed: as it is and compressed.
  return page.inFile ? 0 : 2 * page.body.size();
}

bool PageSaver::trySave(FinishedPage& page, WorkerPool::RoomListener* listener) {
  size_t weight = weightOf(page);
  auto held = std::make_shared<FinishedPage>(std::move(page));
  std::function<void()> job = jobFor(held, nextSeq_);
  jobs_.add();
  if (!pool_.trySubmit(job, weight, listener)) {
    jobs_.done();
    page = std::move(*held);
    return false;
  }
  ++nextSeq_;
  return true;
}

void PageSaver::save(FinishedPage page) {
  size_t weight = weightOf(page);
  jobs_.add();
  pool_.submit(jobFor(std::make_shared<FinishedPage>(std::move(page)), nextSeq_++), weight);
}

void PageSaver::wait() {
  jobs_.wait();
  order_.flushHeld();
}

EntrySpool* PageSaver::spool() {
  std::lock_guard lock(mu_);
  return spoolFailed_ ? nullptr : spool_.get();
}

void PageSaver::abandonSpool() {
  // The directory still holds every page; the archive is then made from it instead.
  std::lock_guard lock(mu_);
  spoolFailed_ = true;
}

void PageSaver::run(FinishedPage& page, uint64_t seq, bool& published) {
  // After a failed write or close the archive takes the file as it is, not the body.
  bool fromBody = !page.inFile;
  if (fromBody) {
    // Creating files in one directory takes the directory's lock in the kernel, where waiters
    // spin; one creator at a time waits here instead.
    std::unique_lock createLock(createMu_);
    auto file = openFile(page.path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    createLock.unlock();
    if (!file) {
      // The number is used up; there is no page to index or archive.
      published = true;
      order_.publish(seq, PageOutcome{{}, file.error().text});
      return;
    }
    if (auto err = writeAll(file->get(), page.body, page.path)) {
      if (page.fault.empty()) page.fault = std::move(err->text);
      fromBody = false;
    }
    if (auto err = file->close(page.path)) {
      if (page.fault.empty()) page.fault = std::move(err->text);
      fromBody = false;
    }
    page.inFile = true;
  }
  PageOutcome outcome{indexLineOf(page), {}};
  if (!page.fault.empty()) outcome.logEntry = "GET " + page.maskedLine + ": " + page.fault;
  published = true;
  order_.publish(seq, std::move(outcome));
  saveToSpool(page, fromBody);
}

void PageSaver::saveToSpool(const FinishedPage& page, bool fromBody) {
  if (!spool_) return;
  {
    std::lock_guard lock(mu_);
    if (spoolFailed_) return;
  }
  thread_local std::string out;
  out.clear();
  std::optional<EntrySums> sums;
  if (!fromBody) {
    sums = deflateFile(page.path, out);
  } else if (auto whole = deflateWhole(page.body, out)) {
    sums = *whole;
  }
  if (!sums) return;
  if (auto err = spool_->addPage(page.number, out, *sums)) abandonSpool();
  // A large page's buffer is not kept for the next one.
  if (out.capacity() > (1 << 20)) std::string().swap(out);
}
