// The URL parser's behaviour where the launcher relies on it: the hosts that the navigation
// policy and the download rule compare, origins, login links, relative download addresses,
// error texts and form-urlencoded decoding.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/url/url.h"

namespace platform {
namespace {

// A readable, stable test name: the case's index and the letters and digits of its input.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name = "c" + std::to_string(info.index) + "_";
  for (char c : std::string_view(info.param.input)) {
    if (name.size() >= 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  }
  return name;
}

Url parse_or_fail(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << url_error_text(url.error());
  return url ? *url : Url();
}

// --- Hosts ---------------------------------------------------------------------------------

struct HostCase {
  const char* input;
  std::optional<std::string> host;
  std::optional<HostKind> kind;
  std::optional<std::uint16_t> port;
  const char* origin;  // ASCII serialisation of the origin
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.input; }

class UrlHostTable : public testing::TestWithParam<HostCase> {};

TEST_P(UrlHostTable, SerialisesTheHostAsTheRulesCompareIt) {
  const HostCase& c = GetParam();
  Url url = parse_or_fail(c.input);
  EXPECT_EQ(url_host(url), c.host);
  EXPECT_EQ(url.host_kind(), c.kind);
  EXPECT_EQ(url.port(), c.port);
  EXPECT_EQ(url_origin(url).ascii(), c.origin);
}

INSTANTIATE_TEST_SUITE_P(
    Url, UrlHostTable,
    testing::Values(
        HostCase{"HTTPS://LAUNCHER.QUORVANTA.PL/", "launcher.quorvanta.pl", HostKind::Domain, {},
                 "https://launcher.quorvanta.pl"},
        HostCase{"https://quorvanta.pl./", "quorvanta.pl.", HostKind::Domain, {},
                 "https://quorvanta.pl."},
        HostCase{"https://quorvanta.pl.evil.example/", "quorvanta.pl.evil.example",
                 HostKind::Domain, {}, "https://quorvanta.pl.evil.example"},
        HostCase{"https://xquorvanta.pl/", "xquorvanta.pl", HostKind::Domain, {},
                 "https://xquorvanta.pl"},
        HostCase{"https://b\xC3\xBC" "cher.quorvanta.pl/", "xn--bcher-kva.quorvanta.pl",
                 HostKind::Domain, {}, "https://xn--bcher-kva.quorvanta.pl"},
        HostCase{"https://%71uorvanta.pl/", "quorvanta.pl", HostKind::Domain, {},
                 "https://quorvanta.pl"},
        HostCase{"http://127.1/", "127.0.0.1", HostKind::Ipv4, {}, "http://127.0.0.1"},
        HostCase{"http://0x7f.0.0.1/", "127.0.0.1", HostKind::Ipv4, {}, "http://127.0.0.1"},
        HostCase{"http://0177.0.0.1/", "127.0.0.1", HostKind::Ipv4, {}, "http://127.0.0.1"},
        HostCase{"http://2130706433/", "127.0.0.1", HostKind::Ipv4, {}, "http://127.0.0.1"},
        HostCase{"http://127.0.0.1.:8080/", "127.0.0.1", HostKind::Ipv4, 8080,
                 "http://127.0.0.1:8080"},
        HostCase{"http://[::1]/", "[::1]", HostKind::Ipv6, {}, "http://[::1]"},
        HostCase{"http://[0:0:0:0:0:0:0:1]:8080/", "[::1]", HostKind::Ipv6, 8080,
                 "http://[::1]:8080"},
        HostCase{"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", HostKind::Ipv6, {},
                 "http://[::ffff:7f00:1]"},
        HostCase{"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", HostKind::Ipv6, {},
                 "http://[2001:db8::1:0:0:1]"},
        HostCase{"http://u:p@localhost:8080/", "localhost", HostKind::Domain, 8080,
                 "http://localhost:8080"},
        HostCase{"http://LOCALHOST:1234/", "localhost", HostKind::Domain, 1234,
                 "http://localhost:1234"},
        HostCase{"https://a.pl:443/", "a.pl", HostKind::Domain, {}, "https://a.pl"},
        HostCase{"http://a.pl:0080/", "a.pl", HostKind::Domain, {}, "http://a.pl"},
        HostCase{"https://a.pl:80/", "a.pl", HostKind::Domain, 80, "https://a.pl:80"},
        HostCase{"wss://a.pl:443/", "a.pl", HostKind::Domain, {}, "wss://a.pl"},
        HostCase{"ftp://a.pl:21/", "a.pl", HostKind::Domain, {}, "ftp://a.pl"},
        HostCase{"file:///C:/x", "", HostKind::Empty, {}, "null"},
        HostCase{"file://localhost/x", "", HostKind::Empty, {}, "null"},
        HostCase{"data:text/plain,x", {}, {}, {}, "null"},
        HostCase{"mailto:a@quorvanta.pl", {}, {}, {}, "null"},
        HostCase{"app://localhost/index.html", "localhost", HostKind::Opaque, {}, "null"}),
    case_name<HostCase>);

// --- Links of the launcher's own scheme ----------------------------------------------------

struct LinkCase {
  const char* input;
  const char* scheme;
  std::optional<std::string> host;
  std::optional<std::string> query;
  std::optional<std::string_view> fragment;
  const char* path;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.input; }

class UrlLinkTable : public testing::TestWithParam<LinkCase> {};

TEST_P(UrlLinkTable, KeepsTheHostAsWritten) {
  const LinkCase& c = GetParam();
  Url url = parse_or_fail(c.input);
  EXPECT_EQ(url.scheme(), c.scheme);
  EXPECT_EQ(url_host(url), c.host);
  EXPECT_EQ(url_query(url), c.query);
  EXPECT_EQ(url.fragment(), c.fragment);
  EXPECT_EQ(url.path(), c.path);
  EXPECT_FALSE(url.is_special());
  EXPECT_EQ(url.has_opaque_path(), !c.host.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Url, UrlLinkTable,
    testing::Values(
        LinkCase{"quorvanta-launcher://zaloguj?kod=abc#f", "quorvanta-launcher", "zaloguj",
                 "kod=abc", "f", ""},
        LinkCase{"QUORVANTA-LAUNCHER://Zaloguj", "quorvanta-launcher", "Zaloguj", {}, {}, ""},
        LinkCase{"quorvanta-launcher:zaloguj", "quorvanta-launcher", {}, {}, {}, "zaloguj"},
        LinkCase{"quorvanta-launcher:zaloguj?kod=abc", "quorvanta-launcher", {}, "kod=abc", {},
                 "zaloguj"},
        LinkCase{"quorvanta-launcher://zaloguj:77/x?kod=1", "quorvanta-launcher", "zaloguj",
                 "kod=1", {}, "/x"},
        LinkCase{"quorvanta-launcher://zaloguj?", "quorvanta-launcher", "zaloguj", "", {}, ""},
        LinkCase{"quorvanta-launcher://zaloguj/?a=1&kod=%41 b#kod=x", "quorvanta-launcher",
                 "zaloguj", "a=1&kod=%41%20b", "kod=x", "/"},
        LinkCase{" quorvanta-launcher://zalo\tguj?kod=1\n", "quorvanta-launcher", "zaloguj",
                 "kod=1", {}, ""}),
    case_name<LinkCase>);

TEST(UrlLink, PortOfASchemeWithoutDefault) {
  Url url = parse_or_fail("quorvanta-launcher://zaloguj:77");
  EXPECT_EQ(url.port(), 77);
  EXPECT_EQ(url.port_or_default(), 77);
  EXPECT_EQ(parse_or_fail("quorvanta-launcher://zaloguj").port_or_default(), std::nullopt);
  EXPECT_EQ(parse_or_fail("https://a.pl/").port_or_default(), 443);
}

// --- Relative references against the manifest address --------------------------------------

struct JoinCase {
  const char* base;
  const char* input;
  const char* href;  // nullptr: failure
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.input; }

class UrlJoinTable : public testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoinTable, ResolvesAgainstTheBase) {
  const JoinCase& c = GetParam();
  Url base = parse_or_fail(c.base);
  auto url = join_url(base, c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
  EXPECT_EQ(url->href(), c.href);
}

constexpr const char* kManifest = "https://launcher.quorvanta.pl/pobierz/aktualizacja.json";

INSTANTIATE_TEST_SUITE_P(
    Url, UrlJoinTable,
    testing::Values(
        JoinCase{kManifest, "plik.exe", "https://launcher.quorvanta.pl/pobierz/plik.exe"},
        JoinCase{kManifest, "/plik.exe", "https://launcher.quorvanta.pl/plik.exe"},
        JoinCase{kManifest, "//inny.example/plik.exe", "https://inny.example/plik.exe"},
        JoinCase{kManifest, "", kManifest},
        JoinCase{kManifest, "../../../x", "https://launcher.quorvanta.pl/x"},
        JoinCase{kManifest, "?v=2", "https://launcher.quorvanta.pl/pobierz/aktualizacja.json?v=2"},
        JoinCase{kManifest, "http://localhost:8000/p", "http://localhost:8000/p"},
        JoinCase{kManifest, "ftp://a.pl/p", "ftp://a.pl/p"},
        JoinCase{kManifest, "https://a b/", nullptr},
        JoinCase{"http://u:p@localhost:8000/a/b?q#f", "c", "http://u:p@localhost:8000/a/c"},
        JoinCase{"http://localhost:8000/a/b?q#f", "#g", "http://localhost:8000/a/b?q#g"},
        JoinCase{"data:text/plain,x", "y", nullptr},
        JoinCase{"data:text/plain,x", "#f", "data:text/plain,x#f"}),
    case_name<JoinCase>);

TEST(UrlJoin, DefaultUrlIsNoBase) {
  EXPECT_FALSE(join_url(Url(), "plik.exe").has_value());
  auto url = join_url(Url(), "https://a.pl/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://a.pl/x");
}

// --- Failures and their texts ----------------------------------------------------------------

struct ErrorCase {
  const char* input;
  UrlError error;
  const char* text;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input; }

class UrlErrorTable : public testing::TestWithParam<ErrorCase> {};

TEST_P(UrlErrorTable, FailsWithADisplayText) {
  const ErrorCase& c = GetParam();
  auto url = parse_url(c.input);
  ASSERT_FALSE(url.has_value()) << url->href();
  EXPECT_EQ(url.error(), c.error);
  EXPECT_EQ(url_error_text(url.error()), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Url, UrlErrorTable,
    testing::Values(
        ErrorCase{"plik.exe", UrlError::MissingSchemeNonRelativeUrl, "relative URL without a base"},
        ErrorCase{"", UrlError::MissingSchemeNonRelativeUrl, "relative URL without a base"},
        ErrorCase{"1http://a.pl/", UrlError::MissingSchemeNonRelativeUrl,
                  "relative URL without a base"},
        ErrorCase{"http://", UrlError::HostMissing, "empty host"},
        ErrorCase{"https://?q", UrlError::HostMissing, "empty host"},
        ErrorCase{"https://:443/", UrlError::HostMissing, "empty host"},
        ErrorCase{"http://u:p@/x", UrlError::InvalidCredentialsWithoutHost,
                  "user name or password without a host"},
        ErrorCase{"http://a.pl:8o/", UrlError::InvalidPort, "invalid port number"},
        ErrorCase{"http://a.pl:65536/", UrlError::PortOutOfRange, "port number out of range"},
        ErrorCase{"http://a b.pl/", UrlError::DomainInvalidCodePoint, "invalid domain character"},
        ErrorCase{"http://a%25b.pl/", UrlError::DomainInvalidCodePoint,
                  "invalid domain character"},
        ErrorCase{"http://\xEF\xBF\xBD.pl/", UrlError::DomainToAscii,
                  "invalid international domain name"},
        ErrorCase{"http://%ff.pl/", UrlError::DomainToAscii, "invalid international domain name"},
        ErrorCase{"quorvanta-launcher://zal oguj", UrlError::HostInvalidCodePoint,
                  "invalid host character"},
        ErrorCase{"http://1.2.3.4.5/", UrlError::Ipv4TooManyParts, "invalid IPv4 address"},
        ErrorCase{"http://a.1/", UrlError::Ipv4NonNumericPart, "invalid IPv4 address"},
        ErrorCase{"http://256.0.0.1/", UrlError::Ipv4OutOfRange, "invalid IPv4 address"},
        ErrorCase{"http://4294967296/", UrlError::Ipv4OutOfRange, "invalid IPv4 address"},
        ErrorCase{"http://[::1/", UrlError::Ipv6Invalid, "invalid IPv6 address"},
        ErrorCase{"http://[1:2:3:4:5:6:7:8:9]/", UrlError::Ipv6Invalid, "invalid IPv6 address"},
        ErrorCase{"http://[::1.2.3.256]/", UrlError::Ipv6Invalid, "invalid IPv6 address"}),
    case_name<ErrorCase>);

// --- Origins -------------------------------------------------------------------------------

TEST(UrlOrigin, TuplesCompareBySchemeHostAndPort) {
  struct Pair {
    const char* a;
    const char* b;
    bool equal;
  };
  const Pair pairs[] = {
      {"https://launcher.quorvanta.pl/", "https://LAUNCHER.quorvanta.pl:443/x?y#z", true},
      {"https://u:p@a.pl/", "https://a.pl/", true},
      {"https://a.pl/", "http://a.pl/", false},
      {"https://a.pl/", "https://a.pl:8443/", false},
      {"https://a.pl/", "https://b.a.pl/", false},
      {"https://a.pl/", "wss://a.pl/", false},
      {"blob:https://a.pl/0d1e", "https://a.pl/", true},
  };
  for (const Pair& p : pairs) {
    Origin a = url_origin(parse_or_fail(p.a)), b = url_origin(parse_or_fail(p.b));
    EXPECT_EQ(a == b, p.equal) << p.a << " vs " << p.b;
    EXPECT_EQ(a != b, !p.equal) << p.a << " vs " << p.b;
    EXPECT_FALSE(a.is_opaque());
  }
}

TEST(UrlOrigin, OpaqueOriginEqualsOnlyItselfAndItsCopies) {
  const Url data = parse_or_fail("data:text/html,<p>x</p>");
  const Origin origin = url_origin(data);
  const Origin copy = origin;
  EXPECT_TRUE(origin.is_opaque());
  EXPECT_EQ(origin.ascii(), "null");
  EXPECT_EQ(origin, origin);
  EXPECT_EQ(origin, copy);
  EXPECT_NE(origin, url_origin(parse_or_fail("data:text/html,<p>y</p>")));
  EXPECT_NE(origin, url_origin(data));  // each time a new opaque origin
  EXPECT_NE(origin, url_origin(parse_or_fail("https://a.pl/")));
}

TEST(UrlOrigin, OpaqueForEveryOtherScheme) {
  for (const char* text : {"file:///x", "about:blank", "blob:data:text/plain,x",
                           "blob:ftp://a.pl/x", "blob:not a url", "quorvanta-launcher://zaloguj",
                           "javascript:void(0)"}) {
    Origin origin = url_origin(parse_or_fail(text));
    EXPECT_TRUE(origin.is_opaque()) << text;
    EXPECT_EQ(origin.ascii(), "null") << text;
  }
}

TEST(UrlOrigin, AsciiSerialisation) {
  EXPECT_EQ(url_origin(parse_or_fail("https://launcher.quorvanta.pl/")).ascii(),
            "https://launcher.quorvanta.pl");
  EXPECT_EQ(url_origin(parse_or_fail("http://[::1]:8080/x")).ascii(), "http://[::1]:8080");
  EXPECT_EQ(url_origin(parse_or_fail("blob:http://127.1:81/x")).ascii(), "http://127.0.0.1:81");
}

// --- Components --------------------------------------------------------------------------------

TEST(UrlComponents, AbsentAndEmptyQueryAndFragmentDiffer) {
  Url none = parse_or_fail("http://a.pl/p");
  EXPECT_EQ(none.query(), std::nullopt);
  EXPECT_EQ(none.fragment(), std::nullopt);
  EXPECT_EQ(url_query(none), std::nullopt);
  Url empty = parse_or_fail("http://a.pl/p?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  EXPECT_EQ(url_query(empty), "");
  EXPECT_EQ(empty.href(), "http://a.pl/p?#");
}

TEST(UrlComponents, EveryPartOfAFullUrl) {
  Url url = parse_or_fail("HTTP://us%65r:pa:ss@Example.COM:8080/a/./b/../c d?q=1 2&x='#frag ment");
  EXPECT_EQ(url.href(), "http://us%65r:pa%3Ass@example.com:8080/a/c%20d?q=1%202&x=%27#frag%20ment");
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.username(), "us%65r");
  EXPECT_EQ(url.password(), "pa%3Ass");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(url.path(), "/a/c%20d");
  EXPECT_EQ(url.query(), "q=1%202&x=%27");
  EXPECT_EQ(url.fragment(), "frag%20ment");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());
  EXPECT_EQ(url, parse_or_fail(url.href()));
}

// --- application/x-www-form-urlencoded ---------------------------------------------------------

struct FormCase {
  std::string input;
  std::string output;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.input; }

class UrlFormTable : public testing::TestWithParam<FormCase> {};

TEST_P(UrlFormTable, DecodesOneComponent) {
  EXPECT_EQ(decode_form_component(GetParam().input), GetParam().output);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Url, UrlFormTable,
    testing::Values(
        FormCase{"", ""}, FormCase{"+", " "}, FormCase{"a+b+", "a b "},
        FormCase{"%6B%6F%64", "kod"}, FormCase{"%6b%6f%64", "kod"}, FormCase{"%2B", "+"},
        FormCase{"%", "%"}, FormCase{"a%", "a%"}, FormCase{"%4", "%4"}, FormCase{"%zz", "%zz"},
        FormCase{"%%41", "%A"}, FormCase{"%00", std::string(1, '\0')},
        FormCase{"%C5%82%C3%B3d%C5%BA", "\xC5\x82\xC3\xB3" "d\xC5\xBA"},
        FormCase{"\xC5\x82", "\xC5\x82"},
        // Invalid UTF-8: one U+FFFD per maximal subpart, and a byte that breaks a sequence
        // starts the next one.
        FormCase{"%FF", kFffd}, FormCase{"\xFF", kFffd}, FormCase{"%C5", kFffd},
        FormCase{"%C5A", kFffd + "A"}, FormCase{"%E2%82", kFffd}, FormCase{"%E2%82A", kFffd + "A"},
        FormCase{"%E2%82%C5%82", kFffd + "\xC5\x82"}, FormCase{"%F0%9F%98", kFffd},
        FormCase{"%80%80", kFffd + kFffd}, FormCase{"%C0%AF", kFffd + kFffd},
        FormCase{"%ED%A0%80", kFffd + kFffd + kFffd},
        FormCase{"%F4%90%80%80", kFffd + kFffd + kFffd + kFffd},
        FormCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        FormCase{"%EF%BB%BFa", "\xEF\xBB\xBF" "a"}),
    case_name<FormCase>);

}  // namespace
}  // namespace platform
