#include "lists/url.h"

#include <curl/curl.h>

#include <string>

#include <gtest/gtest.h>

namespace {

Url parsed(std::string_view text) {
  auto url = parseUrl(text);
  EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error().text);
  return url.ok() ? *url : Url{};
}

std::string opt(const std::optional<std::string>& s) { return s ? "<" + *s + ">" : "(none)"; }
std::string opt(const char* s) { return s ? std::string("<").append(s).append(">") : "(none)"; }

// ---------------------------------------------------------------- lines that do not parse

struct BadLine {
  const char* line;
  const char* message;
};

const BadLine kBadLines[] = {
    {"http://example.com/%zz", "parse http://example.com/%zz: invalid URL escape \"%zz\""},
    {"http://example.com/a%2", "parse http://example.com/a%2: invalid URL escape \"%2\""},
    {"http://example.com/%\xc3\xbc", "parse http://example.com/%\xc3\xbc: invalid URL escape \"%\xc3\xbc\""},
    {"http://example.com/%a\xc3\xbc", "parse http://example.com/%a\xc3\xbc: invalid URL escape \"%a\\xc3\""},
    {"http://exa%zzmple.com/", "parse http://exa%zzmple.com/: invalid URL escape \"%zz\""},
    {"http://us%zz:pw@h/", "parse http://us%zz:xxxxx@h/: invalid URL escape \"%zz\""},
    // The message stops at '#', the reason still names the fragment's escape.
    {"http://user:secret@h/#%zz", "parse http://user:xxxxx@h/: invalid URL escape \"%zz\""},
    {"http://example.com/a\tb", "parse http://example.com/a\tb: invalid control character in URL"},
    {"http://example.com/\x7f", "parse http://example.com/\x7f: invalid control character in URL"},
    {"http://example.com/?q=\n", "parse http://example.com/?q=\n: invalid control character in URL"},
    // Not trimmed: a leading space means no scheme, and "http:" is then a path segment.
    {" http://example.com/", "parse  http://example.com/: first path segment in URL cannot contain colon"},
    {"a b:c/d", "parse a b:c/d: first path segment in URL cannot contain colon"},
    {"1http://h/", "parse 1http://h/: first path segment in URL cannot contain colon"},
    {"://example.com/", "parse ://example.com/: missing protocol scheme"},
    {":", "parse :: missing protocol scheme"},
    {"http://example.com /x", "parse http://example.com /x: invalid character \" \" in host name"},
    {"http://example.com ", "parse http://example.com : invalid character \" \" in host name"},
    {"http://u:pw@a\"b/", "parse http://u:xxxxx@a\"b/: invalid character \"\\\"\" in host name"},
    {"http://a\\b/", "parse http://a\\b/: invalid character \"\\\\\" in host name"},
    {"http://example.com:8x/", "parse http://example.com:8x/: invalid port \":8x\" after host"},
    {"http://example.com:80:81/", "parse http://example.com:80:81/: invalid port \":80:81\" after host"},
    {"http://[::1/", "parse http://[::1/: missing ']' in host"},
    {"http://[::1]x/", "parse http://[::1]x/: invalid port \"x\" after host"},
    {"http://[::g]/", "parse http://[::g]/: invalid character \"g\" in host name"},
    // A password holding a raw '/', '?' or '#' cuts the authority short; the reason must not
    // show the start of the password as a port.
    {"http://user:pa/ss@h/", "parse http://user:xxxxx@h/: invalid port after host, or a password holding a raw '/', '?' or '#'"},
    {"http://user:pa?ss@h/", "parse http://user:xxxxx@h/: invalid port after host, or a password holding a raw '/', '?' or '#'"},
    {"http://user:pa#ss@h/", "parse http://user:xxxxx@h/: invalid port after host, or a password holding a raw '/', '?' or '#'"},
};

TEST(ParseUrl, RejectsLinesWithTheReasonInTheMessage) {
  for (const auto& c : kBadLines) {
    auto url = parseUrl(c.line);
    ASSERT_FALSE(url.ok()) << c.line;
    EXPECT_EQ(parseError(c.line, url.error()).text, c.message);
  }
}

