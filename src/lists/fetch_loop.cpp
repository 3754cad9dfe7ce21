#include "lists/fetch_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/file.h"
#include "common/memory_budget.h"
#include "common/text.h"
#include "lists/body_buffer.h"
#include "lists/curl_handles.h"
#include "lists/curl_reason.h"
#include "lists/gunzip.h"
#include "lists/idle_connections.h"
#include "lists/line_reader.h"
#include "lists/line_rules.h"
#include "lists/list_layout.h"
#include "lists/url.h"
#include "run/console.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequestsPerLine = 10;
// A redirect's body is read and dropped so that the connection can be reused; past this
// much it is cheaper to close the connection.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
constexpr long kMaxConnectTimeoutSeconds = 2147483;  // the largest libcurl accepts; 0 would mean 300 s
constexpr int64_t kMaxTimeoutSeconds = 100LL * 365 * 24 * 3600;
constexpr int64_t kMaxSlots = 100000;
// A body up to this size stays in memory until it ends and is written by a worker; a larger
// one goes to its page file as it arrives.
constexpr size_t kInMemoryBodyLimit = kInMemoryBodyBytes;
// Lines taken in one turn at most, so that a long run of skipped lines cannot keep the
// transfers from being driven.
constexpr size_t kMaxLinesPerTurn = 256;
// What a slot holds of a URL is counted from its length: a list line is never longer than
// kMaxUrlBytes, and neither is a redirect's Location or the URL it leads to.
static_assert(kMaxLineBytes <= kMaxUrlBytes);
// The most of a Content-Encoding value kept: it is only compared with "gzip".
constexpr size_t kContentEncodingKeptBytes = 16;

const char* const kUserAgent = "pagetrove/" PAGETROVE_VERSION;

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class FetchLoop;

// The response of the hop in flight, as far as it has arrived. Reset as each hop starts.
struct Hop {
  long status = 0;
  bool headersDone = false;
  // The first Location and Content-Encoding, trimmed and unfolded, each cut at what the loop
  // needs of it: one byte past kMaxUrlBytes (a longer Location is refused), and
  // kContentEncodingKeptBytes.
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  // The header a continuation line goes on: the first Location or Content-Encoding when it
  // was the last header line, else none (the value of any other header is not kept).
  enum class Folding { none, location, contentEncoding } folding = Folding::none;
  std::optional<Url> redirectTo;
  std::string error;     // a fetch error found while reading the response
  bool responseSeen = false;  // a byte of the response arrived: it must not be sent again
  size_t discarded = 0;  // body bytes of a redirect, read and dropped
  int socketErrno = 0;   // why the last socket could not be made, 0 when it could
  char errbuf[CURL_ERROR_SIZE] = {};  // libcurl's reason; the handle points here
};

// The page of the line's final response, from its headers to the line's end. Reset as the
// line's slot is released.
struct Page {
  bool started = false;       // the final response arrived: its number is taken
  bool createFailed = false;  // the file could not be made; already logged and counted
  std::string fault;          // why the body cannot be stored whole; the rest is then refused
  uint64_t number = 0;
  std::string body;           // the body so far while it is held in memory; then what waits
                              // to be written to the file. Never reserves past the limit.
  Fd file;                    // the page file, once the body went past the memory limit
  std::string path;
  std::unique_ptr<GzipInflater> gunzip;
};

// One line from taking its request slot to its end: the loop drives it through its hops.
struct Transfer {
  FetchLoop* loop = nullptr;
  bool busy = false;  // holds a line: from startLine to release
  std::string maskedLine;
  Clock::time_point deadline;  // only with a time limit
  Url current;  // the URL of the hop in flight
  std::string connectionKey;  // the hop's scheme, host and port
  std::string connection;     // four-tuple of the connection the hop uses, once chosen
  std::optional<Url> previous;
  int requests = 0;
  bool hopResent = false;  // the hop in flight is a second sending of its request
  CurlEasy easy;
  CurlSlist headers;
  Hop hop;
  Page page;
};

class FetchLoop {
 public:
  explicit FetchLoop(ListContext& ctx);
  ~FetchLoop();
  MaybeError run(const NextLine& nextLine);

