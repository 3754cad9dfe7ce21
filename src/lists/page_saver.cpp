#include "lists/page_saver.h"

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

PageSaver::PageSaver(WorkerPool& pool, RunEnv& env, Fd& index, std::string indexPath, const std::string& scratchDir,
                     std::string indexDir)
    : pool_(pool), env_(env), index_(index), indexPath_(std::move(indexPath)), indexDir_(std::move(indexDir)) {
  if (auto spool = EntrySpool::create(scratchDir)) spool_ = std::move(*spool);
}

PageSaver::~PageSaver() { jobs_.wait(); }

void PageSaver::save(FinishedPage page) {
  size_t weight = page.body.size();
  uint64_t seq = nextSeq_++;
  jobs_.add();
  auto job = std::make_shared<FinishedPage>(std::move(page));
  pool_.submit([this, job, seq] {
    run(*job, seq);
    jobs_.done();
  }, weight);
}

void PageSaver::wait() { jobs_.wait(); }

EntrySpool* PageSaver::spool() {
  std::lock_guard lock(mu_);
  return spoolFailed_ ? nullptr : spool_.get();
}

void PageSaver::abandonSpool() {
  // The directory still holds every page; the archive is then made from it instead.
  std::lock_guard lock(mu_);
  spoolFailed_ = true;
}

void PageSaver::run(FinishedPage& page, uint64_t seq) {
  if (!page.inFile) {
    // Creating files in one directory takes the directory's lock in the kernel, where waiters
    // spin; one creator at a time waits here instead.
    std::unique_lock createLock(createMu_);
    auto file = openFile(page.path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    createLock.unlock();
    if (!file) {
      // The number is used up; there is no page to index or archive.
      publish(seq, Outcome{{}, file.error().text, true});
      return;
    }
    // After a failed write or close the archive takes the file as it is, not the body.
    if (auto err = writeAll(file->get(), page.body, page.path)) {
      if (page.fault.empty()) page.fault = std::move(err->text);
      page.inFile = true;
    }
    if (auto err = file->close(page.path)) {
      if (page.fault.empty()) page.fault = std::move(err->text);
      page.inFile = true;
    }
  }
  std::string indexed = indexDir_.empty() ? page.path : indexDir_ + "/" + std::to_string(page.number) + ".html";
  Outcome outcome{page.maskedLine + ", " + indexed + "\n", {}, false};
  if (!page.fault.empty()) outcome = Outcome{std::move(outcome.indexLine), "GET " + page.maskedLine + ": " + page.fault, true};
  publish(seq, std::move(outcome));
  saveToSpool(page);
}

// Writes the index lines and log entries of every page up to the first one still running, in
// the order of the pages, one index write for them all.
void PageSaver::publish(uint64_t seq, Outcome outcome) {
  std::lock_guard lock(orderMu_);
  waiting_.emplace(seq, std::move(outcome));
  std::string lines;
  std::vector<Outcome> ready;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == nextToPublish_; it = waiting_.erase(it)) {
    ready.push_back(std::move(it->second));
    ++nextToPublish_;
  }
  for (auto& o : ready) lines += o.indexLine;
  auto indexed = writeAll(index_.get(), lines, indexPath_);
  for (auto& o : ready) {
    // A failed index write is the first problem of a page that had none.
    if (indexed && o.logEntry.empty() && !o.indexLine.empty()) o = Outcome{{}, indexed->text, true};
    if (o.logEntry.empty()) continue;
    env_.log.logError(o.logEntry);
    if (o.countError) env_.counters.countError();
  }
}

void PageSaver::saveToSpool(const FinishedPage& page) {
  if (!spool_) return;
  {
    std::lock_guard lock(mu_);
    if (spoolFailed_) return;
  }
  thread_local std::string out;
  out.clear();
  std::optional<EntrySums> sums;
  if (page.inFile) {
    sums = deflateFile(page.path, out);
  } else if (auto whole = deflateWhole(page.body, out)) {
    sums = *whole;
  }
  if (!sums) return;
  if (auto err = spool_->addPage(page.number, out, *sums)) abandonSpool();
  // A large page's buffer is not kept for the next one.
  if (out.capacity() > (1 << 20)) std::string().swap(out);
}
