#include "lists/page_saver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archiving/piece_deflate.h"
#include "common/scope_guard.h"
#include "lists/list_layout.h"

namespace {

// A job's own: its closure, its batch's vector and its place in the pool's queue.
constexpr size_t kJobBytes = 256;
// The longest reason a page's log entry can give besides the page's own texts: the system's
// message for a failed write or close with the file's path, or a failed job's exception.
constexpr size_t kReasonBytes = 512;

// Texts joined into a string of just their size: joined with +, a long line's string doubles.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string joined;
  joined.reserve(size);
  for (auto part : parts) joined += part;
  return joined;
}

}  // namespace

OutcomeOrder::OutcomeOrder(Reporter reporter, Fd& index, std::string indexPath, WorkerPool& pool)
    : reporter_(reporter), index_(index), indexPath_(std::move(indexPath)), pool_(pool) {}

OutcomeOrder::~OutcomeOrder() {
  size_t weight = 0;
  for (const auto& [seq, held] : held_) weight += held.weight;
  if (weight > 0) pool_.giveBack(weight);
}

size_t OutcomeOrder::weightOf(size_t indexLineBytes, size_t logEntryBytes) {
  // Its place in the map; the index line and its copy in the joined write; the log entry and
  // the log's copies of it: escaped, then stamped in a string that doubles as the line ends.
  constexpr size_t kHeldBytes = 128;
  return kHeldBytes + 2 * indexLineBytes + 5 * logEntryBytes;
}

void OutcomeOrder::publish(uint64_t seq, PageOutcome outcome) { publish(seq, std::span<PageOutcome>(&outcome, 1)); }

void OutcomeOrder::publish(uint64_t firstSeq, std::span<PageOutcome> outcomes) {
  if (outcomes.empty()) return;
  std::lock_guard lock(mu_);
  if (firstSeq != next_) {
    // Kept under the lock, so that they are counted before anyone can write them out; what was
    // held before a failure is counted too, since it is given back as it goes out.
    size_t weight = 0;
    try {
      for (size_t k = 0; k < outcomes.size(); ++k) {
        PageOutcome& outcome = outcomes[k];
        size_t w = weightOf(outcome.indexLine.capacity(), outcome.logEntry.capacity());
        held_.emplace(firstSeq + k, Held{std::move(outcome), w});
        weight += w;
      }
    } catch (...) {
      pool_.keep(weight);
      throw;
    }
    pool_.keep(weight);
    return;
  }
  std::vector<PageOutcome> ready;
  ready.reserve(outcomes.size());
  for (auto& outcome : outcomes) ready.push_back(std::move(outcome));
  next_ += outcomes.size();
  size_t released = 0;
  for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
    ready.push_back(std::move(it->second.outcome));
    released += it->second.weight;
    ++next_;
  }
  writeOut(ready);
  if (released > 0) pool_.giveBack(released);
}

void OutcomeOrder::flushHeld() {
  std::lock_guard lock(mu_);
  std::vector<PageOutcome> ready;
  size_t released = 0;
  for (auto& [seq, held] : held_) {
    ready.push_back(std::move(held.outcome));
    released += held.weight;
  }
  held_.clear();
  writeOut(ready);
  if (released > 0) pool_.giveBack(released);
}

void OutcomeOrder::writeOut(std::vector<PageOutcome>& ready) {
  if (ready.empty()) return;
  size_t size = 0;
  for (auto& o : ready) size += o.indexLine.size();
  std::string lines;
  lines.reserve(size);
  for (auto& o : ready) lines += o.indexLine;
  auto indexed = writeAll(index_.get(), lines, indexPath_);
  for (auto& o : ready) {
    // A failed index write is the first problem of a page that had none.
    if (indexed && o.logEntry.empty() && !o.indexLine.empty()) o.logEntry = indexed->text;
    if (!o.logEntry.empty()) reporter_.reportError(o.logEntry);
  }
}

PageSaver::PageSaver(WorkerPool& pool, RunEnv& env, Fd& index, std::string indexPath, const std::string& archive,
                     std::string indexDir)
    : pool_(pool), board_(env.progress), order_(env.reporter, index, std::move(indexPath), pool),
      indexDir_(std::move(indexDir)) {
  if (auto spool = EntrySpool::create(archive)) spool_ = std::move(*spool);
}

PageSaver::~PageSaver() { jobs_.wait(); }