  // Called from libcurl's callbacks, which run inside curl_multi_perform on this thread.
  void noteProgress() { progressed_ = true; }
  bool onHeadersDone(Transfer& t);
  bool onBody(Transfer& t, std::string_view data);
  void onConnectionChosen(Transfer& t, std::string tuple);
  void onSocketClosing(int fd) { idle_.closing(fd); }

 private:
  MaybeError startLine(std::string line);
  MaybeError startHop(Transfer& t, bool resend = false);
  void onDone(Transfer& t, CURLcode rc);
  std::optional<Clock::time_point> cancelExpired(Clock::time_point now);
  static int waitMillis(std::optional<Clock::time_point> next);
  bool becomeFinal(Transfer& t);
  MaybeError storeBody(Transfer& t, std::string_view bytes);
  MaybeError endDecoding(Transfer& t);
  MaybeError flushBody(Page& page);
  void finishPage(Transfer& t, std::string fault);
  void failLine(Transfer& t, const std::string& reason);
  std::string curlReason(const Transfer& t, CURLcode rc) const;
  void release(Transfer& t);
  void removeTransfer(Transfer& t);
  void abandonAll();
  void handOver();
  void handOverWaiting();
  size_t slotsHeld() const { return inFlight_ + finished_.size(); }

  ListContext& ctx_;
  const Settings& settings_;
  // Slots and their easy handles are made as they are first needed, so a large -r costs
  // nothing for a short list; an ended line's slot, handle included, serves the next line.
  const size_t slotLimit_;
  // Idle connections kept per scheme, host and port: as many as the list has lines in flight,
  // so that a burst of one host's lines ending together leaves each next line a connection.
  // Before multi_: its cleanup closes connections.
  IdleConnections idle_{slotLimit_};
  CurlMulti multi_;
  std::chrono::seconds timeout_;
  const bool timeLimited_;  // -t of 0 or below means no limit, as in curl's and wget's own
  const char* caFile_;
  const char* caDir_;
  std::vector<std::unique_ptr<Transfer>> slots_;
  std::vector<Transfer*> freeSlots_;
  size_t inFlight_ = 0;
  // Pages ended while the pool was full, oldest first. Each still holds its line's request
  // slot, so at most reqThreads bodies are held by the list, in flight or here.
  std::deque<FinishedPage> finished_;
  WorkerPool::RoomListener room_;  // wakes the poll once the pool may take a page again
  bool progressed_ = false;  // libcurl delivered something during this turn's perform
};

// Appends what fits of more to value, which keeps at most maxBytes.
void appendKept(std::string& value, std::string_view more, size_t maxBytes) {
  value.append(more.substr(0, maxBytes - std::min(maxBytes, value.size())));
}

// Continues a header's value with a continuation line's text, one space between them.
void unfold(std::string& value, std::string_view more, size_t maxBytes) {
  if (more.empty()) return;
  if (!value.empty()) appendKept(value, " ", maxBytes);
  appendKept(value, more, maxBytes);
}

// Over HTTP/1.1 libcurl hands over each line as it came, a continuation line (obs-fold) on its
// own; over HTTP/2 one line per header, none folded.
size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  auto& hop = t.hop;
  size_t len = size * count;
  t.loop->noteProgress();
  hop.responseSeen = true;
  if (hop.headersDone) return len;  // trailers after a body
  std::string_view raw(data, len);
  // Only a line with nothing before its line end ends the block: a continuation holding only
  // spaces reads the same once trimmed.
  if (raw == "\r\n" || raw == "\n") {
    hop.folding = Hop::Folding::none;
    if (hop.status >= 100 && hop.status < 200) return len;
    hop.headersDone = true;
    return t.loop->onHeadersDone(t) ? len : 0;
  }
  if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
    if (hop.folding == Hop::Folding::location) unfold(*hop.location, trimSpaces(raw), kMaxUrlBytes + 1);
    if (hop.folding == Hop::Folding::contentEncoding) {
      unfold(*hop.contentEncoding, trimSpaces(raw), kContentEncodingKeptBytes);
    }
    return len;
  }
  hop.folding = Hop::Folding::none;
  std::string_view line = trimSpaces(raw);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: the final one, or an interim 1xx before it.
    size_t sp = line.find(' ');
    hop.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    hop.location.reset();
    hop.contentEncoding.reset();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimSpaces(line.substr(colon + 1));
  if (!hop.location && equalsIgnoringCase(name, "location")) {
    hop.location = std::string(value.substr(0, kMaxUrlBytes + 1));
    hop.folding = Hop::Folding::location;
  }
  if (!hop.contentEncoding && equalsIgnoringCase(name, "content-encoding")) {
    hop.contentEncoding = std::string(value.substr(0, kContentEncodingKeptBytes));
    hop.folding = Hop::Folding::contentEncoding;
  }
  return len;
}

