#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct HrefCase {
  std::string input;
  std::string href;
};

// Each input parses, serialises as href, and href parses back to itself.
const HrefCase kParses[] = {
    // Case, default port, dot segments.
    {"HTTPS://EXAMPLE.com:443/a/../b?x#y", "https://example.com/b?x#y"},
    {"http://example.com", "http://example.com/"},
    {"http://example.com:80/", "http://example.com/"},
    {"http://example.com:0000080/", "http://example.com/"},
    {"http://example.com:/x", "http://example.com/x"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"ws://h:80/", "ws://h/"},
    {"wss://h:443", "wss://h/"},
    {"ftp://h:21/", "ftp://h/"},
    {"ws://h:443/", "ws://h:443/"},
    {"http://h:65535/", "http://h:65535/"},
    {"http://h:0/", "http://h:0/"},
    // White space, controls, backslashes.
    {"  \t http://exa\nmple.com/p\tat\rh \x01\x1f", "http://example.com/path"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"http:example.com/x", "http://example.com/x"},
    {"http:////example.com/x", "http://example.com/x"},
    // Domains.
    {"http://EXAMPLE.COM./", "http://example.com./"},
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://foo.1a/", "http://foo.1a/"},
    {"http://xn--nxasmq6b.example/", "http://xn--nxasmq6b.example/"},
    // IPv4 in every number form.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0X7F000001/", "http://127.0.0.1/"},
    {"http://192.168.257/", "http://192.168.1.1/"},
    {"http://foo.0x1g/", "http://foo.0x1g/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://0x.0x.0/", "http://0.0.0.0/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://%30x7f.1/", "http://127.0.0.1/"},
    {"http://00000000000000000000000000000000001/", "http://0.0.0.1/"},
    // IPv6, serialised canonically.
    {"http://[::1]/", "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
    {"http://[0:1:0:1:0:1:0:1]/", "http://[0:1:0:1:0:1:0:1]/"},
    {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[0001:0002:000a::]:80/", "http://[1:2:a::]/"},
    // User info.
    {"http://user:pa:ss@host", "http://user:pa%3Ass@host/"},
    {"http://@host/", "http://host/"},
    {"http://:@host/", "http://host/"},
    {"http://u@h", "http://u@h/"},
    {"http://:p@h", "http://:p@h/"},
    {"http://a@b@host/", "http://a%40b@host/"},
    {"http://us er:p;w@h/", "http://us%20er:p%3Bw@h/"},
    // Paths and their percent-encode set.
    {"http://h/a/./b/../../c", "http://h/c"},
    {"http://h/%2e/a/%2E%2e/b/.%2E/c", "http://h/c"},
    {"http://h/a/..", "http://h/"},
    {"http://h/..", "http://h/"},
    {"http://h/a/.", "http://h/a/"},
    {"http://h/a b<c>\"d{e}^`|", "http://h/a%20b%3Cc%3E%22d%7Be%7D%5E%60|"},
    {"http://h/\xc3\xa9/a%2fb", "http://h/%C3%A9/a%2fb"},
    {"http://h/\xff", "http://h/%EF%BF%BD"},
    {std::string("http://h/a\0b", 12), "http://h/a%00b"},
    // Query and fragment sets.
    {"http://h/?a b'\"<>?", "http://h/?a%20b%27%22%3C%3E?"},
    {"sc://h?a b'\"", "sc://h?a%20b'%22"},
    {"http://h/#a b`<>\"#{}", "http://h/#a%20b%60%3C%3E%22#{}"},
    {"http://h?", "http://h/?"},
    {"http://h#", "http://h/#"},
    // Non-special schemes.
    {"orvantis-agent://enroll?code=x", "orvantis-agent://enroll?code=x"},
    {"SC://Enroll/a/../b", "sc://Enroll/b"},
    {"sc://%41/", "sc://%41/"},
    {"sc://\xc3\xb1/", "sc://%C3%B1/"},
    {"sc://", "sc://"},
    {"sc:/a/b", "sc:/a/b"},
    {"sc:/.//p", "sc:/.//p"},
    {"sc://h:80/", "sc://h:80/"},
    {"sc://[::1]/", "sc://[::1]/"},
    {"mailto:Someone@Example.com?subject=a b", "mailto:Someone@Example.com?subject=a%20b"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"sc:\xc3\xa9 x", "sc:%C3%A9 x"},
    {"non-special:opaque  ?hi", "non-special:opaque?hi"},
    {"non-special:opaque  #hi", "non-special:opaque#hi"},
    {"non-special:opaque  x?hi", "non-special:opaque  x?hi"},
    {"non-special:opaque \t ?hi", "non-special:opaque?hi"},
    {"sc:  ?x", "sc:?x"},
    {"about:blank", "about:blank"},
    // file URLs.
    {"file:///C:/x", "file:///C:/x"},
    {"file://localhost/etc", "file:///etc"},
    {"file:/etc/passwd", "file:///etc/passwd"},
    {"file://HOST/share", "file://host/share"},
    {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
    {"file://C|/x", "file:///C:/x"},
    {"file:///C:/../..", "file:///C:/"},
    {"file:", "file:///"},
};

void PrintTo(const HrefCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.input);
}

class Parses : public testing::TestWithParam<HrefCase> {};

TEST_P(Parses, SerialisesAndRoundTrips) {
  const auto& c = GetParam();
  auto u = url::parse(c.input);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->href(), c.href);
  auto again = url::parse(u->href());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->href(), c.href);
}

