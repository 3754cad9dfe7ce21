#include "lists/fetch_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <vector>

#include "common/console.h"
#include "common/curl_handles.h"
#include "lists/gunzip.h"
#include "lists/line_rules.h"
#include "lists/url.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequestsPerLine = 10;
// A redirect's body is read and dropped so that the connection can be reused; past this
// much it is cheaper to close the connection.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
constexpr long kMaxConnectTimeoutSeconds = 2147483;  // the largest libcurl accepts; 0 would mean 300 s
constexpr int64_t kMaxTimeoutSeconds = 100LL * 365 * 24 * 3600;
constexpr int64_t kMaxSlots = 100000;

const char* const kUserAgent = "pagetrove/" PAGETROVE_VERSION;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class FetchLoop;

// One line from taking its request slot to its end: the loop drives it through its hops.
struct Transfer {
  FetchLoop* loop = nullptr;
  uint64_t seq = 0;  // tells this line's deadline entry from a later line's in the same slot
  std::string maskedLine;
  Clock::time_point deadline;
  Url current;                // the URL of the hop in flight
  std::optional<Url> previous;
  int requests = 0;
  CurlEasy easy;
  CurlSlist headers;
  char errbuf[CURL_ERROR_SIZE];

  // The hop's response so far.
  long status = 0;
  bool headersDone = false;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  std::optional<Url> redirectTo;
  std::string hopError;  // a fetch error found while reading the response
  size_t discarded = 0;

  // The page, once the final response's headers have arrived.
  bool final = false;
  bool pageFailed = false;  // the page file could not be made; already logged and counted
  bool bodyBroken = false;
  Fd page;
  std::string pagePath;
  std::unique_ptr<GzipInflater> gunzip;

  void resetHop() {
    status = 0;
    headersDone = false;
    location.reset();
    contentEncoding.reset();
    redirectTo.reset();
    hopError.clear();
    discarded = 0;
    errbuf[0] = '\0';
  }
};

class FetchLoop {
 public:
  explicit FetchLoop(ListContext& ctx);
  void run(const NextLine& nextLine);

  // Called from libcurl's callbacks, which run inside curl_multi_perform on this thread.
  bool onHeadersDone(Transfer& t);
  bool onBody(Transfer& t, std::string_view data);

 private:
  void startLine(std::string line);
  MaybeError startHop(Transfer& t);
  void onDone(Transfer& t, CURLcode rc);
  void cancelExpired(Clock::time_point now);
  int waitMillis(Clock::time_point now) const;
  bool becomeFinal(Transfer& t);
  void finishPage(Transfer& t);
  void failLine(Transfer& t, const std::string& reason);
  void release(Transfer& t);

  ListContext& ctx_;
  const Settings& settings_;
  CurlMulti multi_;
  std::chrono::seconds timeout_;
  const char* caFile_;
  const char* caDir_;
  // Slots and their easy handles are made as they are first needed, so a large -r costs
  // nothing for a short list; an ended line's slot, handle included, serves the next line.
  size_t slotLimit_;
  std::vector<std::unique_ptr<Transfer>> slots_;
  std::vector<Transfer*> freeSlots_;
  size_t inFlight_ = 0;
  uint64_t nextSeq_ = 1;
  // Every line gets the same time limit from when it takes its slot, so deadlines come due
  // in the order the lines started: a FIFO is enough.
  std::deque<std::pair<uint64_t, Transfer*>> deadlines_;
};

size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (t.headersDone) return len;  // trailers after a body
  std::string_view line = trimSpaces(std::string_view(data, len));
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: the final one, or an interim 1xx before it.
    size_t sp = line.find(' ');
    t.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t.location.reset();
    t.contentEncoding.reset();
    return len;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return len;
    t.headersDone = true;
    return t.loop->onHeadersDone(t) ? len : 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimSpaces(line.substr(colon + 1));
  if (!t.location && iequals(name, "location")) t.location = std::string(value);
  if (!t.contentEncoding && iequals(name, "content-encoding")) t.contentEncoding = std::string(value);
  return len;
}

size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  size_t len = size * count;
  return t.loop->onBody(t, std::string_view(data, len)) ? len : 0;
}