// libcurl 7.88 leaves CURLINFO_OS_ERRNO at 0 when socket() fails, and words that failure as
// "Couldn't connect to server"; opening the socket here keeps the real cause.
curl_socket_t openSocketCallback(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(clientp);
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  t.hop.socketErrno = fd < 0 ? errno : 0;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// A request sent on a connection kept from an earlier one, that ended before any byte of its
// response because the server had closed the connection: it was not answered and may be sent
// again. libcurl itself sends again a request lost this way over HTTP/1.1 and one refused over
// HTTP/2, on a new connection (the request then no longer counts as reused here), but not one
// on an HTTP/2 connection the server ended with a GOAWAY naming an earlier stream as its last.
// A reset HTTP/2 stream is not sent again: libcurl hands over the response headers only after
// the frames read with them, so a reset that follows them in one read hides that the server
// had begun to answer.
bool lostWithReusedConnection(const Transfer& t, CURLcode rc) {
  if (t.hop.responseSeen) return false;
  switch (rc) {
    case CURLE_HTTP2:  // GOAWAY below the stream, or the session ended as the connection closed
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      break;
    default:
      return false;
  }
  long newConnections = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_NUM_CONNECTS, &newConnections);
  return newConnections == 0;
}

bool isDescriptorShortage(long err) { return err == EMFILE || err == ENFILE; }

bool outOfDescriptors(const Transfer& t) {
  long osErrno = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &osErrno);
  return isDescriptorShortage(t.hop.socketErrno) || isDescriptorShortage(osErrno);
}

// Name lookups are shared by every list of the run (connections never are): a list going to
// hosts that other lists have looked up starts no resolver thread for them. Lists side by
// side over the same hosts otherwise made a thread, and its stack's mapping, per list and host.
CURLSH* sharedNameCache() {
  static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  static CURLSH* share = [] {
    CURLSH* sh = curl_share_init();
    if (!sh) return sh;
    curl_lock_function lock = [](CURL*, curl_lock_data data, curl_lock_access, void* mutexes) {
      (*static_cast<decltype(locks)*>(mutexes))[data].lock();
    };
    curl_unlock_function unlock = [](CURL*, curl_lock_data data, void* mutexes) {
      (*static_cast<decltype(locks)*>(mutexes))[data].unlock();
    };
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, &locks);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return sh;
  }();
  return share;
}

int prereqCallback(void* clientp, char* remoteIp, char* localIp, int remotePort, int localPort) {
  auto& t = *static_cast<Transfer*>(clientp);
  t.loop->onConnectionChosen(t, fourTuple(localIp, localPort, remoteIp, remotePort));
  return CURL_PREREQFUNC_OK;
}

int closeSocketCallback(void* clientp, curl_socket_t fd) {
  static_cast<FetchLoop*>(clientp)->onSocketClosing(fd);
  return close(fd);
}

size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  size_t len = size * count;
  t.loop->noteProgress();
  return t.loop->onBody(t, std::string_view(data, len)) ? len : 0;
}

