/*
 * Feeds gzip and other bodies to GzipInflater in pieces and checks both the bytes that reach the
 * sink and the error reported. Each case has a fresh inflater, whose writes stop at the first
 * failure; finish is called only when no write failed. A body that never was gzip still reaches
 * the sink whole, and only finish complains, while corrupt data after a gzip header fails in
 * write.
 */
#include "lists/gunzip.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace {

const std::string kPage = "<html>" + std::string(40000, 'p') + "</html>";

// The body split into pieces of size bytes, as libcurl may hand it over.
std::vector<std::string> piecesOf(const std::string& body, size_t size) {
  std::vector<std::string> pieces;
  // The last piece may be shorter: 5 bytes by 2 give 2, 2 and 1. An empty body gives no pieces,
  // and size must not be 0 or the loop would never advance.
  for (size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return pieces;
}

struct Case {
  std::string name;
  std::vector<std::string> pieces;
  std::string out;          // what reached the sink
  std::string writeError;   // the first write that failed, or empty
  std::string finishError;  // after the pieces (when no write failed), or empty
};

TEST(GzipInflater, DecodesGzipAndPassesOnWhatIsNot) {
  const std::string gz = gzipBytes(kPage);
  // Some rows cut gz by its layout. Dropping the last 8 bytes removes the checksum and length, so
  // the page is complete but finish fails. Keeping 10 leaves just the header, and the 0xff after
  // it reads as block type 3, which deflate reserves.
  const Case cases[] = {
      {"gzip", {gz}, kPage, "", ""},
      {"gzip a byte at a time", piecesOf(gz, 1), kPage, "", ""},
      {"two members", {gz + gzipBytes("more")}, kPage + "more", "", ""},
      {"no bytes", {}, "", "", ""},
      {"not gzip", {"<html>", "not gzip</html>"}, "<html>not gzip</html>", "", "gzip: incorrect header check"},
      {"one byte", {"<"}, "<", "", "gzip: incorrect header check"},
      {"magic's first byte, then another", {"\x1f", "\x8c rest"}, "\x1f\x8c rest", "", "gzip: incorrect header check"},
      {"magic's first byte alone", {"\x1f"}, "\x1f", "", "gzip: unexpected end of data"},
      // Once the body is known not to be gzip, what looks like gzip later is passed on too.
      {"gzip after other bytes", {"x", gz}, "x" + gz, "", "gzip: incorrect header check"},
      {"member without its trailer", {gz.substr(0, gz.size() - 8)}, kPage, "", "gzip: unexpected end of data"},
      {"zero padding after a member", {gz, std::string(4, '\0')}, kPage, "gzip: incorrect header check", ""},
      {"corrupt member", {gz.substr(0, 10) + std::string(20, '\xff')}, "", "gzip: invalid block type", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GzipInflater inflater;
    std::string out;
    auto sink = [&](std::string_view bytes) -> MaybeError {
      EXPECT_LE(bytes.size(), kDecodeChunkBytes);
      out.append(bytes);
      return std::nullopt;
    };
    std::string writeError;
    for (const auto& piece : c.pieces) {
      if (auto err = inflater.write(piece, sink)) {
        writeError = err->text;
        break;
      }
    }
    EXPECT_EQ(writeError, c.writeError);
    if (writeError.empty()) {
      auto err = inflater.finish(sink);
      EXPECT_EQ(err ? err->text : "", c.finishError);
    }
    // Checked after a failed write too: output decoded before the error stays delivered, as with
    // the zero padding.
    EXPECT_EQ(out, c.out);
  }
}

TEST(GzipInflater, SinkFailureStopsTheBody) {
  GzipInflater inflater;
  // The input does not start like gzip, so it is passed on within write and the sink's error must
  // come back from there, text unchanged.
  auto refuse = [](std::string_view) -> MaybeError { return Error{"write list/1.html: No space left on device"}; };
  auto err = inflater.write("not gzip", refuse);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "write list/1.html: No space left on device");
}

}  // namespace
