#include "lists/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// The longest host name looked up: DNS names are at most 255 bytes.
constexpr size_t kMaxHostBytes = 255;

bool validEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
}

Error escapeError(std::string_view s, size_t i) {
  return Error{"invalid URL escape " + quoted(s.substr(i, 3))};
}

MaybeError checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !validEscapeAt(s, i)) return escapeError(s, i);
  }
  return std::nullopt;
}

Error hostCharError(char c) {
  return Error{"invalid character " + quoted(std::string_view(&c, 1)) + " in host name"};
}

// A registered name: unreserved and sub-delims, escapes, and raw non-ASCII bytes for IDN.
MaybeError checkRegName(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (!validEscapeAt(host, i)) return escapeError(host, i);
    } else if (!isUnreserved(c) && !isSubDelim(c) && !isNonAscii(c)) {
      return hostCharError(c);
    }
  }
  return std::nullopt;
}

// "[...]" with brackets: hex digits, ':' and '.', then an optional zone after '%'.
MaybeError checkIpLiteral(std::string_view host) {
  std::string_view inner = host.substr(1, host.size() - 2);
  size_t zone = inner.find('%');
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (i < zone) {
      if (!isHexDigit(c) && c != ':' && c != '.') return hostCharError(c);
    } else if (c == '%') {
      if (!validEscapeAt(inner, i)) return escapeError(inner, i);
    } else if (!isUnreserved(c)) {
      return hostCharError(c);
    }
  }
  return std::nullopt;
}

MaybeError checkPort(std::string_view colonPort) {
  if (colonPort.empty()) return std::nullopt;
  bool ok = colonPort[0] == ':';
  for (size_t i = 1; ok && i < colonPort.size(); ++i) ok = isDigit(colonPort[i]);
  if (!ok) return Error{"invalid port " + quoted(colonPort) + " after host"};
  return std::nullopt;
}

// atFollows: an '@' stands later in the line, past where the authority ended.
MaybeError parseAuthority(std::string_view auth, bool atFollows, Url& url) {
  url.hasAuthority = true;
  // The last '@': a user name or password may hold a raw '@' of its own.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    if (auto err = checkEscapes(userinfo)) return err;
    url.userinfo = std::string(userinfo);
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth;
  std::string_view colonPort;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    host = auth.substr(0, close + 1);
    colonPort = auth.substr(close + 1);
    if (auto err = checkPort(colonPort)) return err;
    if (auto err = checkIpLiteral(host)) return err;
  } else {
    if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      colonPort = auth.substr(colon);
    }
    if (auto err = checkPort(colonPort)) {
      // "http://user:pa/ss@h/": what reads as a port is the start of a password, which the
      // reason must not show.
      if (atFollows && url.userinfo == std::nullopt) {
        return Error{"invalid port after host, or a password holding a raw '/', '?' or '#'"};
      }
      return err;
    }
    if (auto err = checkRegName(host)) return err;
  }
  url.host = std::string(host);
  if (!colonPort.empty()) url.port = std::string(colonPort.substr(1));
  return std::nullopt;
}

// Appends s, percent-encoding (upper-case hex) each byte that may not stand raw in a path or
// user information; valid escapes stay as written.
void appendEscaped(std::string& out, std::string_view s) {
  constexpr std::string_view kMustEscape = " \"#<>\\^`{|}";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool escape = isNonAscii(c) || isControl(c) || kMustEscape.find(c) != std::string_view::npos ||
                  (c == '%' && !validEscapeAt(s, i));
    if (escape) {
      appendPercentEscape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}

// The query goes out as written; libcurl refuses only raw spaces and control bytes in it.
void appendQuery(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == ' ' || isControl(c)) {
      appendPercentEscape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && validEscapeAt(s, i)) {
      out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The host as it goes on the wire: IP literals and plain ASCII names as written, escapes
// decoded, non-ASCII names in punycode. libidn2 is called directly because libcurl's own
// conversion depends on the process locale and fails under "C".
Result<std::string> asciiHost(const std::string& host) {
  bool plain = true;
  for (char c : host) plain = plain && c != '%' && !isNonAscii(c);
  if (host.starts_with('[') || plain) {
    return host;
  }
  std::string name = percentDecode(host);
  bool ascii = true;
  for (char c : name) {
    if (isNonAscii(c)) {
      ascii = false;
    } else if (!isUnreserved(c) && !isSubDelim(c)) {
      // An escape that decodes to a byte no host name may hold ("a%20b").
      return Error{"invalid host name " + quoted(host)};
    }
  }
  if (ascii) return name;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), reinterpret_cast<uint8_t**>(&out),
                        IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK) return Error{"invalid host name " + quoted(host) + ": " + idn2_strerror(rc)};
  std::string result(out);
  idn2_free(out);
  return result;
}

// Removes "." and ".." segments (RFC 3986, section 5.2.4). The result holds no more than its
// length: a redirect's path stays in memory while its hop runs.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());  // never outgrown
  auto dropLastSegment = [&out] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  out.shrink_to_fit();
  return out;
}