std::function<void()> PageSaver::jobFor(std::shared_ptr<std::vector<FinishedPage>> pages, uint64_t firstSeq) {
  return [this, pages = std::move(pages), firstSeq] {
    ScopeGuard done([this] { jobs_.done(); });
    // On the stack, so that nothing the job allocates can lose its pages' outcomes.
    std::array<SaveProgress, kBatchPages> progress;
    writeFiles(*pages, progress);
    publishOutcomes(*pages, firstSeq, progress);
    compressAll(*pages, progress);
  };
}

void PageSaver::writeFiles(std::vector<FinishedPage>& pages, std::array<SaveProgress, kBatchPages>& progress) {
  // One creator at a time in the list's directory, each making all the files of its job.
  std::unique_lock createLock(createMu_, std::defer_lock);
  for (size_t k = 0; k < pages.size(); ++k) {
    FinishedPage& page = pages[k];
    SaveProgress& p = progress[k];
    p.fileClosed = page.bodyInFile;
    if (page.bodyInFile) continue;
    try {
      if (!createLock.owns_lock()) createLock.lock();
      auto file = openFile(page.path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!file) {
        p.openError = std::move(file.error().text);
        continue;
      }
      // After a failed write or close the archive takes the file as it is, not the body.
      p.fromBody = true;
      if (auto err = writeAll(file->get(), page.body, page.path)) {
        if (page.fault.empty()) page.fault = std::move(err->text);
        p.fromBody = false;
      }
      if (auto err = file->close(page.path)) {
        if (page.fault.empty()) page.fault = std::move(err->text);
        p.fromBody = false;
      }
      p.fileClosed = true;
    } catch (const std::exception& e) {
      p.failure = e.what();
    } catch (...) {
      p.failure = "unknown exception";
    }
  }
}

void PageSaver::publishOutcomes(std::vector<FinishedPage>& pages, uint64_t firstSeq,
                                std::array<SaveProgress, kBatchPages>& progress) {
  std::array<PageOutcome, kBatchPages> outcomes;
  for (size_t k = 0; k < pages.size(); ++k) {
    try {
      outcomes[k] = outcomeOf(pages[k], progress[k]);
    } catch (...) {
      // Not even its failure could be told: the page alone is left out, the others go on.
      progress[k].toSpool = false;
    }
  }
  try {
    order_.publish(firstSeq, std::span<PageOutcome>(outcomes.data(), pages.size()));
  } catch (...) {
    // Outcomes that could not be published leave their pages to the archiver, files and all.
    abandonSpool();
    for (size_t k = 0; k < pages.size(); ++k) progress[k].toSpool = false;
  }
}