INSTANTIATE_TEST_SUITE_P(Url, Parses, testing::ValuesIn(kParses));

const std::string kRefused[] = {
    // Hosts with forbidden code points, also percent-encoded.
    "http://exa mple.com/",
    "http://ex%20ample.com/",
    "http://a<b/",
    "http://a%3Cb/",
    "http://a%00b/",
    "http://a^b/",
    "http://a|b/",
    "http://h\x7f/",
    "http://a%zz.com/",
    "http://a%25/",
    "sc://a b/",
    "sc://a<b/",
    "file://a b/",
    // No host.
    "https://",
    "http://",
    "http:///",
    "http://?x",
    "http://#x",
    "http://:80/",
    "sc://:80/",
    "http://user@/x",
    "http://user:pass@/",
    "http://@/",
    "http://@:80",
    // IPv6.
    "http://[::1",
    "http://[::1]x/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1::]/",
    "http://[1:2:3]/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[g::1]/",
    "http://[12345::]/",
    "http://[::1.2.3]/",
    "http://[::1.2.3.256]/",
    "http://[::01.2.3.4]/",
    "http://[::1.2.3.4.5]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "http://[::1.]/",
    "sc://[x]/",
    // Ports.
    "http://h:65536/",
    "http://h:99999999999999999999/",
    "http://h:8o/",
    "http://h:-1/",
    "http://h: 80/",
    "http://h:80:80/",
    // IPv4 that does not parse.
    "http://1.2.3.4.5/",
    "http://256.1.1.1/",
    "http://1.2.3.256/",
    "http://1.65536.1/",
    "http://4294967296/",
    "http://0x100000000/",
    "http://1.2.3.09/",
    "http://foo.09/",
    "http://foo.0x/",
    "http://192.168.0.257/",
    // Non-ASCII hosts are not converted.
    "http://\xc3\xa9.com/",
    "http://%C3%A9.com/",
    // Not absolute.
    "",
    "   ",
    "//example.com",
    "example.com",
    "/path",
    "1http://x/",
    ":foo",
};

class Refused : public testing::TestWithParam<std::string> {};

TEST_P(Refused, WithAReason) {
  auto u = url::parse(GetParam());
  ASSERT_FALSE(u.has_value()) << "parsed as " << u->href();
  EXPECT_FALSE(u.error().empty());
}

INSTANTIATE_TEST_SUITE_P(Url, Refused, testing::ValuesIn(kRefused));

TEST(Url, RefusalsNameTheRule) {
  EXPECT_EQ(url::parse("https://").error(), "empty host");
  EXPECT_EQ(url::parse("http://h:65536/").error(), "port out of range");
  EXPECT_EQ(url::parse("http://\xc3\xa9.com/").error(), "non-ASCII host is not supported");
  EXPECT_EQ(url::parse("example.com").error(), "relative URL without a base");
}

struct Parts {
  std::string input, scheme, username, password, host;
  bool has_host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query, fragment;
  bool special;
};

