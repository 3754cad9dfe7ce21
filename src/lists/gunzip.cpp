#include "lists/gunzip.h"

#include "common/file.h"

GzipInflater::GzipInflater() {
  // 16 + MAX_WBITS: expect a gzip header and trailer.
  ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (ready_) inflateEnd(&zs_);
}

bool GzipInflater::write(int fd, std::string_view data) {
  if (!ready_) return false;
  unsigned char out[16384];
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  do {
    zs_.next_out = out;
    zs_.avail_out = sizeof out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = sizeof out - zs_.avail_out;
    if (produced > 0 &&
        writeAll(fd, std::string_view(reinterpret_cast<char*>(out), produced), "page")) {
      return false;
    }
    if (rc == Z_STREAM_END) {
      if (zs_.avail_in == 0) return true;
      // Another member follows the one that just ended.
      if (inflateReset(&zs_) != Z_OK) return false;
      continue;
    }
    if (rc == Z_BUF_ERROR) return true;  // nothing more to do until more input arrives
    if (rc != Z_OK) return false;
  } while (zs_.avail_in > 0 || zs_.avail_out == 0);
  return true;
}