TEST(ParseUrl, RejectsEveryCharacterNotAllowedInAHostName) {
  for (char c : std::string_view(" {|}<>\"\\^`[]/")) {
    if (c == '/') continue;  // ends the authority
    std::string line = std::string("http://a") + c + "b.example/";
    auto url = parseUrl(line);
    ASSERT_FALSE(url.ok()) << line;
    EXPECT_NE(url.error().text.find("in host name"), std::string::npos) << url.error().text;
  }
}

// ---------------------------------------------------------------- lines that parse

struct GoodLine {
  const char* line;
  const char* scheme;
  bool hasAuthority;
  const char* userinfo;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
};

const GoodLine kGoodLines[] = {
    {"HTTP://User:Pw@Example.COM:8080/a%20b/c?x=1&y=%zz#Frag", "http", true, "User:Pw", "Example.COM", "8080",
     "/a%20b/c", "x=1&y=%zz", "Frag"},
    {"", "", false, nullptr, "", nullptr, "", nullptr, nullptr},
    {"example.com/page", "", false, nullptr, "", nullptr, "example.com/page", nullptr, nullptr},
    {"http://example.com/page ", "http", true, nullptr, "example.com", nullptr, "/page ", nullptr, nullptr},
    {"http://h?q a", "http", true, nullptr, "h", nullptr, "", "q a", nullptr},
    {"http://h:/", "http", true, nullptr, "h", "", "/", nullptr, nullptr},
    {"http://[::1]:8080/x", "http", true, nullptr, "[::1]", "8080", "/x", nullptr, nullptr},
    {"http://[fe80::1%25eth0]/", "http", true, nullptr, "[fe80::1%25eth0]", nullptr, "/", nullptr, nullptr},
    {"http://a@b:c@h/", "http", true, "a@b:c", "h", nullptr, "/", nullptr, nullptr},
    {"http://user:@h", "http", true, "user:", "h", nullptr, "", nullptr, nullptr},
    {"http://b\xc3\xbc" "cher.localhost/\xc3\xbc", "http", true, nullptr, "b\xc3\xbc" "cher.localhost", nullptr,
     "/\xc3\xbc", nullptr, nullptr},
    {"http://h/a?b?c#d#e", "http", true, nullptr, "h", nullptr, "/a", "b?c", "d#e"},
    {"http://h/a#", "http", true, nullptr, "h", nullptr, "/a", nullptr, ""},
    {"http:///x", "http", true, nullptr, "", nullptr, "/x", nullptr, nullptr},
    {"mailto:user@example.com", "mailto", false, nullptr, "", nullptr, "user@example.com", nullptr, nullptr},
    {"a+b.c-d:x", "a+b.c-d", false, nullptr, "", nullptr, "x", nullptr, nullptr},
    {"//host:1/p", "", true, nullptr, "host", "1", "/p", nullptr, nullptr},
    {"../g;x?y#s", "", false, nullptr, "", nullptr, "../g;x", "y", "s"},
    {"g/h:i", "", false, nullptr, "", nullptr, "g/h:i", nullptr, nullptr},
};

TEST(ParseUrl, SplitsLinesIntoTheirParts) {
  for (const auto& c : kGoodLines) {
    SCOPED_TRACE(c.line);
    Url url = parsed(c.line);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.hasAuthority, c.hasAuthority);
    EXPECT_EQ(opt(url.userinfo), opt(c.userinfo));
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(opt(url.port), opt(c.port));
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(opt(url.query), opt(c.query));
    EXPECT_EQ(opt(url.fragment), opt(c.fragment));
  }
}

TEST(TextSize, IsTheLengthOfTheUrlWrittenOut) {
  for (const auto& c : kGoodLines) EXPECT_EQ(textSize(parsed(c.line)), toString(parsed(c.line)).size()) << c.line;
}