// True when auth, an authority without '@', is a host with at most a port of digits after it.
bool readsAsHostPort(std::string_view auth) {
  size_t close = auth.starts_with('[') ? auth.find(']') : std::string_view::npos;
  std::string_view afterHost = close == std::string_view::npos ? auth : auth.substr(close + 1);
  size_t colon = afterHost.find(':');
  if (colon == std::string_view::npos) return true;
  for (char c : afterHost.substr(colon + 1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string mergePaths(const Url& base, const std::string& refPath) {
  if (base.hasAuthority && base.path.empty()) return "/" + refPath;
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return refPath;
  return base.path.substr(0, slash + 1) + refPath;
}

// An IPv6 literal without its zone ("[fe80::1%25eth0]" -> "[fe80::1]"): the zone names an
// interface of this machine only, and no URI that goes out may carry it (RFC 6874).
std::string withoutZone(const std::string& host) {
  if (!host.starts_with('[')) return host;
  size_t zone = host.find('%');
  return zone == std::string::npos ? host : host.substr(0, zone) + "]";
}

std::string authorityText(const Url& url, bool withUserinfo) {
  std::string out;
  if (withUserinfo && url.userinfo) out += *url.userinfo + "@";
  out += url.host;
  if (url.port) out += ":" + *url.port;
  return out;
}

// ---- the password mask

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A byte that no URL holds raw: a "//" after one begins a URL rather than continuing a path.
bool endsUrlText(char c) {
  return isSpace(c) || isControl(c) || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

// Where user information may begin in a text that is a URL: past a scheme with slashes after
// it ("http:/u:p@h"), past leading slashes ("//u:p@h"), or at the start ("u:p@h/"; a scheme
// without slashes reads as a user name there, "mailto:a@b" included, which shows no secret).
size_t authorityAtLineStart(std::string_view text) {
  size_t i = 0;
  if (!text.empty() && isAlpha(text[0])) {
    while (++i < text.size() && isSchemeChar(text[i])) {
    }
    i = i + 1 < text.size() && text[i] == ':' && text[i + 1] == '/' ? i + 1 : 0;
  }
  while (i < text.size() && text[i] == '/') ++i;
  return i;
}

// The next "//" at or after from that begins an authority, and the offset past its slashes;
// a "//" inside a path ("h/a//b:c@d") does not.
size_t nextAuthority(std::string_view text, size_t from) {
  for (size_t mark; (mark = text.find("//", from)) != std::string_view::npos;) {
    from = text.find_first_not_of('/', mark);
    if (from == std::string_view::npos) return std::string_view::npos;
    if (mark == 0 || text[mark - 1] == ':' || endsUrlText(text[mark - 1])) return from;
  }
  return std::string_view::npos;
}

// The last '@' after an offset and before the white space that follows it. Called with
// offsets that only grow, it reads each stretch of the text once, so that masking a line of
// many URLs stays linear.
class LastAtBeforeSpace {
 public:
  size_t find(std::string_view text, size_t from) {
    if (from >= spaceAt_) {
      spaceAt_ = from + 1;
      while (spaceAt_ < text.size() && !isSpace(text[spaceAt_])) ++spaceAt_;
      lastAt_ = std::string_view::npos;
      for (size_t i = spaceAt_; --i > from;) {
        if (text[i] == '@') {
          lastAt_ = i;
          break;
        }
      }
    }
    return lastAt_ != std::string_view::npos && lastAt_ > from ? lastAt_ : std::string_view::npos;
  }

 private:
  size_t spaceAt_ = 0;
  size_t lastAt_ = std::string_view::npos;
};

// The '@' that ends the user information of the authority at start, or npos when it has none.
// The authority is taken to end at the next '/' only: a '?', '#' or space in a password (which
// makes the line fail to parse) must not end it before its '@'. What precedes that '/' and
// cannot be a host and port ("u:pa/ss@h", "u:a://b@h") means a '/' in the password: the user
// information then runs on to the last '@' before the next white space, unless the '/' is
// the next URL's "//" after text with white space in it ("a:b http://...").
size_t userinfoEnd(std::string_view text, size_t start, LastAtBeforeSpace& lastAt) {
  size_t end = std::min(text.find('/', start), text.size());
  std::string_view auth = text.substr(start, end - start);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) return start + at;
  if (end == text.size() || readsAsHostPort(auth)) return std::string_view::npos;
  bool spaced = std::any_of(auth.begin(), auth.end(), isSpace);
  if (spaced && text.substr(end).starts_with("//")) return std::string_view::npos;
  return lastAt.find(text, end);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    if (isControl(c)) return Error{"invalid control character in URL"};
  }
  Url url;
  std::string_view rest = text;
  std::optional<std::string_view> fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  if (rest.starts_with(':')) return Error{"missing protocol scheme"};
  // Without a letter first and only scheme characters up to the first ':', there is no
  // scheme and the whole text is a relative reference.
  if (!rest.empty() && isAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && isSchemeChar(rest[i])) ++i;
    if (i < rest.size() && rest[i] == ':') {
      url.scheme = toLowerAscii(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (url.scheme.empty() && !rest.starts_with('/')) {
    // "a:b" would read as a scheme when written out again.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error{"first path segment in URL cannot contain colon"};
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    size_t authorityEnd = static_cast<size_t>(rest.data() - text.data()) + end;
    bool atFollows = text.find('@', authorityEnd) != std::string_view::npos;
    if (auto err = parseAuthority(rest.substr(0, end), atFollows, url)) return *err;
    rest.remove_prefix(end);
  }
  if (auto err = checkEscapes(rest)) return *err;
  url.path = std::string(rest);
  if (fragment) {
    if (auto err = checkEscapes(*fragment)) return *err;
    url.fragment = std::string(*fragment);
  }
  return url;
}

Error parseError(std::string_view text, const Error& reason) {
  std::string masked = maskPassword(text);
  return Error{"parse " + masked.substr(0, masked.find('#')) + ": " + reason.text};
}

Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.fragment = ref.fragment;
  if (ref.hasAuthority) {
    t.hasAuthority = true;
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.port = ref.port;
    t.path = removeDotSegments(ref.path);
    t.query = ref.query;
    return t;
  }
  t.hasAuthority = base.hasAuthority;
  t.userinfo = base.userinfo;
  t.host = base.host;
  t.port = base.port;
  if (ref.path.empty()) {
    t.path = base.path;
    t.query = ref.query ? ref.query : base.query;
  } else {
    t.path = removeDotSegments(ref.path.starts_with('/') ? ref.path : mergePaths(base, ref.path));
    t.query = ref.query;
  }
  return t;
}

std::string toString(const Url& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.hasAuthority) out += "//" + authorityText(url, true);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

size_t textSize(const Url& url) {
  size_t size = url.path.size();
  if (!url.scheme.empty()) size += url.scheme.size() + 1;
  if (url.hasAuthority) {
    size += 2 + url.host.size();
    if (url.userinfo) size += url.userinfo->size() + 1;
    if (url.port) size += url.port->size() + 1;
  }
  if (url.query) size += url.query->size() + 1;
  if (url.fragment) size += url.fragment->size() + 1;
  return size;
}

std::string refererFor(const Url& url) {
  Url r = url;
  r.userinfo.reset();
  r.fragment.reset();
  r.host = withoutZone(r.host);
  return toString(r);
}

Result<RequestTarget> requestTarget(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Error{"unsupported protocol scheme " + quoted(url.scheme)};
  }
  if (url.host.empty()) return Error{"no Host in request URL"};
  auto host = asciiHost(url.host);
  if (!host) return host.error();
  // The name is held by the slot, libcurl and each kept connection; libidn2 refuses longer
  // non-ASCII names too.
  if (host->size() > kMaxHostBytes) return Error{"host name longer than " + std::to_string(kMaxHostBytes) + " bytes"};

  // An empty port ("h:/") names none.
  std::string colonPort = url.port && !url.port->empty() ? ":" + *url.port : "";
  RequestTarget target;
  target.hostHeader = withoutZone(*host) + colonPort;
  // libcurl connects by the zone and leaves it out of what it sends.
  target.origin = url.scheme + "://" + *host + colonPort;

  std::string& out = target.pathAndQuery;
  // Room for every byte escaped: grown by doubling, a long path's buffer could reach twice
  // its length.
  out.reserve(1 + 3 * url.path.size() + (url.query ? 1 + 3 * url.query->size() : 0));
  if (url.path.empty()) {
    out += '/';
  } else {
    appendEscaped(out, url.path);
  }
  if (url.query) {
    out += '?';
    appendQuery(out, *url.query);
  }
  if (url.userinfo) {
    std::string_view userinfo = *url.userinfo;
    size_t colon = userinfo.find(':');
    target.credentials = Credentials{percentDecode(userinfo.substr(0, colon)),
                                     colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1))};
  }
  return target;
}

std::string authorizationHeader(const Credentials& credentials) {
  return "Authorization: Basic " + base64Encode(credentials.user + ":" + credentials.password);
}

std::string maskPassword(std::string_view text) {
  std::string out;
  // The text's own length, so that a masked line a slot keeps holds at most twice that (the
  // mask can be longer than the password it hides).
  out.reserve(text.size());
  size_t copied = 0;  // text before this offset is in out
  LastAtBeforeSpace lastAt;
  for (size_t start = authorityAtLineStart(text); start != std::string_view::npos;) {
    size_t at = userinfoEnd(text, start, lastAt);
    if (at == std::string_view::npos) {
      start = nextAuthority(text, std::min(text.find('/', start), text.size()));
      continue;
    }
    size_t colon = text.find(':', start);
    // An empty password ("user:@h") is left as written: there is nothing to hide.
    if (colon < at && colon + 1 < at) {
      out.append(text.substr(copied, colon + 1 - copied));
      out.append(kPasswordMask);
      copied = at;
    }
    start = nextAuthority(text, at + 1);
  }
  out.append(text.substr(copied));
  return out;
}
