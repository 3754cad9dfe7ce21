// Raw Deflate of a file in pieces that any number of threads can compress at once: each piece
// is a run of Deflate blocks primed with the 32 KiB of the file before it and ended by a sync
// flush (the last piece by the stream's final block), so the pieces laid end to end in order
// are the one Deflate stream of the whole file, and their CRC-32s combine to its CRC-32. This
// is how parallel gzip tools cut their work. ISA-L's igzip compresses them. Any thread; each
// keeps its own compressor.
#pragma once

#include <cstdint>
#include <string>

#include "archiving/deflate_entry.h"
#include "common/error.h"

// The bytes of a file in one piece; the last piece may be shorter (a file of no bytes has one
// empty piece).
constexpr uint64_t kPieceSize = 256 * 1024;

uint64_t pieceCount(uint64_t fileSize);
// The most compressed bytes piece i of a file of fileSize bytes can take, and all of them.
uint64_t pieceBound(uint64_t fileSize, uint64_t i);
uint64_t piecesBound(uint64_t fileSize);
// What compressing a file of at most fileSize bytes holds in memory on one thread, piece after
// piece, at most: a piece's bytes with the window before it, and its compressed copy; for a
// file of any size, pieceWeight().
uint64_t pieceWeight(uint64_t fileSize);
uint64_t pieceWeight();

// Compresses piece i of the fileSize bytes of fd (read with pread into in) into out (replaced)
// and returns the piece's sums: its CRC-32 and sizes. The buffers are the caller's, to be used
// again for the file's next piece; together they take at most pieceWeight(fileSize). Error:
// "read <path>: <reason>", or a file that is shorter than fileSize now ("read <path>: file
// shrank").
Result<EntrySums> deflatePiece(int fd, const std::string& path, uint64_t fileSize, uint64_t i, std::string& in,
                               std::string& out);

// The sums of pieces a then b, b following a.
EntrySums combineSums(const EntrySums& a, const EntrySums& b);