FetchLoop::FetchLoop(ListContext& ctx)
    : ctx_(ctx),
      settings_(ctx.env.settings),
      multi_(curl_multi_init()),
      timeout_(std::clamp<int64_t>(settings_.timeoutThreshold, 0, kMaxTimeoutSeconds)),
      caFile_(std::getenv("SSL_CERT_FILE")),
      caDir_(std::getenv("SSL_CERT_DIR")),
      slotLimit_(static_cast<size_t>(std::clamp<int64_t>(settings_.reqThreads, 1, kMaxSlots))) {
  // Every transfer in flight fits in the connection cache, and a couple of idle ones stay.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(slotLimit_ + 2));
}

void FetchLoop::run(const NextLine& nextLine) {
  bool linesDone = false;
  std::string line;
  // Each turn: first, give free request slots to the next lines; second, let libcurl move
  // every transfer on and settle the ones that ended; third, cancel lines past their
  // deadline, so a transfer that ended in this turn wins over its deadline; then sleep until
  // a socket is ready or the next deadline is due.
  for (;;) {
    while (!linesDone && inFlight_ < slotLimit_) {
      if (!nextLine(line)) {
        linesDone = true;
        break;
      }
      if (!isSkippedLine(line)) startLine(std::move(line));
    }
    if (linesDone && inFlight_ == 0) break;
    if (inFlight_ == 0) continue;

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      onDone(*t, msg->data.result);
    }
    auto now = Clock::now();
    cancelExpired(now);
    if (inFlight_ == 0) continue;
    curl_multi_poll(multi_.get(), nullptr, 0, waitMillis(Clock::now()), nullptr);
  }
}

void FetchLoop::startLine(std::string line) {
  Transfer* t;
  if (!freeSlots_.empty()) {
    t = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    t = slots_.emplace_back(std::make_unique<Transfer>()).get();
    t->loop = this;
    t->easy.reset(curl_easy_init());
  }
  ++inFlight_;
  t->seq = nextSeq_++;
  t->deadline = Clock::now() + timeout_;
  deadlines_.emplace_back(t->seq, t);
  t->maskedLine = maskPassword(line);
  t->requests = 0;
  t->previous.reset();
  t->final = false;
  t->pageFailed = false;
  t->bodyBroken = false;

  if (!settings_.quiet) printLine("Getting " + t->maskedLine);
  auto url = parseUrl(line);
  if (!url) {
    ctx_.env.log.logError(parseError(line, url.error()).text);
    ctx_.env.counters.countError();
    release(*t);
    return;
  }
  t->current = std::move(*url);
  if (auto err = startHop(*t)) {
    failLine(*t, err->text);
    release(*t);
  }
}

MaybeError FetchLoop::startHop(Transfer& t) {
  auto target = requestTarget(t.current);
  if (!target) return target.error();
  ++t.requests;
  t.resetHop();

  CurlSlist headers(curl_slist_append(nullptr, ("Host: " + target->hostHeader).c_str()));
  curl_slist_append(headers.get(), "Accept:");
  curl_slist_append(headers.get(), "Accept-Encoding: gzip");
  // Built here from the hop's own URL, so a relative Location sends it again and an absolute
  // one without user information does not.
  if (target->credentials) curl_slist_append(headers.get(), authorizationHeader(*target->credentials).c_str());
  // No Referer from https to http: the page left would otherwise leak to a plain server.
  if (t.previous && !(t.previous->scheme == "https" && t.current.scheme == "http")) {
    curl_slist_append(headers.get(), ("Referer: " + refererFor(*t.previous)).c_str());
  }
  t.headers = std::move(headers);

  CURL* e = t.easy.get();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, target->curlUrl.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  if (caFile_) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_);
  if (caDir_) curl_easy_setopt(e, CURLOPT_CAPATH, caDir_);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kMaxConnectTimeoutSeconds);
  // Cancelling during name resolution must not wait for the resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

  CURLMcode mc = curl_multi_add_handle(multi_.get(), e);
  if (mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
  return std::nullopt;
}