TEST(Url, Components) {
  const Parts cases[] = {
      {"HTTPS://User:Pw@EXAMPLE.com:8443/a/%7e?x=1#top", "https", "User", "Pw", "example.com", true,
       8443, "/a/%7e", "x=1", "top", true},
      {"https://example.com", "https", "", "", "example.com", true, std::nullopt, "/", std::nullopt,
       std::nullopt, true},
      {"http://[::1]:80", "http", "", "", "[::1]", true, std::nullopt, "/", std::nullopt,
       std::nullopt, true},
      {"orvantis-agent://enroll?code=x", "orvantis-agent", "", "", "enroll", true, std::nullopt, "",
       "code=x", std::nullopt, false},
      {"orvantis-work://Enroll/?", "orvantis-work", "", "", "Enroll", true, std::nullopt, "/", "",
       std::nullopt, false},
      {"mailto:a@b.example#", "mailto", "", "", "", false, std::nullopt, "a@b.example",
       std::nullopt, "", false},
      {"sc:/x", "sc", "", "", "", false, std::nullopt, "/x", std::nullopt, std::nullopt, false},
      {"non-special:opaque  ?hi", "non-special", "", "", "", false, std::nullopt, "opaque", "hi",
       std::nullopt, false},
      {"non-special:opaque  #hi", "non-special", "", "", "", false, std::nullopt, "opaque",
       std::nullopt, "hi", false},
      {"file:///tmp/x", "file", "", "", "", true, std::nullopt, "/tmp/x", std::nullopt,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->username(), c.username);
    EXPECT_EQ(u->password(), c.password);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->has_host(), c.has_host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->query(), c.query);
    EXPECT_EQ(u->fragment(), c.fragment);
    EXPECT_EQ(u->is_special(), c.special);
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Url, QueryPairsAreFormDecoded) {
  auto u = url::parse(
      "https://team.example/?next=https%3A%2F%2Fchat.example%2F&a=b+c%2B&&=v&k&k=2&%zz=%C3%A9&x=%FF"
      "&e=a=b#f=g");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->query_pairs(), (Pairs{{"next", "https://chat.example/"},
                                     {"a", "b c+"},
                                     {"", "v"},
                                     {"k", ""},
                                     {"k", "2"},
                                     {"%zz", "\xc3\xa9"},
                                     {"x", "\xef\xbf\xbd"},
                                     {"e", "a=b"}}));

  auto link = url::parse(
      "orvantis-agent://enroll?code=AB-12&tenant=acme%20co&server=https%3A%2F%2Fteam.example");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->query_pairs(),
            (Pairs{{"code", "AB-12"}, {"tenant", "acme co"}, {"server", "https://team.example"}}));

  // A query that the parser had to encode decodes back to what was typed.
  auto typed = url::parse("https://h/?q=a b&r=\xc3\xa9");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->query(), "q=a%20b&r=%C3%A9");
  EXPECT_EQ(typed->query_pairs(), (Pairs{{"q", "a b"}, {"r", "\xc3\xa9"}}));

  EXPECT_TRUE(url::parse("https://h/")->query_pairs().empty());
  EXPECT_TRUE(url::parse("https://h/?")->query_pairs().empty());
  EXPECT_TRUE(url::parse("https://h/?&&")->query_pairs().empty());
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(url::percent_decode("a%20b%2Fc%2f"), "a b/c/");
  EXPECT_EQ(url::percent_decode("%"), "%");
  EXPECT_EQ(url::percent_decode("%4"), "%4");
  EXPECT_EQ(url::percent_decode("%4g%41"), "%4gA");
  EXPECT_EQ(url::percent_decode("100%"), "100%");
  EXPECT_EQ(url::percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(url::percent_decode("+"), "+");
}

struct RelCase {
  std::string base, input;
  std::optional<std::string> href;  // none: refused
};

TEST(Url, RelativeToABase) {
  const RelCase cases[] = {
      {"http://example.com/a/b/c?q#f", "d", "http://example.com/a/b/d"},
      {"http://example.com/a/b/c?q#f", "../d", "http://example.com/a/d"},
      {"http://example.com/a/b/c?q#f", "../../../../x", "http://example.com/x"},
      {"http://example.com/a/b/c?q#f", ".", "http://example.com/a/b/"},
      {"http://example.com/a/b/c?q#f", "/d", "http://example.com/d"},
      {"http://example.com/a/b/c?q#f", "//other.org/x", "http://other.org/x"},
      {"http://example.com/a/b/c?q#f", "\\\\other\\x", "http://other/x"},
      {"http://example.com/a/b/c?q#f", "?x", "http://example.com/a/b/c?x"},
      {"http://example.com/a/b/c?q#f", "#g", "http://example.com/a/b/c?q#g"},
      {"http://example.com/a/b/c?q#f", "", "http://example.com/a/b/c?q"},
      {"http://example.com/a/b/c?q#f", "http:d", "http://example.com/a/b/d"},
      {"http://example.com/a/b/c?q#f", "https:d", "https://d/"},
      {"http://u:p@example.com:8080/a", "b", "http://u:p@example.com:8080/b"},
      {"http://example.com/a/b/c?q#f", "https://x.org/", "https://x.org/"},
      {"http://example.com/a/b/c?q#f", "mailto:x", "mailto:x"},
      {"http://example.com/a/b/c?q#f", "//", std::nullopt},
      {"sc://h/a/b", "../c", "sc://h/c"},
      {"sc://h/a/b", "\\c", "sc://h/a/\\c"},
      {"mailto:a", "#f", "mailto:a#f"},
      {"mailto:a", "x", std::nullopt},
      {"file:///C:/a/b", "/d", "file:///C:/d"},
      {"file:///C:/a/b", "..", "file:///C:/"},
      {"file://host/a/b", "c", "file://host/a/c"},
      {"file:///a/b", "?q", "file:///a/b?q"},
      {"file:///a/b", "/D:/x", "file:///D:/x"},
      {"file:///a/b", "D:/x", "d:/x"},  // a scheme, not a drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.input);
    auto base = url::parse(c.base);
    ASSERT_TRUE(base.has_value()) << base.error();
    auto u = url::parse(c.input, *base);
    if (!c.href) {
      EXPECT_FALSE(u.has_value()) << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->href(), *c.href);
  }
}

}  // namespace