FetchLoop::FetchLoop(ListContext& ctx)
    : ctx_(ctx),
      settings_(ctx.env.settings),
      slotLimit_(static_cast<size_t>(std::clamp<int64_t>(settings_.reqThreads, 1, kMaxSlots))),
      multi_(curl_multi_init()),
      timeout_(std::clamp<int64_t>(settings_.timeoutThreshold, 0, kMaxTimeoutSeconds)),
      timeLimited_(settings_.timeoutThreshold > 0),
      caFile_(std::getenv("SSL_CERT_FILE")),
      caDir_(std::getenv("SSL_CERT_DIR")) {
  // Idle connections are kept for every host the list returns to, -r per host at most
  // (idle_), within the list's share of descriptors; past that libcurl closes the least
  // recently used.
  rlimit files{};
  uint64_t openFileLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  size_t kept = connectionBudget(openFileLimit, settings_.pageThreads, static_cast<int64_t>(slotLimit_));
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(kept));
  // One stream per HTTP/2 connection. libcurl 7.88 hands an HTTP/2 stream its data through the
  // receive buffer of the stream's own transfer; what arrives for a stream beyond the room left
  // there pauses the HTTP/2 session, and when that was the last frame read, with the stream's
  // end on it, the end is never processed: the stream waits for ever on a connection that has
  // nothing more to send. With several streams on a connection, the data of the streams not
  // being read piles up in their buffers; with one stream, the buffer is emptied before each
  // read, and kHttpsReceiveBufferBytes (HTTPS transfers' buffer) holds all one read can bring.
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  room_.notify = [this] { curl_multi_wakeup(multi_.get()); };
}

FetchLoop::~FetchLoop() { ctx_.env.workers.stopListening(&room_); }

MaybeError FetchLoop::run(const NextLine& nextLine) {
  if (!multi_) return Error{"curl_multi_init failed"};
  bool linesDone = false;
  std::string line;
  // Each turn: first, stop if asked to; second, hand the pages that ended to the pool, as far
  // as it has room; third, give free request slots to the next lines, a bounded number of them;
  // fourth, let libcurl move every transfer on and settle the ones that ended; fifth, cancel
  // lines past their deadline, so a transfer that ended in this turn wins over its deadline;
  // then sleep until a socket is ready, the pool has room, the next deadline is due or it is
  // time to look at the stop flag again, unless this turn got anything from libcurl (an HTTP/2
  // connection read for one transfer can leave whole responses of its other streams in
  // libcurl's buffers, with nothing left on the socket to wake the poll and no timer set for
  // them, so only another curl_multi_perform hands them over) or left lines to take. Nothing
  // else in a turn waits.
  for (;;) {
    if (ctx_.env.stop.requested()) {
      abandonAll();
      return std::nullopt;
    }
    handOver();
    size_t taken = 0;
    while (!linesDone && slotsHeld() < slotLimit_ && taken < kMaxLinesPerTurn) {
      ++taken;
      if (!nextLine(line)) {
        linesDone = true;
        break;
      }
      if (isSkippedLine(line)) continue;
      if (auto err = startLine(std::move(line))) {
        abandonAll();
        handOverWaiting();
        return err;
      }
    }
    if (linesDone && inFlight_ == 0 && finished_.empty()) break;
    const bool moreLines = !linesDone && slotsHeld() < slotLimit_;

    progressed_ = false;
    if (inFlight_ > 0) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) {
        abandonAll();
        handOverWaiting();
        return Error{std::string("curl_multi_perform: ") + curl_multi_strerror(mc)};
      }
      // Idle connections past -r for their host, now that the lines started this turn have
      // taken theirs, are shut down; libcurl finds them dead and closes them when it next
      // looks at its cache.
      for (int fd : idle_.takeExcess()) shutdown(fd, SHUT_RDWR);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        progressed_ = true;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        onDone(*t, msg->data.result);
      }
    }
    auto nextDeadline = cancelExpired(Clock::now());
    // The pages this turn ended go over together.
    handOver();
    if (progressed_ || moreLines) continue;
    CURLMcode mc = curl_multi_poll(multi_.get(), nullptr, 0, waitMillis(nextDeadline), nullptr);
    if (mc != CURLM_OK) {
      abandonAll();
      handOverWaiting();
      return Error{std::string("curl_multi_poll: ") + curl_multi_strerror(mc)};
    }
  }
  return std::nullopt;
}

// Gives the pool the pages that ended, oldest first, as long as it takes them; a refusal
// leaves the rest for a later turn, and the pool wakes the poll when it may have room.
void FetchLoop::handOver() {
  while (!finished_.empty() && ctx_.saver.trySave(finished_, &room_) > 0) {
  }
}

// On the way out after a failure of libcurl: the pages that ended are still saved.
void FetchLoop::handOverWaiting() {
  for (auto& page : finished_) ctx_.saver.save(std::move(page));
  finished_.clear();
}

