// URL parsing, reference resolution, request targets and the password mask.
// The input is "base NUL ref NUL user NUL password NUL host NUL tail": the first two pieces
// are parsed, resolved and turned into requests; the others build a text that holds a
// password, which the mask must hide wherever in the text that URL stands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lists/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> splitAtNul(std::string_view input, size_t count) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  parts.resize(count);
  return parts;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Parsing keeps everything as written but the scheme's case, so printing gives the text back.
void checkRoundTrip(std::string_view text, const Url& url) {
  std::string expected(text);
  for (size_t i = 0; i < url.scheme.size(); ++i) expected[i] = lower(expected[i]);
  check(toString(url) == expected);
}

void checkRequest(const Url& url) {
  Result<RequestTarget> target = requestTarget(url);
  if (!target) {
    check(!target.error().text.empty());
    return;
  }
  check(url.scheme == "http" || url.scheme == "https");
  check(target->origin.starts_with(url.scheme + "://"));
  check(target->origin.find_first_of("/?#", url.scheme.size() + 3) == std::string::npos);
  check(target->pathAndQuery.starts_with('/'));
  check(!target->hostHeader.empty());
  // What reaches libcurl never holds a fragment, a raw space or a control byte.
  for (unsigned char c : target->origin + target->pathAndQuery) check(c > 0x20 && c != 0x7f && c != '#');
  for (unsigned char c : target->hostHeader) check(c > 0x20 && c != 0x7f);
  // Nor does the Host header hold an IPv6 zone.
  if (target->hostHeader.starts_with('[')) check(target->hostHeader.find('%') == std::string::npos);
}

void checkResolved(const Url& base, const Url& ref) {
  Url t = resolveReference(base, ref);
  // Names the three URLs when a check below fails.
  const auto check = [&](bool ok) {
    if (ok) return;
    std::fprintf(stderr, "base:     %s\nref:      %s\nresolved: %s\n", toString(base).c_str(),
                 toString(ref).c_str(), toString(t).c_str());
    std::abort();
  };
  // No dot segment of a reference's path survives resolution (an empty one keeps base's path).
  std::string_view path = ref.path.empty() ? std::string_view() : std::string_view(t.path);
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    check(segment != "." && segment != "..");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ref.scheme.empty()) check(t.scheme == ref.scheme);
  if (ref.hasAuthority || !ref.scheme.empty()) {
    check(t.userinfo == ref.userinfo && t.host == ref.host);
  } else {
    check(t.scheme == base.scheme && t.userinfo == base.userinfo && t.host == base.host);
  }
  // A redirect from a web URL lands on a URL that parses again; but a path that dot removal
  // left starting with "//" and no authority ("http:.///h/x") prints as an authority, so only
  // the request is checked for that one (it has no host).
  const bool printsAsAuthority = !t.hasAuthority && t.path.starts_with("//");
  if (printsAsAuthority) {
    check(!requestTarget(t).ok());
  } else if ((base.scheme == "http" || base.scheme == "https") && base.hasAuthority && !base.host.empty()) {
    std::string text = toString(t);
    Result<Url> again = parseUrl(text);
    if (!again.ok()) std::fprintf(stderr, "reason:   %s\n", again.error().text.c_str());
    check(again.ok());
    checkRequest(*again);
  }
  std::string referer = refererFor(t);
  Url bare = t;
  bare.userinfo.reset();
  bare.fragment.reset();
  if (bare.host.starts_with('[') && bare.host.find('%') != std::string::npos) {
    bare.host = bare.host.substr(0, bare.host.find('%')) + "]";
  }
  check(referer == toString(bare));
}


// Maps any byte into a set: used to keep the password's letters out of the rest of the text.
char pick(unsigned char c, std::string_view set) { return set[c % set.size()]; }
std::string mapped(std::string_view in, std::string_view set) {
  std::string out;
  for (unsigned char c : in) out.push_back(pick(c, set));
  return out;
}
std::string withoutUpper(std::string_view in) {
  std::string out;
  for (char c : in) out.push_back(lower(c));
  return out;
}

// A text "<prefix> scheme://user:password@host/tail" where only the password holds capital
// letters: after masking, none may be left anywhere, and the user name stays.
void checkMask(std::string_view prefixIn, std::string_view userIn, std::string_view passwordIn,
               std::string_view hostIn, std::string_view tailIn) {
  constexpr std::string_view kSchemes[] = {"http", "https", "ftp", "x"};
  std::string prefix = withoutUpper(prefixIn);
  if (!prefix.empty()) prefix += ' ';
  std::string scheme(kSchemes[prefixIn.empty() ? 0 : static_cast<unsigned char>(prefixIn[0]) % 4]);
  std::string user = mapped(userIn, "abcdefghijklmnopqrstuvwxyz0123456789-._~%!$&'()*+,;=");
  std::string password = mapped(passwordIn, "ABCDEFGHIJKLMNOPQRSTUVWXYZ?# :@%");
  password.insert(password.begin(), 'S');  // at least one letter to look for
  std::string host;
  for (char c : withoutUpper(hostIn)) {
    if (c != '/' && c != '@') host.push_back(c);
  }
  std::string tail = withoutUpper(tailIn);
  if (!tail.empty()) tail.insert(tail.begin(), '/');

  std::string text = prefix + scheme + "://" + user + ":" + password + "@" + host + tail;
  std::string masked = maskPassword(text);
  bool hidden = std::none_of(masked.begin(), masked.end(), isUpper);
  if (!hidden || masked.find(scheme + "://" + user + ":") == std::string::npos) {
    std::fprintf(stderr, "text:   %s\nmasked: %s\n", text.c_str(), masked.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = splitAtNul(input, 6);

  // Any text at all: no crash, and text that cannot hold user information stays as it is.
  for (std::string_view text : {input, parts[0], parts[1]}) {
    std::string masked = maskPassword(text);
    if (text.find('@') == std::string_view::npos) check(masked == text);
  }

  Result<Url> base = parseUrl(parts[0]);
  Result<Url> ref = parseUrl(parts[1]);
  if (base) {
    checkRoundTrip(parts[0], *base);
    checkRequest(*base);
  } else {
    check(parseError(parts[0], base.error()).text.starts_with("parse "));
  }
  if (ref) checkRoundTrip(parts[1], *ref);
  if (base && ref) checkResolved(*base, *ref);

  checkMask(parts[0], parts[2], parts[3], parts[4], parts[5]);
  return 0;
}
