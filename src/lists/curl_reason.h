// Why libcurl ended a transfer, in words that say what happened: libcurl's own text, except
// where libcurl words one of its fixed limits on response headers as something else. Plain
// functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

// What the fetch loop knows of a transfer libcurl ended with code.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  std::string_view errorBuffer;  // libcurl's text for it; empty when it left none
  bool requestSent = false;      // the request had gone out
  bool headersEnded = false;     // the response's final header block had ended
};

// libcurl 7.88 takes a response header line of up to 100 KiB over HTTP/1.1, and about 128 KiB
// of headers in all over HTTP/2 (300 KiB over HTTP/1.1, which it words plainly itself). Past
// those it ends the transfer as if it were out of memory, or as if one of its own callbacks had
// failed. Returns what happened instead: "response header line longer than libcurl's limit of
// 100 KiB" or "response headers larger than libcurl's limit of 128 KiB over HTTP/2". Only
// while the headers arrive can a failure be the limit; before the request went out, after the
// headers or with a text of libcurl's own, it is what libcurl says, and this returns none.
std::optional<std::string> headerLimitReason(const CurlFailure& failure);

// headerLimitReason, or else libcurl's text, or else the code's general text.
std::string curlFailureReason(const CurlFailure& failure);