MaybeError FetchLoop::startLine(std::string line) {
  Transfer* t;
  if (!freeSlots_.empty()) {
    t = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    CurlEasy easy(curl_easy_init());
    if (!easy) return Error{"curl_easy_init failed"};
    t = slots_.emplace_back(std::make_unique<Transfer>()).get();
    t->loop = this;
    t->easy = std::move(easy);
  }
  ++inFlight_;
  ctx_.env.progress.countRequestStarted();
  t->busy = true;
  if (timeLimited_) t->deadline = Clock::now() + timeout_;
  t->maskedLine = maskPassword(line);
  t->requests = 0;
  t->previous.reset();

  if (!settings_.quiet) printLine("Getting " + t->maskedLine);
  auto url = parseUrl(line);
  if (!url) {
    ctx_.env.reporter.reportError(parseError(line, url.error()).text);
    release(*t);
    return std::nullopt;
  }
  t->current = std::move(*url);
  if (auto err = startHop(*t)) {
    failLine(*t, err->text);
    release(*t);
  }
  return std::nullopt;
}

// With resend, the hop's request goes out once more on a new connection; it is not another
// of the line's requests.
MaybeError FetchLoop::startHop(Transfer& t, bool resend) {
  CURL* e = t.easy.get();
  // What the handle and the slot kept for the hop before, its copies of that hop's URL among
  // it, goes before this hop's copies are made.
  curl_easy_reset(e);
  t.headers.reset();
  auto target = requestTarget(t.current);
  if (!target) return target.error();
  if (!resend) ++t.requests;
  t.hopResent = resend;
  t.hop = {};
  t.connectionKey = connectionKey(target->origin);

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

  // The path and query go to libcurl once, as the request target, and not in its URL: libcurl
  // keeps a URL in four copies (two of them rounded up to a power of two), and an escaped path
  // can be three times as long as a list line.
  curl_easy_setopt(e, CURLOPT_URL, target->origin.c_str());
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target->pathAndQuery.c_str());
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
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.hop.errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocketCallback);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  if (CURLSH* names = sharedNameCache()) curl_easy_setopt(e, CURLOPT_SHARE, names);
  if (resend) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (t.current.scheme == "https") curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpsReceiveBufferBytes));

  CURLMcode mc = curl_multi_add_handle(multi_.get(), e);
  if (mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
  return std::nullopt;
}

bool FetchLoop::onHeadersDone(Transfer& t) {
  Hop& hop = t.hop;
  if (!isRedirectStatus(hop.status)) return becomeFinal(t);
  if (!hop.location || hop.location->empty()) {
    if (hop.status == 307 || hop.status == 308) return becomeFinal(t);
    hop.error = std::to_string(hop.status) + " response missing Location header";
    return false;
  }
  // No longer than a list line, so that every hop holds what the first one may.
  if (hop.location->size() > kMaxUrlBytes) {
    hop.error = "Location header longer than " + std::to_string(kMaxUrlBytes) + " bytes";
    return false;
  }
  auto ref = parseUrl(*hop.location);
  if (!ref) {
    hop.error = "failed to parse Location header \"" + maskPassword(*hop.location) + "\": " + ref.error().text;
    return false;
  }
  if (t.requests >= kMaxRequestsPerLine) {
    hop.error = "stopped after " + std::to_string(kMaxRequestsPerLine) + " redirects";
    return false;
  }
  // A relative Location adds to the current URL's path, hop after hop.
  Url next = resolveReference(t.current, *ref);
  if (textSize(next) > kMaxUrlBytes) {
    hop.error = "redirect to a URL longer than " + std::to_string(kMaxUrlBytes) + " bytes";
    return false;
  }
  hop.redirectTo = std::move(next);
  hop.location.reset();  // what the hop keeps to its end is the URL it leads to
  return true;
}

bool FetchLoop::becomeFinal(Transfer& t) {
  Page& page = t.page;
  page.started = true;
  page.number = ctx_.urlCount++;
  ctx_.env.counters.countFetched();
  page.path = joinPath(ctx_.name, pageFileName(page.number));
  if (t.hop.contentEncoding && *t.hop.contentEncoding == "gzip") page.gunzip = std::make_unique<GzipInflater>();
  return true;
}

