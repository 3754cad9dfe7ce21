#include "lists/curl_reason.h"

namespace {

// nghttp2's code for a callback of libcurl's that failed (NGHTTP2_ERR_CALLBACK_FAILURE), as
// libcurl 7.88 puts it in its text; its header callback fails so once the headers outgrow
// its buffer.
constexpr std::string_view kHttp2CallbackFailed = "returned -902:";

}  // namespace

std::optional<std::string> headerLimitReason(const CurlFailure& failure) {
  if (!failure.requestSent || failure.headersEnded) return std::nullopt;
  if (failure.code == CURLE_OUT_OF_MEMORY && failure.errorBuffer.empty()) {
    return "response header line longer than libcurl's limit of 100 KiB";
  }
  if (failure.code == CURLE_RECV_ERROR && failure.errorBuffer.find(kHttp2CallbackFailed) != std::string_view::npos) {
    return "response headers larger than libcurl's limit of 128 KiB over HTTP/2";
  }
  return std::nullopt;
}

std::string curlFailureReason(const CurlFailure& failure) {
  if (auto limit = headerLimitReason(failure)) return *limit;
  if (!failure.errorBuffer.empty()) return std::string(failure.errorBuffer);
  return curl_easy_strerror(failure.code);
}
