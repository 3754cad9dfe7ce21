// Streaming gzip decoder for response bodies: bytes in as they arrive, decoded bytes out to a
// file. Multi-member streams are decoded member after member. One per response; one thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <zlib.h>

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decodes data and appends the result to fd. False on corrupt data or a failed write;
  // what was decoded before stays written.
  bool write(int fd, std::string_view data);

 private:
  z_stream zs_{};
  bool ready_ = false;
};
