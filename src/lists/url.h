// URLs as a list line or a Location header gives them: parsing with this program's rules,
// resolving a reference against the current URL, building what goes to libcurl, and the
// password mask used wherever a URL is printed, logged or indexed. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The parts of a URL as written (escapes kept), except scheme, which is lower-cased.
struct Url {
  std::string scheme;                   // empty when the text has none ("example.com/page")
  bool hasAuthority = false;            // "//" followed the scheme (or began a relative reference)
  std::optional<std::string> userinfo;  // text before '@', e.g. "user:pa%3Ass"
  std::string host;                     // as written; IPv6 literals keep their brackets
  std::optional<std::string> port;      // digits as written, possibly empty ("http://h:/")
  std::string path;                     // as written; an opaque part ("mailto:x") lands here too
  std::optional<std::string> query;     // after '?', without it
  std::optional<std::string> fragment;  // after '#', without it
};

// Parses text. On failure the Error holds only the reason ("invalid URL escape \"%zz\"");
// parseError() forms the full message. Refused: control characters anywhere; a '%' without two
// hex digits after it outside the query; a host character other than unreserved, sub-delims,
// escapes and non-ASCII bytes (IPv6 literals in brackets); a port that is not digits; ':' in
// the first segment of a path without a scheme; a text that begins with ':'. The empty text
// and a text without a scheme ("example.com/page") parse.
Result<Url> parseUrl(std::string_view text);

// "parse <text up to its first '#', password masked>: <reason>".
Error parseError(std::string_view text, const Error& reason);

// Resolves ref against base as a browser does (RFC 3986, section 5.2): a relative reference
// keeps base's scheme and authority, user information included; an absolute one keeps none.
Url resolveReference(const Url& base, const Url& ref);

// The URL as text, everything as written ("http://user:pw@h:80/p?q#f").
std::string toString(const Url& url);
// The length of toString(url), without building it.
size_t textSize(const Url& url);

// The Referer for a hop away from url: the URL without user information, without fragment and
// without the zone of an IPv6 literal.
std::string refererFor(const Url& url);

// The user name and password of a URL's user information, escapes decoded. The user
// information ends at its last '@' and splits at its first ':'; without a ':' the password
// is empty ("a@b@h" is user "a@b").
struct Credentials {
  std::string user;
  std::string password;
};

// What one request needs, in the parts that go to libcurl apart. origin is what libcurl
// connects to: the scheme, the host in ASCII (escapes decoded, punycode for a non-ASCII name)
// and the port as written. pathAndQuery is what the request line asks for: the path
// percent-encoded where a byte may not stand raw (a space becomes %20, valid escapes stay; an
// empty path is sent as "/"), then the query as written but for spaces (sent as %20); no
// fragment. Neither holds user information: libcurl would read an '@' or ':' its own way, so
// the credentials go separately, for authorizationHeader. hostHeader is the Host value: the
// host without the zone of an IPv6 literal ("[fe80::1%25eth0]" is sent as "[fe80::1]"), plus
// ":" and the port only when the URL names a non-empty one (":80" included).
struct RequestTarget {
  std::string origin;        // "http://h:8080"
  std::string pathAndQuery;  // "/a%20b?x=1"
  std::string hostHeader;
  std::optional<Credentials> credentials;  // set when the URL has user information
};

// Fails with the reason only: "unsupported protocol scheme \"ftp\"" for anything but http
// and https (an empty scheme included), "no Host in request URL", "invalid host name
// \"<host>\"" (followed by libidn2's message when the IDN conversion fails), or "host name
// longer than 255 bytes" (in ASCII: no longer name can be looked up).
Result<RequestTarget> requestTarget(const Url& url);

// The header line "Authorization: Basic <Base64 of user:password>".
std::string authorizationHeader(const Credentials& credentials);

// The text with the password of a URL's user information replaced by kPasswordMask; the user
// name and everything else stay. Works on any text, parsed or not, in time linear in its
// length; text without a password comes back unchanged. User information is looked for at
// the start of the text (which is a list line or a Location value: "u:pw@h/", "//u:pw@h/",
// "http:/u:pw@h/") and after each "//" that does not continue a path (after ':' or a byte no
// URL holds, as in "http://" or " //", but not "h/a//b"). An authority is taken to end at the next '/' only, so a password holding '?',
// '#' or a space is still masked whole; the user information ends at the authority's last
// '@', or, when what comes before that '/' cannot be a host and port, at the last '@' before
// the next white space (a raw '/' or "://" in the password). At worst a little more is
// masked. An empty password ("user:@h") is left as written; an '@' in a path or query is not
// user information ("http://h/a:b@c").
inline constexpr std::string_view kPasswordMask = "xxxxx";
std::string maskPassword(std::string_view text);
