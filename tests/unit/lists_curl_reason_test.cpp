// The words for a failed transfer: libcurl's, but where its limits on response headers speak
// as an out-of-memory or a failed callback, and only where that can be the limit.
#include "lists/curl_reason.h"

#include <gtest/gtest.h>

namespace {

// One failed transfer and the exact words expected for it; `what` is only printed when the two
// differ.
struct Case {
  const char* what;
  // Filled in order with libcurl's result code, its own error text, whether the request had gone
  // out, and whether the headers had already ended.
  CurlFailure failure;
  const char* reason;
};

constexpr const char* kLineLimit = "response header line longer than libcurl's limit of 100 KiB";
constexpr const char* kHttp2Limit = "response headers larger than libcurl's limit of 128 KiB over HTTP/2";
// Both input and expected output: before the headers end this text is replaced by kHttp2Limit,
// after them it must come back unchanged.
constexpr const char* kCallbackFailed =
    "h2_process_pending_input: nghttp2_session_mem_recv() returned -902:The user callback function failed";

// Neighbouring rows differ in one field, so each condition is tested alone. CURLE_OUT_OF_MEMORY
// with no text and flags true, false gives kLineLimit; changing either flag gives "Out of memory",
// and any text from libcurl wins over both.
const Case kCases[] = {
    {"a header line past the limit", {CURLE_OUT_OF_MEMORY, "", true, false}, kLineLimit},
    {"out of memory before the request went out", {CURLE_OUT_OF_MEMORY, "", false, false}, "Out of memory"},
    {"out of memory in the body", {CURLE_OUT_OF_MEMORY, "", true, true}, "Out of memory"},
    {"out of memory in libcurl's own words", {CURLE_OUT_OF_MEMORY, "failed to alloc", true, false}, "failed to alloc"},
    {"HTTP/2 headers past the limit", {CURLE_RECV_ERROR, kCallbackFailed, true, false}, kHttp2Limit},
    {"HTTP/2 callback failing after the headers", {CURLE_RECV_ERROR, kCallbackFailed, true, true}, kCallbackFailed},
    {"HTTP/1.1 headers past the limit in all",
     {CURLE_RECV_ERROR, "Too large response headers: 307289 > 307200", true, false},
     "Too large response headers: 307289 > 307200"},
    {"a reset while the headers arrive",
     {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", true, false},
     "Recv failure: Connection reset by peer"},
    {"no text of libcurl's", {CURLE_GOT_NOTHING, "", true, false}, "Server returned nothing (no headers, no data)"},
};

TEST(CurlReason, HeaderLimitsAreToldApartFromWhatLibcurlSays) {
  for (const auto& c : kCases) EXPECT_EQ(curlFailureReason(c.failure), c.reason) << c.what;
}

}  // namespace
