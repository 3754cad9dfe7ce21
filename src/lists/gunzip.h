// Streaming gzip decoder for response bodies: bytes in as they arrive, decoded bytes out. Multi-member streams are decoded member after member. One per response; one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <zlib.h>

#include "common/error.h"

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decodes data and appends the result to out. Error on data that is not gzip or is corrupt
  // ("gzip: <zlib's reason>"); what was decoded before stays in out, and nothing more may be
  // written after.
  MaybeError write(std::string_view data, std::string& out);

  // Call once the body has ended. Error "gzip: unexpected end of data" when it stopped inside
  // a member (before its trailer). A body of no bytes at all is not an error: 204 and 304
  // responses may be labelled gzip and carry nothing.
  MaybeError finish() const;

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool inMember_ = false;  // bytes of a member were read and its trailer has not been
};
