// Streaming gzip decoder for response bodies: bytes in as they arrive, decoded bytes out. Multi-member streams are decoded member after member. One per response; one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "common/error.h"
#include "common/memory_budget.h"

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Takes the decoded bytes, a piece of at most kDecodeChunkBytes at a time; an error stops
  // the decoding and is returned by write.
  using Sink = std::function<MaybeError(std::string_view decoded)>;

  // Decodes data and hands the result to sink in pieces, so that however far a few bytes
  // expand, no more than a piece is held here. A body that does not begin with gzip's magic
  // bytes (1f 8b) is not gzip at all, whatever its label: it goes to sink as it arrives,
  // and finish() reports it. Error on a gzip stream that is corrupt ("gzip: <zlib's
  // reason>"), bytes after a whole member that do not begin another included; what was
  // decoded before has gone to sink, and nothing more may be written after.
  MaybeError write(std::string_view data, const Sink& sink);

  // True once the body's first bytes showed that it is not gzip.
  bool passesThrough() const { return form_ == Form::notGzip; }

  // Call once the body has ended, whole or cut short. A first byte still held (the body ended
  // before the magic was whole) goes to sink as it arrived. Error "gzip: incorrect header
  // check" for a body that is not gzip; "gzip: unexpected end of data" when it stopped inside
  // a member (before its trailer) or inside the magic. A body of no bytes at all is not an
  // error: 204 and 304 responses may be labelled gzip and carry nothing.
  MaybeError finish(const Sink& sink);

 private:
  enum class Form { undecided, gzip, notGzip };
  MaybeError inflateSome(std::string_view data, const Sink& sink);

  z_stream zs_{};
  bool ready_ = false;
  Form form_ = Form::undecided;
  bool heldFirstByte_ = false;  // the body so far is the magic's first byte alone
  bool inMember_ = false;  // bytes of a member were read and its trailer has not been
};