TEST(ParseUrl, WritesBackAsReadButForTheScheme) {
  for (const char* line : {"http://u:p@h:80/a%20b?q=%zz#f", "//h", "../x?", "http://[::1]:/#", "mailto:a@b"}) {
    EXPECT_EQ(toString(parsed(line)), line);
  }
  EXPECT_EQ(toString(parsed("HtTp://H/")), "http://H/");
}

TEST(RefererFor, DropsUserinfoFragmentAndZone) {
  EXPECT_EQ(refererFor(parsed("http://u:p@h:8080/a?q#f")), "http://h:8080/a?q");
  EXPECT_EQ(refererFor(parsed("https://h")), "https://h");
  EXPECT_EQ(refererFor(parsed("http://[fe80::1%25eth0]:81/a")), "http://[fe80::1]:81/a");
}

// ---------------------------------------------------------------- request targets

struct TargetCase {
  const char* line;
  const char* origin;
  const char* pathAndQuery;
  const char* hostHeader;
};

const TargetCase kTargets[] = {
    {"http://example.com/a b/c d?x=1 2&y=3", "http://example.com", "/a%20b/c%20d?x=1%202&y=3", "example.com"},
    {"http://example.com/page ", "http://example.com", "/page%20", "example.com"},
    {"http://example.com/\xc3\xbc?\xc3\xbc=\"{}\"", "http://example.com", "/%C3%BC?\xc3\xbc=\"{}\"", "example.com"},
    {"http://h/\"<>\\^`{|}", "http://h", "/%22%3C%3E%5C%5E%60%7B%7C%7D", "h"},
    {"http://h/a%2fb%C3%BC;p=1/~x", "http://h", "/a%2fb%C3%BC;p=1/~x", "h"},
    {"http://b\xc3\xbc" "cher.localhost:8080/", "http://xn--bcher-kva.localhost:8080", "/", "xn--bcher-kva.localhost:8080"},
    {"http://B\xc3\x9c" "CHER.localhost/", "http://xn--bcher-kva.localhost", "/", "xn--bcher-kva.localhost"},
    {"http://b%C3%BCcher.localhost/", "http://xn--bcher-kva.localhost", "/", "xn--bcher-kva.localhost"},
    {"http://stra\xc3\x9f" "e.localhost/", "http://xn--strae-oqa.localhost", "/", "xn--strae-oqa.localhost"},
    {"http://%41.example/", "http://A.example", "/", "A.example"},
    {"HTTPS://Example.COM/X", "https://Example.COM", "/X", "Example.COM"},
    {"http://example.com:80/", "http://example.com:80", "/", "example.com:80"},
    {"https://example.com:443", "https://example.com:443", "/", "example.com:443"},
    {"http://example.com:/x", "http://example.com", "/x", "example.com"},
    {"http://[::1]:8080/x", "http://[::1]:8080", "/x", "[::1]:8080"},
    {"http://[::1]/", "http://[::1]", "/", "[::1]"},
    {"http://[fe80::1%25eth0]:8080/x", "http://[fe80::1%25eth0]:8080", "/x", "[fe80::1]:8080"},
    {"https://[::1%25lo]/", "https://[::1%25lo]", "/", "[::1]"},
    {"http://user:pa%3Ass@h/p#frag", "http://h", "/p", "h"},
    {"http://user@h", "http://h", "/", "h"},
    {"http://h?x", "http://h", "/?x", "h"},
    {"http://h/./a/../b", "http://h", "/./a/../b", "h"},
};

TEST(RequestTarget, BuildsWhatLibcurlAccepts) {
  for (const auto& c : kTargets) {
    SCOPED_TRACE(c.line);
    auto target = requestTarget(parsed(c.line));
    ASSERT_TRUE(target.ok()) << target.error().text;
    EXPECT_EQ(target->origin, c.origin);
    EXPECT_EQ(target->pathAndQuery, c.pathAndQuery);
    EXPECT_EQ(target->hostHeader, c.hostHeader);

    CURLU* h = curl_url();
    EXPECT_EQ(curl_url_set(h, CURLUPART_URL, (target->origin + target->pathAndQuery).c_str(), CURLU_PATH_AS_IS), CURLUE_OK);
    curl_url_cleanup(h);
  }
}

