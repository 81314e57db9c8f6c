#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "modules/modules.h"

namespace {

using modules::Installed;
using modules::Manifest;

// The eight required keys of a manifest, with id a and the given extra keys after them.
std::string entry(std::string_view extra = "", std::string_view id = "a") {
  return fmt::format(R"({{"id":"{}","version":"1.0","os":"macos","arch":"aarch64","entry":"bin/a",)"
                     R"("url":"file:///m/a.zip","sha256":"AB12","sig":"c2ln"{}}})",
                     id, extra.empty() ? "" : fmt::format(",{}", extra));
}

std::string feed(std::string_view entries) {
  return fmt::format(R"({{"modules":[{}]}})", entries);
}

Manifest basic(std::string id = "a") {
  Manifest m;
  m.id = std::move(id);
  m.version = "1.0";
  m.os = "macos";
  m.arch = "aarch64";
  m.entry = "bin/a";
  m.url = "file:///m/a.zip";
  m.sha256 = "AB12";
  m.sig = "c2ln";
  return m;
}

Manifest full() {
  Manifest m = basic();
  m.args = {"--port", "{port}"};
  m.env = {{"Z", "1"}, {"A", "{data}"}};
  m.needs = {"node-runtime"};
  m.size = 18446744073709551615u;
  m.lazy_port = 65535;
  m.idle_secs = 0;
  m.busy_health = true;
  m.library = true;
  m.identity_stdin = true;
  return m;
}

struct FeedCase {
  std::string name;
  std::string text;
  // Either the manifests read, or a text the error must contain.
  std::variant<std::vector<Manifest>, std::string> want;
};

std::vector<FeedCase> feed_cases() {
  using V = std::vector<Manifest>;
  auto with = [](auto f) {
    Manifest m = basic();
    f(m);
    return V{m};
  };
  return {
      {"empty feed", R"({"modules":[]})", V{}},
      {"white space around", " \n\t{\"modules\":[]}\r\n ", V{}},
      {"other keys ignored", R"({"v":2,"modules":[],"extra":{"x":[1,{"y":null}]}})", V{}},
      {"defaults", feed(entry()), V{basic()}},
      {"every key",
       feed(entry(R"("args":["--port","{port}"],"env":{"Z":"1","A":"{data}"},)"
                  R"("needs":["node-runtime"],"size":18446744073709551615,"lazy_port":65535,)"
                  R"("idle_secs":0,"busy_health":true,"library":true,"identity_stdin":true)")),
       V{full()}},
      {"order kept", feed(entry("", "b") + "," + entry("", "a")), V{basic("b"), basic("a")}},
      {"unknown keys ignored", feed(entry(R"("later":{"deep":[1,2,{"k":"v"}]},"n":1.5)")),
       V{basic()}},
      {"null lazy_port and idle_secs are none", feed(entry(R"("lazy_port":null,"idle_secs":null)")),
       V{basic()}},
      {"size 0", feed(entry(R"("size":0)")), V{basic()}},
      {"minus zero is zero", feed(entry(R"("size":-0)")), V{basic()}},
      {"idle_secs", feed(entry(R"("idle_secs":30)")), with([](Manifest& m) { m.idle_secs = 30; })},
      {"port 0", feed(entry(R"("lazy_port":0)")), with([](Manifest& m) { m.lazy_port = 0; })},
      {"other platform kept",
       feed(R"({"id":"a","version":"1.0","os":"macOS","arch":"arm64",)"
            R"("entry":"bin/a","url":"file:///m/a.zip","sha256":"AB12",)"
            R"("sig":"c2ln"})"),
       with([](Manifest& m) {
         m.os = "macOS";
         m.arch = "arm64";
       })},

      {"empty object", "{}", "missing field `modules`"},
      {"modules an object", R"({"modules":{}})",
       "invalid type: an object, expected an array, for field `modules`"},
      {"modules null", R"({"modules":null})",
       "invalid type: null, expected an array, for field `modules`"},
      {"top level an array", "[]", "invalid type: an array, expected a feed object"},
      {"entry not an object", R"({"modules":[1]})",
       "invalid type: integer `1`, expected a manifest object in modules[0]"},
      {"missing sig",
       feed(R"({"id":"a","version":"1","os":"macos","arch":"aarch64",)"
            R"("entry":"e","url":"u","sha256":"h"})"),
       "missing field `sig` in modules[0]"},
      {"second entry bad fails the feed", feed(entry() + "," + entry(R"("size":null)", "b")),
       "invalid type: null, expected an unsigned 64-bit integer, for field `size` in modules[1]"},
      {"duplicate key in an entry", feed(entry(R"("id":"b")")),
       "duplicate field `id` at line 1, column "},
      {"duplicate top-level key", R"({"modules":[],"modules":[]})",
       "duplicate field `modules` at line 1, column 23"},
      {"duplicate key in env", feed(entry(R"("env":{"A":"1","A":"2"})")), "duplicate field `A`"},
      {"duplicate key inside an ignored key", feed(entry(R"("x":{"k":1,"k":2})")),
       "duplicate field `k`"},
      {"duplicate key named on its line", "{\"modules\":[],\n  \"modules\":[]}",
       "duplicate field `modules` at line 2, column 11"},
      {"byte-order mark", "\xEF\xBB\xBF{\"modules\":[]}", "byte-order mark"},
      {"trailing bytes", R"({"modules":[]} x)", "syntax error"},
      {"two values", R"({"modules":[]}{})", "syntax error"},
      {"empty text", "", "syntax error"},
      {"cut short", R"({"modules":[)", "syntax error"},
      {"invalid UTF-8 in a string", feed(entry("\"k\":\"\xff\"")), "UTF-8"},
      {"size null", feed(entry(R"("size":null)")),
       "invalid type: null, expected an unsigned 64-bit integer, for field `size`"},
      {"size negative", feed(entry(R"("size":-1)")),
       "invalid value: integer `-1`, expected an unsigned 64-bit integer, for field `size`"},
      {"size a fraction", feed(entry(R"("size":1.5)")),
       "invalid type: floating point `1.5`, expected an unsigned 64-bit integer, for field `size`"},
      {"size written with a point", feed(entry(R"("size":1.0)")),
       "invalid type: floating point `1`, expected an unsigned 64-bit integer"},
      {"size in exponent form", feed(entry(R"("size":1e3)")), "invalid type: floating point"},
      {"size past 64 bits", feed(entry(R"("size":18446744073709551616)")),
       "invalid type: floating point"},
      {"size a string", feed(entry(R"("size":"5")")),
       "invalid type: a string, expected an unsigned 64-bit integer, for field `size`"},
      {"lazy_port 65536", feed(entry(R"("lazy_port":65536)")),
       "invalid value: integer `65536`, expected an unsigned 16-bit integer, for field "
       "`lazy_port`"},
      {"lazy_port -1", feed(entry(R"("lazy_port":-1)")),
       "invalid value: integer `-1`, expected an unsigned 16-bit integer"},
      {"lazy_port a fraction", feed(entry(R"("lazy_port":80.5)")),
       "invalid type: floating point `80.5`, expected an unsigned 16-bit integer or null"},
      {"lazy_port a string", feed(entry(R"("lazy_port":"80")")),
       "expected an unsigned 16-bit integer or null, for field `lazy_port`"},
      {"idle_secs negative", feed(entry(R"("idle_secs":-5)")),
       "invalid value: integer `-5`, expected an unsigned 64-bit integer, for field `idle_secs`"},
      {"idle_secs a fraction", feed(entry(R"("idle_secs":0.5)")), "for field `idle_secs`"},
      {"id a number",
       feed(R"({"id":7,"version":"1","os":"macos","arch":"aarch64","entry":"e",)"
            R"("url":"u","sha256":"h","sig":"s"})"),
       "invalid type: integer `7`, expected a string, for field `id` in modules[0]"},
      {"version null",
       feed(R"({"id":"a","version":null,"os":"macos","arch":"aarch64",)"
            R"("entry":"e","url":"u","sha256":"h","sig":"s"})"),
       "invalid type: null, expected a string, for field `version`"},
      {"a number in args", feed(entry(R"("args":["a",1])")),
       "invalid type: integer `1`, expected a string, for field `args`[1] in modules[0]"},
      {"null in args", feed(entry(R"("args":[null])")), "for field `args`[0]"},
      {"args null", feed(entry(R"("args":null)")),
       "invalid type: null, expected an array of strings, for field `args`"},
      {"args a string", feed(entry(R"("args":"a")")), "for field `args`"},
      {"a number in env", feed(entry(R"("env":{"A":1})")),
       "invalid type: integer `1`, expected a string, for field `env`.`A`"},
      {"an array in env", feed(entry(R"("env":{"A":["x"]})")), "for field `env`.`A`"},
      {"env an array", feed(entry(R"("env":[])")),
       "invalid type: an array, expected an object of strings, for field `env`"},
      {"a number in needs", feed(entry(R"("needs":[2])")), "for field `needs`[0]"},
      {"busy_health null", feed(entry(R"("busy_health":null)")),
       "invalid type: null, expected a boolean, for field `busy_health`"},
      {"library a string", feed(entry(R"("library":"true")")), "for field `library`"},
      {"identity_stdin a number", feed(entry(R"("identity_stdin":1)")),
       "for field `identity_stdin`"},
  };
}

TEST(Feed, TableOfFeeds) {
  for (const auto& c : feed_cases()) {
    SCOPED_TRACE(c.name);
    auto got = modules::parse_feed(c.text);
    if (auto* want = std::get_if<std::vector<Manifest>>(&c.want)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      const auto& text = std::get<std::string>(c.want);
      ASSERT_FALSE(got) << "read " << got->size() << " manifests";
      EXPECT_NE(got.error().find(text), std::string::npos) << got.error();
    }
  }
}

TEST(Feed, OneManifestReadsAlone) {
  auto m = modules::parse_manifest(entry(R"("lazy_port":8080)"));
  ASSERT_TRUE(m) << m.error();
  Manifest want = basic();
  want.lazy_port = 8080;
  EXPECT_EQ(*m, want);

  auto missing = modules::parse_manifest(R"({"id":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `version`");
  auto dup = modules::parse_manifest(entry(R"("sig":"x")"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `sig`"), std::string::npos) << dup.error();
}

TEST(Feed, ExpectedSizeDefaultsTo40MiB) {
  Manifest m = basic();
  EXPECT_EQ(modules::expected_size(m), 41'943'040u);
  m.size = 7;
  EXPECT_EQ(modules::expected_size(m), 7u);
}

TEST(Feed, OnlyMacosOnAarch64IsForThisPc) {
  struct {
    const char* os;
    const char* arch;
    bool mine;
  } cases[] = {{"macos", "aarch64", true},
               {"macOS", "aarch64", false},
               {"macos", "arm64", false},
               {"macos ", "aarch64", false},
               {"linux", "aarch64", false},
               {"macos", "AARCH64", false},
               {"", "", false}};
  for (const auto& c : cases) {
    Manifest m = basic();
    m.os = c.os;
    m.arch = c.arch;
    EXPECT_EQ(modules::for_this_pc(m), c.mine) << c.os << "-" << c.arch;
  }
}

TEST(Names, IdsAndVersions) {
  struct {
    std::string text;
    bool id, version;
  } cases[] = {
      {"monitor", true, true},
      {"node-runtime", true, true},
      {"A9-z", true, true},
      {"", false, false},
      {"a.b", false, true},
      {"a b", false, true},
      {"a/b", false, false},
      {"..", false, false},
      {".hidden", false, false},
      {"../x", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"1.0.2", false, true},
      {"é", false, true},
      {"_", false, true},
      {std::string(255, 'v'), true, true},
      {std::string(256, 'v'), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modules::valid_id(c.text), c.id) << c.text;
    EXPECT_EQ(modules::valid_version(c.text), c.version) << c.text;
  }
  EXPECT_TRUE(modules::check_names("a", "1.0"));
  EXPECT_EQ(modules::check_names("a.b", "1.0").error(), "bad id/version");
  EXPECT_EQ(modules::check_names("a", "../x").error(), "bad id/version");
}

TEST(Wanted, TableOfCases) {
  using L = std::vector<std::string>;
  using I = std::vector<Installed>;
  struct {
    const char* name;
    std::optional<L> assigned;
    L enabled;
    I installed;
    L want;
  } cases[] = {
      {"assigned list wins", L{"sync", "monitor"}, {"x"}, {{"y", "1", false}}, {"sync", "monitor"}},
      {"empty assigned list is empty", L{}, {"a"}, {{"b", "1", true}}, {}},
      {"enabled then installed",
       std::nullopt,
       {"a"},
       {{"a", "1", false}, {"b", "2", true}},
       {"a", "b"}},
      {"installed in status order",
       std::nullopt,
       {},
       {{"a", "1", false}, {"c", "1", false}},
       {"a", "c"}},
      {"enabled order kept", std::nullopt, {"z", "a"}, {{"a", "1", false}}, {"z", "a"}},
      {"nothing at all", std::nullopt, {}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modules::wanted(c.assigned, c.enabled, c.installed), c.want) << c.name;
}

TEST(Backoff, DoublesUpTo300Seconds) {
  const int64_t want[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (uint32_t c = 0; c < 10; ++c) EXPECT_EQ(modules::backoff(c).count(), want[c]) << c;
  EXPECT_EQ(modules::backoff(4'000'000'000u).count(), 300);
}

}  // namespace
