// The run's memory budget: one formula in the settings and a few fixed constants, which the
// parts that hold memory take their bounds from, so that peak memory stays below it whatever
// the pages weigh:
//
//   budget = kBudgetFixedBytes + lists × reqThreads × kBudgetPerRequestBytes + kPoolHeldBytes
//            + workers × kBudgetPerWorkerBytes + idleConnections × kBudgetPerIdleConnectionBytes
//
// lists is -p (at most the number of lists), reqThreads -r, workers the page pool's threads,
// idleConnections those the lists keep for reuse (at most kMaxKeptConnections).
#pragma once

#include <algorithm>
#include <cstdint>

// Malloc arenas the run has at most (one per list at once), and the free memory each may keep at
// its top rather than give back (M_TRIM_THRESHOLD, set by main), so that a block libcurl
// allocates and frees per request is not given back and faulted in again every time.
inline constexpr uint64_t kMaxMallocArenas = 8;
inline constexpr uint64_t kAllocatorKeptBytesPerArena = 1 << 20;
// Blocks at least this large are mapped on their own and given back when freed (M_MMAP_THRESHOLD,
// set by main): above the blocks a transfer or a page job allocates and frees again and again
// (an HTTPS receive buffer, a body, a piece of a page file and its compressed copy).
inline constexpr uint64_t kAllocatorMapThresholdBytes = 1 << 20;
// The program, libcurl, OpenSSL with its trust store, the allocator's own (the free memory its
// arenas keep among it), the archive being written and a list's scratch files' buffers.
inline constexpr uint64_t kBudgetFixedBytes = (16ull << 20) + kMaxMallocArenas * kAllocatorKeptBytesPerArena;
// The longest URL a request slot holds: a list line is no longer (a longer one is not read),
// and neither is a redirect's Location or the URL it leads to (longer ones end the line with an
// error).
inline constexpr uint64_t kMaxUrlBytes = 65535;
// A response body is held in memory up to this size until it ends; past it, it goes to its page
// file as it arrives, in pieces of at most kDecodeChunkBytes decoded at a time.
inline constexpr uint64_t kInMemoryBodyBytes = 256 * 1024;
inline constexpr uint64_t kDecodeChunkBytes = 16 * 1024;
// A gzip body's decoder: zlib's state and its 32 KiB window (39,952 bytes, measured). The
// piece it decodes into is on the list thread's stack.
inline constexpr uint64_t kGzipDecoderBytes = 40 * 1024;
// An HTTPS transfer's receive buffer in libcurl. Over HTTP/2 libcurl 7.88 copies into it the
// response's header text (up to its own cap, 128 KiB) and then what one TLS record (16 KiB)
// brings of the body, and must never find it too small (see the fetch loop); plain http keeps
// libcurl's 16 KiB.
inline constexpr uint64_t kHttpsReceiveBufferBytes = (128 + 16) * 1024;
// What a request slot holds of its URLs at the worst moment of a hop, in lengths U of
// kMaxUrlBytes. A URL as written is at most U long; escaped for the request, up to 3U (a path
// whose every byte is escaped), which libcurl is given once, as the request target:
//   the fetch loop: the masked line (2U: a 5-byte mask can stand for a 1-byte password), the
//   hop's URL and the one before it (2U), the Authorization (Base64: 4/3 of the user
//   information) and Referer header lines (2.3U), and a redirect's Location while it arrives
//   (2U, unfolded) or the URL it leads to (U);
//   libcurl: the request target (3U) and its longest header line so far (100 KiB, its cap:
//   1.6U), with either the request until the server has read it (the target and the header
//   lines in a buffer rounded up to a power of two: 8U) or, as a redirect ends, the URL it
//   would lead to (4U, rounded up) and the parts it parsed it into (3U).
// 19U at most, as a request waits to be read or a redirect ends; a line of ordinary length
// weighs next to nothing.
inline constexpr uint64_t kUrlLengthsPerRequest = 20;
// Per request slot: its URLs, its body (in flight, or ended and waiting for the pool while the
// slot is held), gzip's decoder, libcurl's receive buffer and the rest of libcurl's and TLS's
// buffers for its transfer.
inline constexpr uint64_t kBudgetPerRequestBytes = kUrlLengthsPerRequest * kMaxUrlBytes + kInMemoryBodyBytes +
                                                   kGzipDecoderBytes + kHttpsReceiveBufferBytes + 96 * 1024;
// What queued and running page jobs hold at most, together: their pages' lines, paths and
// bodies, the index lines and log entries they make (until written, in the order the pages
// came), and one page's compression at a time per job: a body's compressed copy, or a piece of
// a page file with the window before it and its compressed copy.
inline constexpr uint64_t kPoolHeldBytes = 6ull << 20;
// The buffer a worker keeps for the compressed copies of small bodies, which go into a list's
// spool together; a body whose copy could be larger has a buffer of its own.
inline constexpr uint64_t kKeptDeflateBufferBytes = 64 * 1024;
// A worker's own state, kept between jobs: ISA-L's streams for whole pages and for pieces
// (82 KiB each), the pieces' level buffer (196 KiB) and the buffer of compressed copies.
inline constexpr uint64_t kBudgetPerWorkerBytes = 512 * 1024;
static_assert(kBudgetPerWorkerBytes >= 2 * 82 * 1024 + 196 * 1024 + kKeptDeflateBufferBytes);

// An idle connection kept for reuse, over HTTPS with HTTP/2 (measured over 2,000 hosts): its TLS
// state, libcurl's 32 KiB HTTP/2 input buffer and nghttp2's session; about 39 KiB with HTTP/1.1.
inline constexpr uint64_t kBudgetPerIdleConnectionBytes = 80 * 1024;
// The connections the run keeps, in use and idle; each list running at once has its share.
inline constexpr uint64_t kMaxKeptConnections = 2048;

constexpr uint64_t memoryBudgetBytes(int64_t lists, int64_t reqThreads, uint64_t workers, uint64_t idleConnections) {
  const auto slots = static_cast<uint64_t>(std::max<int64_t>(lists, 1)) * static_cast<uint64_t>(std::max<int64_t>(reqThreads, 1));
  return kBudgetFixedBytes + slots * kBudgetPerRequestBytes + kPoolHeldBytes + workers * kBudgetPerWorkerBytes +
         std::min(idleConnections, kMaxKeptConnections) * kBudgetPerIdleConnectionBytes;
}