PageOutcome PageSaver::outcomeOf(const FinishedPage& page, SaveProgress& progress) {
  std::string failure = std::move(progress.failure);
  if (failure.empty()) {
    try {
      // The number is used up; there is no page to index or archive. The entry names the line,
      // so that it can be fetched again.
      if (!progress.openError.empty()) return PageOutcome{{}, concat({"GET ", page.maskedLine, ": ", progress.openError})};
      PageOutcome outcome{indexLineOf(page), {}};
      if (!page.fault.empty()) outcome.logEntry = concat({"GET ", page.maskedLine, ": ", page.fault});
      board_.countPageSaved();
      progress.toSpool = true;
      return outcome;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  }
  // The page file is kept as far as it was written, and indexed once it was closed.
  return PageOutcome{progress.fileClosed ? indexLineOf(page) : std::string(),
                     concat({"GET ", page.maskedLine, ": saving the page failed: ", failure})};
}

void PageSaver::compressAll(std::vector<FinishedPage>& pages, std::array<SaveProgress, kBatchPages>& progress) {
  // Small bodies are compressed into a buffer the thread keeps, and go into the spool together
  // when it is full and at the end: one write for their bytes and one for their records, and
  // no allocation from an arena the list threads share.
  thread_local std::string bytes;
  std::array<EntrySpool::PageSums, kBatchPages> sums;
  size_t held = 0;
  auto flush = [&] {
    if (held > 0 && spool_->addPages(bytes, std::span(sums.data(), held))) abandonSpool();
    held = 0;
    bytes.clear();
  };
  for (size_t k = 0; k < pages.size(); ++k) {
    if (!progress[k].toSpool) continue;
    FinishedPage& page = pages[k];
    const uint64_t bound = deflateWholeBound(page.body.size());
    if (page.bodyInFile || !progress[k].fromBody || bound > kKeptDeflateBufferBytes) {
      compress(page, progress[k].fromBody);
      continue;
    }
    if (!spool()) return;
    try {
      // Made at its full size once; it never grows past it.
      bytes.reserve(kKeptDeflateBufferBytes);
      if (bytes.size() + bound > kKeptDeflateBufferBytes) flush();
      const size_t used = bytes.size();
      auto pageSums = deflateWhole(page.body, bytes);
      if (pageSums) {
        sums[held++] = EntrySpool::PageSums{page.number, *pageSums};
      } else {
        bytes.resize(used);  // the page is left to the archiver
      }
    } catch (...) {
      abandonSpool();
      return;
    }
  }
  flush();
}

void PageSaver::compress(FinishedPage& page, bool fromBody) {
  try {
    saveToSpool(page, fromBody);
  } catch (...) {
    // The page has its file and index line; its compressed copy is then missing, and the
    // archiver compresses the file itself.
    abandonSpool();
  }
}

std::string PageSaver::indexLineOf(const FinishedPage& page) const {
  if (indexDir_.empty()) return concat({page.maskedLine, ", ", page.path, "\n"});
  return concat({page.maskedLine, ", ", indexDir_, "/", pageFileName(page.number), "\n"});
}

// A page file compressed in pieces by one or more lanes, pool jobs that each take the next
// piece no lane has taken; the pieces go into the spool in order, each lane waiting for its
// piece's turn (the pieces before it are all taken by running lanes, so the wait ends).
struct PageSaver::PiecedFile {
  uint64_t number = 0;
  std::string path;
  Fd fd;
  uint64_t size = 0;
  uint64_t pieces = 0;
  uint64_t base = 0;  // where the page's bytes start in the spool
  std::atomic<uint64_t> nextPiece{0};
  std::mutex mu;
  std::condition_variable turn;
  uint64_t written = 0;  // pieces in the spool; guarded by mu
  EntrySums sums;        // of the pieces written; guarded by mu
  bool failed = false;   // the page is left to the archiver; guarded by mu
};

PageSaver::PageWeight PageSaver::weightOf(const FinishedPage& page) const {
  const size_t indexed = indexDir_.empty() ? page.path.size() : indexDir_.size() + 1 + pageFileName(page.number).size();
  const size_t indexLine = page.maskedLine.size() + indexed + 3;
  // Whatever goes wrong, the entry names the line and the body's fault or a reason of its own.
  const size_t logEntry = 4 + page.maskedLine.size() + 2 + std::max(page.fault.size(), page.path.size() + kReasonBytes);
  PageWeight w;
  w.held = sizeof(FinishedPage) + page.path.capacity() + page.maskedLine.capacity() + page.fault.capacity() +
           page.body.capacity() + OutcomeOrder::weightOf(indexLine, logEntry);
  // A page file is compressed a piece at a time. A body is compressed whole beside it, or, when
  // its file was not written whole, it is let go and the file, no longer than it, is compressed.
  const size_t pieced = sizeof(PiecedFile) + page.path.size();
  const size_t body = page.body.size();
  const size_t fromFile = pieced + pieceWeight(body);
  w.work = page.bodyInFile ? pieced + pieceWeight()
                           : std::max<size_t>(deflateWholeBound(body), fromFile - std::min(fromFile, page.body.capacity()));
  return w;
}

size_t PageSaver::trySave(std::deque<FinishedPage>& pages, WorkerPool::RoomListener* listener) {
  // Small pages go several to a job, so that handing them over costs less than saving them; a
  // page file goes alone, since its pieces spread over the workers.
  constexpr size_t kBatchWeight = 256 * 1024;
  // The job holds every page of its batch to its end, and compresses one at a time.
  size_t n = 0, held = kJobBytes, work = 0;
  while (n < pages.size() && n < kBatchPages) {
    const FinishedPage& page = pages[n];
    PageWeight w = weightOf(page);
    if (n > 0 && (page.bodyInFile || held + w.held + std::max(work, w.work) > kBatchWeight)) break;
    held += w.held;
    work = std::max(work, w.work);
    ++n;
    if (page.bodyInFile) break;
  }
  if (n == 0) return 0;
  const size_t weight = held + work;
  auto batch = std::make_shared<std::vector<FinishedPage>>();
  batch->reserve(n);
  for (size_t k = 0; k < n; ++k) batch->push_back(std::move(pages[k]));
  std::function<void()> job = jobFor(batch, nextSeq_);
  jobs_.add();
  if (!pool_.trySubmit(job, weight, listener)) {
    jobs_.done();
    for (size_t k = 0; k < n; ++k) pages[k] = std::move((*batch)[k]);
    return 0;
  }
  pages.erase(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(n));
  nextSeq_ += n;
  return n;
}

void PageSaver::save(FinishedPage page) {
  PageWeight w = weightOf(page);
  const size_t weight = kJobBytes + w.held + w.work;
  auto batch = std::make_shared<std::vector<FinishedPage>>();
  batch->push_back(std::move(page));
  jobs_.add();
  pool_.submit(jobFor(std::move(batch), nextSeq_++), weight);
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

void PageSaver::saveToSpool(FinishedPage& page, bool fromBody) {
  if (!spool_) return;
  {
    std::lock_guard lock(mu_);
    if (spoolFailed_) return;
  }
  if (page.bodyInFile) return saveFileToSpool(page, UINT64_MAX);
  if (!fromBody) {
    // The file that was not written whole is what the archive takes; the body goes first, so
    // that compressing the file holds no more than the page was weighed for.
    const uint64_t written = page.body.size();
    std::string().swap(page.body);
    return saveFileToSpool(page, written);
  }
  std::string out;
  auto sums = deflateWhole(page.body, out);
  if (!sums) return;
  if (auto err = spool_->addPage(page.number, out, *sums)) abandonSpool();
}

// Compresses the page file as it is now; a file that cannot be read now, or that is longer
// than this job wrote, is left to the archiver, which then reports what it finds.
void PageSaver::saveFileToSpool(const FinishedPage& page, uint64_t maxSize) {
  auto file = openFile(page.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return;
  struct stat st;
  if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxSize) return;
  auto f = std::make_shared<PiecedFile>();
  f->number = page.number;
  f->path = page.path;
  f->fd = std::move(*file);
  f->size = static_cast<uint64_t>(st.st_size);
  f->pieces = pieceCount(f->size);
  f->base = spool_->reserve(piecesBound(f->size));
  // This job is the first lane; more go to threads that have nothing else to do, so that a
  // large page alone uses every core while many pages take a lane each (their pieces then
  // never wait for each other's turn, and the pool's bound is not spent on one page).
  const uint64_t extraLanes = std::min<uint64_t>(f->pieces - 1, pool_.spareThreads());
  for (uint64_t lanes = 0; lanes < extraLanes; ++lanes) {
    std::function<void()> lane = [this, f] {
      ScopeGuard done([this] { jobs_.done(); });
      compressPieces(*f);
    };
    jobs_.add();
    if (!pool_.trySubmit(lane, kJobBytes + pieceWeight())) {
      jobs_.done();
      break;
    }
  }
  compressPieces(*f);
}

void PageSaver::compressPieces(PiecedFile& f) {
  try {
    std::string in, out;
    for (uint64_t i; (i = f.nextPiece.fetch_add(1)) < f.pieces;) {
      auto sums = deflatePiece(f.fd.get(), f.path, f.size, i, in, out);
      std::unique_lock lock(f.mu);
      f.turn.wait(lock, [&] { return f.failed || f.written == i; });
      if (f.failed) return;
      MaybeError err = sums ? spool_->writeAt(f.base + f.sums.compressedSize, out) : std::nullopt;
      if (!sums || err) {
        // A spool that cannot be written fails the whole spool; a piece that cannot be read or
        // compressed leaves just this page to the archiver.
        if (err) abandonSpool();
        f.failed = true;
        f.turn.notify_all();
        return;
      }
      f.sums = i == 0 ? *sums : combineSums(f.sums, *sums);
      ++f.written;
      f.turn.notify_all();
      if (f.written == f.pieces) {
        if (auto recordErr = spool_->addRecord(f.number, f.base, f.sums)) abandonSpool();
      }
    }
  } catch (...) {
    // The page is then compressed by the archiver; the lanes waiting for this one's piece stop.
    std::lock_guard lock(f.mu);
    f.failed = true;
    f.turn.notify_all();
  }
}