bool FetchLoop::onBody(Transfer& t, std::string_view data) {
  ctx_.env.progress.countBytesReceived(data.size());
  Page& page = t.page;
  if (!page.started) {
    t.hop.discarded += data.size();
    return t.hop.discarded <= kRedirectBodyLimit;
  }
  if (!page.fault.empty()) return false;
  MaybeError err;
  if (page.gunzip) {
    // A failure to store comes first: the decoder's own error then did not happen.
    MaybeError storeErr;
    MaybeError decodeErr = page.gunzip->write(data, [&](std::string_view decoded) {
      storeErr = storeBody(t, decoded);
      return storeErr;
    });
    err = storeErr ? std::move(storeErr) : std::move(decodeErr);
  } else {
    err = storeBody(t, data);
  }
  // A body that cannot be stored whole is cut short here; the page keeps what was stored.
  if (err) page.fault = std::move(err->text);
  return !err && !page.createFailed;
}

// Keeps bytes of the body in memory, or past the limit in the page file, made then; a file
// that cannot be made is the line's error.
MaybeError FetchLoop::storeBody(Transfer& t, std::string_view bytes) {
  Page& page = t.page;
  if (page.createFailed) return std::nullopt;  // logged once; the transfer is being ended
  if (appendWithinLimit(page.body, bytes, kInMemoryBodyLimit)) return std::nullopt;
  if (!page.file.isOpen()) {
    auto file = openFile(page.path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) {
      failLine(t, file.error().text);
      page.createFailed = true;
      std::string().swap(page.body);
      return std::nullopt;
    }
    page.file = std::move(*file);
  }
  // Past the limit the body's buffer gathers what arrives for the file, so that it is written
  // in large writes rather than one per piece libcurl hands over; the buffer is written when
  // the next piece would not fit in it.
  if (auto err = flushBody(page)) return err;
  if (appendWithinLimit(page.body, bytes, kInMemoryBodyLimit)) return std::nullopt;
  return writeAll(page.file.get(), bytes, page.path);
}

// Ends the body's gzip decoding, if any: a first byte the decoder still held is stored.
// Returns the decoder's verdict, or a failure to store that byte.
MaybeError FetchLoop::endDecoding(Transfer& t) {
  if (!t.page.gunzip) return std::nullopt;
  MaybeError storeErr;
  MaybeError verdict = t.page.gunzip->finish([&](std::string_view held) {
    storeErr = storeBody(t, held);
    return storeErr;
  });
  return storeErr ? std::move(storeErr) : std::move(verdict);
}

MaybeError FetchLoop::flushBody(Page& page) {
  MaybeError err = writeAll(page.file.get(), page.body, page.path);
  page.body.clear();
  return err;
}

// libcurl calls this again when it sends the request once more on a new connection.
void FetchLoop::onConnectionChosen(Transfer& t, std::string tuple) {
  if (!t.connection.empty()) idle_.detach(t.connection, -1);
  t.connection = std::move(tuple);
  idle_.attach(t.connection, t.connectionKey);
}

// Takes the hop's transfer out of the multi handle, telling idle_ whether libcurl kept its
// connection.
void FetchLoop::removeTransfer(Transfer& t) {
  if (!t.connection.empty()) {
    curl_socket_t kept = CURL_SOCKET_BAD;
    // The handle names the last connection it left in the cache, which can be an earlier
    // transfer's, in use by another line now: only the hop's own counts.
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK ||
        (kept != CURL_SOCKET_BAD && fourTupleOf(kept) != t.connection)) {
      kept = CURL_SOCKET_BAD;
    }
    idle_.detach(t.connection, kept == CURL_SOCKET_BAD ? -1 : kept);
    t.connection.clear();
  }
  curl_multi_remove_handle(multi_.get(), t.easy.get());
}