bool FetchLoop::onHeadersDone(Transfer& t) {
  if (!isRedirectStatus(t.status)) return becomeFinal(t);
  if (!t.location || t.location->empty()) {
    if (t.status == 307 || t.status == 308) return becomeFinal(t);
    t.hopError = std::to_string(t.status) + " response missing Location header";
    return false;
  }
  auto ref = parseUrl(*t.location);
  if (!ref) {
    t.hopError = "failed to parse Location header \"" + maskPassword(*t.location) + "\": " + ref.error().text;
    return false;
  }
  if (t.requests >= kMaxRequestsPerLine) {
    t.hopError = "stopped after " + std::to_string(kMaxRequestsPerLine) + " redirects";
    return false;
  }
  t.redirectTo = resolveReference(t.current, *ref);
  return true;
}

bool FetchLoop::becomeFinal(Transfer& t) {
  t.final = true;
  uint64_t n = ctx_.urlCount++;
  ctx_.env.counters.countFetched();
  t.pagePath = joinPath(ctx_.name, std::to_string(n) + ".html");
  auto page = openFile(t.pagePath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!page) {
    ctx_.env.log.logError(page.error().text);
    ctx_.env.counters.countError();
    t.pageFailed = true;
    return false;
  }
  t.page = std::move(*page);
  if (t.contentEncoding && *t.contentEncoding == "gzip") t.gunzip = std::make_unique<GzipInflater>();
  return true;
}

bool FetchLoop::onBody(Transfer& t, std::string_view data) {
  if (!t.final) {
    t.discarded += data.size();
    return t.discarded <= kRedirectBodyLimit;
  }
  if (t.bodyBroken) return false;
  bool ok = t.gunzip ? t.gunzip->write(t.page.get(), data) : !writeAll(t.page.get(), data, t.pagePath);
  // A body that cannot be stored whole is cut short here; the page keeps what was written.
  if (!ok) t.bodyBroken = true;
  return ok;
}

void FetchLoop::onDone(Transfer& t, CURLcode rc) {
  curl_multi_remove_handle(multi_.get(), t.easy.get());
  if (t.pageFailed) {
    release(t);
  } else if (t.final) {
    // A body cut off by the network is not an error: the page keeps what arrived.
    finishPage(t);
    release(t);
  } else if (!t.hopError.empty()) {
    failLine(t, t.hopError);
    release(t);
  } else if (t.redirectTo) {
    t.previous = std::move(t.current);
    t.current = std::move(*t.redirectTo);
    if (auto err = startHop(t)) {
      failLine(t, err->text);
      release(t);
    }
  } else {
    // libcurl leaves the error buffer empty for some failures.
    failLine(t, t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
    release(t);
  }
}

void FetchLoop::cancelExpired(Clock::time_point now) {
  while (!deadlines_.empty()) {
    auto [seq, t] = deadlines_.front();
    if (t->seq != seq) {  // that line has ended already
      deadlines_.pop_front();
      continue;
    }
    if (t->deadline > now) break;
    deadlines_.pop_front();
    ctx_.env.log.logError("timed out: " + t->maskedLine);
    ctx_.env.counters.countTimeout();
    printLine("Aborting " + t->maskedLine);
    curl_multi_remove_handle(multi_.get(), t->easy.get());
    if (t->final && !t->pageFailed) finishPage(*t);
    release(*t);
  }
}

int FetchLoop::waitMillis(Clock::time_point now) const {
  constexpr int kMaxWaitMillis = 1000;
  for (const auto& [seq, t] : deadlines_) {
    if (t->seq != seq) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t->deadline - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kMaxWaitMillis));
  }
  return kMaxWaitMillis;
}

void FetchLoop::finishPage(Transfer& t) {
  // The page is as complete as it will get; a failed close or index write has nothing left
  // to save, so both are dropped.
  (void)t.page.close(t.pagePath);
  (void)writeAll(ctx_.index.get(), t.maskedLine + ", " + t.pagePath + "\n", "index.txt");
}

void FetchLoop::failLine(Transfer& t, const std::string& reason) {
  ctx_.env.log.logError("GET " + t.maskedLine + ": " + reason);
  ctx_.env.counters.countError();
}

// Every line ends here: the slot's resources go, its handle stays for the next line.
void FetchLoop::release(Transfer& t) {
  t.seq = 0;
  t.headers.reset();
  t.page = Fd();
  t.gunzip.reset();
  --inFlight_;
  freeSlots_.push_back(&t);
}

}  // namespace

void fetchLines(ListContext& ctx, const NextLine& nextLine) {
  FetchLoop loop(ctx);
  loop.run(nextLine);
}