// User information never goes to libcurl: it comes back decoded, split at its first ':'
// after the last '@' has ended it.
struct CredentialCase {
  const char* line;
  const char* user;
  const char* password;
};

const CredentialCase kCredentials[] = {
    {"http://user:p@ss-word@example.com/a", "user", "p@ss-word"},
    {"http://a@b@example.com/b", "a@b", ""},
    {"http://user:pa%3Ass@h/", "user", "pa:ss"},
    {"http://user:a:b:c@h/", "user", "a:b:c"},
    {"http://us%40er:p%40ss@h/", "us@er", "p@ss"},
    {"http://user:%2540@h/", "user", "%40"},
    {"http://user:%23%3F%2F@h/", "user", "#?/"},
    {"http://user:p:%40%23%3F%2F@h/", "user", "p:@#?/"},
    {"http://us%3Aer:pw@h/", "us:er", "pw"},
    {"http://us er:p\xc3\xbc@h/", "us er", "p\xc3\xbc"},
    {"http://user@h/", "user", ""},
    {"http://user:@h/", "user", ""},
    {"http://:secret@h/", "", "secret"},
    {"http://@h/", "", ""},
};

TEST(RequestTarget, DecodesCredentialsAndKeepsThemOutOfTheUrl) {
  for (const auto& c : kCredentials) {
    SCOPED_TRACE(c.line);
    auto target = requestTarget(parsed(c.line));
    ASSERT_TRUE(target.ok()) << target.error().text;
    ASSERT_TRUE(target->credentials);
    EXPECT_EQ(target->credentials->user, c.user);
    EXPECT_EQ(target->credentials->password, c.password);
    EXPECT_EQ(target->origin.find('@'), std::string::npos) << target->origin;
    EXPECT_EQ(target->pathAndQuery.find('@'), std::string::npos) << target->pathAndQuery;
  }
  EXPECT_FALSE(requestTarget(parsed("http://h/a@b")).value().credentials);
}

TEST(AuthorizationHeader, IsBasicOfUserColonPassword) {
  EXPECT_EQ(authorizationHeader({"user", "pw"}), "Authorization: Basic dXNlcjpwdw==");
  EXPECT_EQ(authorizationHeader({"user", "p@ss-word"}), "Authorization: Basic dXNlcjpwQHNzLXdvcmQ=");
  EXPECT_EQ(authorizationHeader({"a@b", ""}), "Authorization: Basic YUBiOg==");
  EXPECT_EQ(authorizationHeader({"", ""}), "Authorization: Basic Og==");
}

TEST(RequestTarget, RefusesWhatCannotBeRequested) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://example.com/file", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"mailto:user@example.com", "unsupported protocol scheme \"mailto\""},
      {"example.com/page", "unsupported protocol scheme \"\""},
      {"http:///x", "no Host in request URL"},
      {"http://:80/", "no Host in request URL"},
      {"http:x", "no Host in request URL"},
      {"http://a%20b/", "invalid host name \"a%20b\""},
  };
  for (const auto& [line, reason] : cases) {
    auto target = requestTarget(parsed(line));
    ASSERT_FALSE(target.ok()) << line;
    EXPECT_EQ(target.error().text, reason);
  }
  // The name as it is looked up, escapes decoded.
  std::string escaped255;
  for (int i = 0; i < 255; ++i) escaped255 += "%61";
  EXPECT_TRUE(requestTarget(parsed("http://" + escaped255 + "/")).ok());
  auto longName = requestTarget(parsed("http://" + std::string(256, 'a') + ".localhost/"));
  ASSERT_FALSE(longName.ok());
  EXPECT_EQ(longName.error().text, "host name longer than 255 bytes");
  auto bad = requestTarget(parsed("http://a\xff.localhost/"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text.starts_with("invalid host name \"a\\xff.localhost\": ")) << bad.error().text;
}