void FetchLoop::onDone(Transfer& t, CURLcode rc) {
  removeTransfer(t);
  if (t.page.createFailed) {
    release(t);
  } else if (t.page.started) {
    // The page keeps what arrived; if that is not the whole body, the line says why: a body
    // that is not the gzip it is labelled (its first bytes told) before the transfer's fault,
    // and that before the decoder's.
    std::string fault = std::move(t.page.fault);
    MaybeError decoded = fault.empty() ? endDecoding(t) : std::nullopt;
    if (fault.empty() && decoded && t.page.gunzip->passesThrough()) fault = std::move(decoded->text);
    if (fault.empty() && rc != CURLE_OK) fault = curlReason(t, rc);
    if (fault.empty() && decoded) fault = std::move(decoded->text);
    finishPage(t, std::move(fault));
    release(t);
  } else if (!t.hop.error.empty()) {
    failLine(t, t.hop.error);
    release(t);
  } else if (t.hop.redirectTo) {
    t.previous = std::move(t.current);
    t.current = std::move(*t.hop.redirectTo);
    if (auto err = startHop(t)) {
      failLine(t, err->text);
      release(t);
    }
  } else if (!t.hopResent && lostWithReusedConnection(t, rc)) {
    if (auto err = startHop(t, true)) {
      failLine(t, err->text);
      release(t);
    }
  } else {
    // libcurl leaves the error buffer empty for some failures.
    failLine(t, outOfDescriptors(t) ? std::string("too many open files") : curlReason(t, rc));
    release(t);
  }
}

// libcurl's reason for rc: its error buffer, which some failures leave empty, or what its
// limits on response headers are.
std::string FetchLoop::curlReason(const Transfer& t, CURLcode rc) const {
  long requestBytes = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_REQUEST_SIZE, &requestBytes);
  return curlFailureReason({rc, t.hop.errbuf, requestBytes > 0, t.hop.headersDone});
}

// Deadlines are looked up in the slots themselves, so what the loop keeps for them is bounded
// by -r however long one slow line holds its slot.
std::optional<Clock::time_point> FetchLoop::cancelExpired(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  if (!timeLimited_) return next;
  for (auto& slot : slots_) {
    Transfer* t = slot.get();
    if (!t->busy) continue;
    if (t->deadline > now) {
      if (!next || t->deadline < *next) next = t->deadline;
      continue;
    }
    ctx_.env.reporter.reportTimeout(t->maskedLine);
    removeTransfer(*t);
    // Cut off by its own deadline: the short body is told by the timeout entry alone (the
    // decoder's verdict is dropped); a failed close or index write still counts.
    if (t->page.started && !t->page.createFailed) {
      if (t->page.fault.empty()) endDecoding(*t);
      finishPage(*t, "");
    }
    release(*t);
  }
  return next;
}

int FetchLoop::waitMillis(std::optional<Clock::time_point> next) {
  // The stop flag is set by a signal handler, which cannot wake the poll: a short sleep
  // bounds how late a stop is seen, at a negligible cost in wake-ups.
  constexpr int kMaxWaitMillis = 100;
  if (!next) return kMaxWaitMillis;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, kMaxWaitMillis));
}

// Hands the page to the saver, which writes it (unless the loop did), its index line and the
// line's one counted entry when something went wrong: fault says why the body is not whole
// (empty when it is).
void FetchLoop::finishPage(Transfer& t, std::string fault) {
  Page& page = t.page;
  bool bodyInFile = page.file.isOpen();
  if (bodyInFile) {
    auto flushed = flushBody(page);
    if (flushed && fault.empty()) fault = std::move(flushed->text);
    std::string().swap(page.body);
    auto closed = page.file.close(page.path);
    if (closed && fault.empty()) fault = std::move(closed->text);
  }
  // The line's text goes with its page: the slot is released next.
  finished_.push_back(FinishedPage{page.number, std::move(page.path), std::move(t.maskedLine), std::move(page.body), bodyInFile,
                                   std::move(fault)});
}

void FetchLoop::failLine(Transfer& t, const std::string& reason) {
  ctx_.env.reporter.reportError("GET " + t.maskedLine + ": " + reason);
}

// Every line ends here: the slot's resources go, its handle stays for the next line.
void FetchLoop::release(Transfer& t) {
  t.busy = false;
  t.headers.reset();
  t.page = {};
  --inFlight_;
  ctx_.env.progress.countRequestEnded();
  freeSlots_.push_back(&t);
}

// Ends every line in flight without a word: the list as a whole reports why.
void FetchLoop::abandonAll() {
  for (auto& slot : slots_) {
    if (!slot->busy) continue;
    removeTransfer(*slot);
    release(*slot);
  }
}

}  // namespace

MaybeError fetchLines(ListContext& ctx, const NextLine& nextLine) {
  FetchLoop loop(ctx);
  return loop.run(nextLine);
}
