#include "lists/gunzip.h"

#include <string>

namespace {

constexpr char kMagic[] = {'\x1f', '\x8b'};
// zlib's own words for a stream that does not begin with the magic.
const char* const kNotGzip = "gzip: incorrect header check";

}  // namespace

GzipInflater::GzipInflater() {
  // 16 + MAX_WBITS: expect a gzip header and trailer.
  ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (ready_) inflateEnd(&zs_);
}

MaybeError GzipInflater::write(std::string_view data, const Sink& sink) {
  if (data.empty()) return std::nullopt;
  if (form_ == Form::undecided) {
    // The magic may come split over two writes; its first byte is held until the second.
    std::string_view first = heldFirstByte_ ? std::string_view(kMagic, 1) : data.substr(0, 1);
    std::string_view second = heldFirstByte_ ? data.substr(0, 1) : data.substr(1, 1);
    if (first[0] != kMagic[0] || (!second.empty() && second[0] != kMagic[1])) {
      form_ = Form::notGzip;
      if (heldFirstByte_) {
        heldFirstByte_ = false;
        if (auto err = sink(first)) return err;
      }
      return sink(data);
    }
    if (second.empty()) {
      heldFirstByte_ = true;
      return std::nullopt;
    }
    form_ = Form::gzip;
    if (heldFirstByte_) {
      heldFirstByte_ = false;
      if (auto err = inflateSome(first, sink)) return err;
    }
  }
  if (form_ == Form::notGzip) return sink(data);
  return inflateSome(data, sink);
}

MaybeError GzipInflater::inflateSome(std::string_view data, const Sink& sink) {
  if (!ready_) return Error{"gzip: decoder could not be set up"};
  unsigned char piece[kDecodeChunkBytes];
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  inMember_ = true;
  do {
    zs_.next_out = piece;
    zs_.avail_out = sizeof piece;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (zs_.avail_out < sizeof piece) {
      if (auto err = sink(std::string_view(reinterpret_cast<char*>(piece), sizeof piece - zs_.avail_out))) return err;
    }
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      if (zs_.avail_in == 0) return std::nullopt;
      // Another member follows the one that just ended.
      if (inflateReset(&zs_) != Z_OK) return Error{"gzip: decoder reset failed"};
      inMember_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) return std::nullopt;  // nothing more to do until more input arrives
    if (rc != Z_OK) return Error{std::string("gzip: ") + (zs_.msg ? zs_.msg : "corrupt data")};
  } while (zs_.avail_in > 0 || zs_.avail_out == 0);
  return std::nullopt;
}

MaybeError GzipInflater::finish(const Sink& sink) {
  if (heldFirstByte_) {
    heldFirstByte_ = false;
    if (auto err = sink(std::string_view(kMagic, 1))) return err;
    return Error{"gzip: unexpected end of data"};
  }
  if (form_ == Form::notGzip) return Error{kNotGzip};
  if (inMember_) return Error{"gzip: unexpected end of data"};
  return std::nullopt;
}