// ---------------------------------------------------------------- resolving references

struct Resolution {
  const char* base;
  const char* ref;
  const char* result;
};

const Resolution kResolutions[] = {
    // RFC 3986, section 5.4.1
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", "http://g"},
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
    {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
    {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
    {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
    {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
    {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "..", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../..", "http://a/"},
    {"http://a/b/c/d;p?q", "../../", "http://a/"},
    {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
    // RFC 3986, section 5.4.2 (strict for "http:g")
    {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
    {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
    {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
    {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
    {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
    {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
    {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
    {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
    {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
    {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
    {"http://a/b/c/d;p?q", "http:g", "http:g"},
    // User information: kept by a relative reference, replaced with the authority.
    {"http://u:p@h:81/a/b?q#old", "c", "http://u:p@h:81/a/c"},
    {"http://u:p@h:81/a/b?q#old", "", "http://u:p@h:81/a/b?q"},
    {"http://u:p@h:81/a/b?q#old", "#f", "http://u:p@h:81/a/b?q#f"},
    {"http://u:p@h:81/a/b?q#old", "/x?y", "http://u:p@h:81/x?y"},
    {"http://u:p@h:81/a/b?q#old", "//other/x", "http://other/x"},
    {"http://u:p@h:81/a/b?q#old", "//v:w@other/x", "http://v:w@other/x"},
    {"http://u:p@h:81/a/b?q#old", "https://h:81/x", "https://h:81/x"},
    {"https://u:p@h/a", "http://k/./b/../c", "http://k/c"},
    // A base without a path.
    {"http://h", "x", "http://h/x"},
    {"http://h?q", "?r", "http://h?r"},
};

TEST(ResolveReference, FollowsTheReferenceAsABrowserDoes) {
  for (const auto& c : kResolutions) {
    EXPECT_EQ(toString(resolveReference(parsed(c.base), parsed(c.ref))), c.result) << c.base << " + " << c.ref;
  }
}

// Found by fuzz/url_fuzz: dot removal can leave a path starting with "//" in a URL without an
// authority ("http:.///h/x"). Printed, it would read as a host; requested, it has none and must fail.
TEST(ResolveReference, DotsBeforeADoubleSlashNeverMakeAHost) {
  for (const char* ref : {"http:.///evil.example/x", "http:/..//evil.example/x", "https:/.//evil.example/"}) {
    Url t = resolveReference(parsed("http://h/a"), parsed(ref));
    EXPECT_FALSE(t.hasAuthority) << ref;
    EXPECT_TRUE(t.path.starts_with("//")) << ref << " gave " << t.path;
    Result<RequestTarget> target = requestTarget(t);
    ASSERT_FALSE(target.ok()) << ref << " went to " << target->origin;
    EXPECT_EQ(target.error().text, "no Host in request URL") << ref;
  }
}

// ---------------------------------------------------------------- the password mask

const std::pair<const char*, const char*> kMasks[] = {
    {"http://user:secret@h/", "http://user:xxxxx@h/"},
    {"http://user:secret@h", "http://user:xxxxx@h"},
    {"https://:secret@h:8080?q", "https://:xxxxx@h:8080?q"},
    {"http://u:p@ss:w@h/x", "http://u:xxxxx@h/x"},
    {"http://u:p:q@h#f", "http://u:xxxxx@h#f"},
    {"http://user@h/", "http://user@h/"},
    {"http://user:@h/", "http://user:@h/"},
    {"http://h:8080/a@b:c", "http://h:8080/a@b:c"},
    {"http://h/?u=a:b@c", "http://h/?u=a:b@c"},
    {"no URL here, a@b", "no URL here, a@b"},
    {"", ""},
    {"Getting  http://u:pw@h/ x", "Getting  http://u:xxxxx@h/ x"},
    {"parse http://u:pw@h:8x: invalid port \":8x\" after host", "parse http://u:xxxxx@h:8x: invalid port \":8x\" after host"},
    {"failed to parse Location header \"ftp://a:b@h%zz\": invalid URL escape \"%zz\"",
     "failed to parse Location header \"ftp://a:xxxxx@h%zz\": invalid URL escape \"%zz\""},
    {"GET http://a:1@h/x: to https://b:2@k/ and http://c@d/", "GET http://a:xxxxx@h/x: to https://b:xxxxx@k/ and http://c@d/"},
    {"://:p@h", "://:xxxxx@h"},
    // Characters that end an authority when parsing must not end the mask early.
    {"http://u:p ss@h/", "http://u:xxxxx@h/"},
    {"http://u:p#w@h/", "http://u:xxxxx@h/"},
    {"http://u:p?w@h/x", "http://u:xxxxx@h/x"},
    // The last '@' before the host ends the password, whatever it holds.
    {"http://user:p@ss-word@example.com/a", "http://user:xxxxx@example.com/a"},
    {"http://a@b@example.com/b", "http://a@b@example.com/b"},
    {"http://user:p:%40#?x@h/", "http://user:xxxxx@h/"},
    {"http://user:%23%3F%2F%40@h/", "http://user:xxxxx@h/"},
    // A raw '/' in a password: what would be the port cannot be one, so the mask runs on.
    {"http://user:pa/ss@h/x", "http://user:xxxxx@h/x"},
    {"http://user:p/a/s@s@h/x?y", "http://user:xxxxx@h/x?y"},
    {"GET http://u:a/b@h/ and https://v:c/d@k", "GET http://u:xxxxx@h/ and https://v:xxxxx@k"},
    {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
    {"http://h:8080/a/b@c", "http://h:8080/a/b@c"},
    // Forms without "://": user information at the start of a line, or after any "//" that
    // begins an authority.
    {"//alice:s3cret@h/a", "//alice:xxxxx@h/a"},
    {"alice:s3cret@h/b", "alice:xxxxx@h/b"},
    {"http:/alice:s3cret@h/c", "http:/alice:xxxxx@h/c"},
    {"http:///alice:s3cret@h/c", "http:///alice:xxxxx@h/c"},
    {"/alice:s3cret@h/c", "/alice:xxxxx@h/c"},
    {"alice:pa/ss@h/b", "alice:xxxxx@h/b"},
    {"//u:pw@bad host/", "//u:xxxxx@bad host/"},
    {"header \"//u:pw@h\": x", "header \"//u:xxxxx@h\": x"},
    // "://" inside the password does not begin another URL.
    {"http://alice:a://s3cret@h/d", "http://alice:xxxxx@h/d"},
    {"http://alice:1://s3cret@h/d", "http://alice:xxxxx@h/d"},
    {"http://u:p ss/w@h/", "http://u:xxxxx@h/"},
    {"a:b http://u:secret@h/", "a:b http://u:xxxxx@h/"},
    // An '@' after the authority, in a path or query, is not user information.
    {"example.com/a:b@c", "example.com/a:b@c"},
    {"example.com:8080/a:b@c", "example.com:8080/a:b@c"},
    {"http://h/a//b:c@d", "http://h/a//b:c@d"},
    {"http://h/?to=//b:c@d", "http://h/?to=//b:c@d"},
};

TEST(MaskPassword, HidesOnlyThePassword) {
  for (const auto& [text, masked] : kMasks) EXPECT_EQ(maskPassword(text), masked) << text;
}

// Found by fuzz/url_fuzz: the authority scan of one "://" runs on to the next '/', which can be
// inside a later URL, and the scan resumes past that URL's own "://".
TEST(MaskPassword, HidesAPasswordAfterAnAuthorityLeftOpen) {
  const std::pair<const char*, const char*> cases[] = {
      {"x://y http://u:secret@h/", "x://y http://u:xxxxx@h/"},
      {"a://b:// http://u:secret@h", "a://b:// http://u:xxxxx@h"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(maskPassword(text), masked) << text;
}

}  // namespace
