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
  // expand, no more than a piece is held here. Error on data that is not gzip or is corrupt
  // ("gzip: <zlib's reason>"); what was decoded before has gone to sink, and nothing more may
  // be written after.
  MaybeError write(std::string_view data, const Sink& sink);

  // Call once the body has ended. Error "gzip: unexpected end of data" when it stopped inside
  // a member (before its trailer). A body of no bytes at all is not an error: 204 and 304
  // responses may be labelled gzip and carry nothing.
  MaybeError finish() const;

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool inMember_ = false;  // bytes of a member were read and its trailer has not been
};
