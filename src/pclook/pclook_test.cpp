#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "pclook/pclook.h"

TEST(LockMessage, CharactersAndControls) {
  // 300 characters of two bytes each: the limit counts characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"Property of ACME. Call 555-0100 if found.", true},
      {"x", true},
      {" ", true},
      {std::string(300, 'm'), true},
      {umlauts, true},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x94\x92",
       true},
      {"\xc2\xa0no-break space", true},  // U+00A0 is the first character past the controls
      {"", false},
      {std::string(301, 'm'), false},
      {umlauts + "x", false},
      {"first line\nsecond line", false},
      {"tab\there", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"\x1f", false},
      {"delete\x7f", false},
      {"c1 \xc2\x80", false},  // U+0080
      {"c1 \xc2\x9f", false},  // U+009F
      {"bad \xc3", false},     // cut sequence
      {"bad \xff", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pclook::valid_lock_message(c.text), c.want) << c.text;
}

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json look_with(json tokens, json extra = json::object()) {
  json j = {{"name", "MAC-042"},
            {"wallpaper", {{"url", "https://team.orvantis.com/w.svg"}, {"sha256", kSha}}}};
  if (!tokens.is_null()) j["wallpaper"]["tokens"] = std::move(tokens);
  j.merge_patch(extra);
  return j;
}

TEST(Parse, RefusedLooks) {
  json wrong_sha = look_with(nullptr);
  wrong_sha["wallpaper"]["sha256"] = kSha.substr(1);
  json bad_hex = look_with(nullptr);
  bad_hex["wallpaper"]["sha256"] = "g" + kSha.substr(1);
  json no_url = look_with(nullptr);
  no_url["wallpaper"].erase("url");
  json url_number = look_with(nullptr);
  url_number["wallpaper"]["url"] = 5;
  const json cases[] = {
      json::array(),
      json("MAC-042"),
      json(nullptr),
      look_with(nullptr, {{"name", "123"}}),
      look_with(nullptr, {{"name", "bad_name"}}),
      look_with(nullptr, {{"name", 42}}),
      look_with(nullptr, {{"wallpaper", "https://team.orvantis.com/w.svg"}}),
      wrong_sha,
      bad_hex,
      no_url,
      url_number,
  };
  for (const json& c : cases) EXPECT_FALSE(pclook::parse(c, "Ana Lima")) << c.dump();
}

TEST(Parse, Fields) {
  json upper_sha = look_with(nullptr, {{"lockMessage", "Property of ACME\nCall 555"}});
  upper_sha["wallpaper"]["sha256"] = "ABCDEF" + kSha.substr(6);
  auto look = pclook::parse(upper_sha, "Ana Lima");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->name, "MAC-042");
  EXPECT_EQ(look->url, "https://team.orvantis.com/w.svg");
  EXPECT_EQ(look->sha256, "abcdef" + kSha.substr(6));
  EXPECT_EQ(look->lock_message, "Property of ACMECall 555");
  // Every set token is there, with its rule's value for an empty policy.
  const std::map<std::string, std::string> want = {{"ASSIGNED_TO", "Assigned to Ana Lima"},
                                                   {"OFFICE", ""},
                                                   {"OFFICE_THEME", "none"},
                                                   {"PC_NAME", "MAC-042"},
                                                   {"SUPPORT", ""}};
  EXPECT_EQ(look->tokens, want);

  const struct {
    json message;
    std::string want;
  } messages[] = {
      {std::string(301, 'm'), std::string(300, 'm')},
      {"  spaced  ", "spaced"},
      {42, ""},
      {"", ""},
  };
  for (const auto& m : messages) {
    auto l = pclook::parse(look_with(nullptr, {{"lockMessage", m.message}}), "");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->lock_message, m.want) << m.message.dump();
  }
}

TEST(Parse, Tokens) {
  const std::string person30 = "Maximiliana Rosalind Featherby";  // 30 characters
  const struct {
    json tokens;
    std::string person;
    std::string name;
    std::optional<std::string> want;  // nothing: the token is dropped
  } cases[] = {
      {{{"FLOOR", "3rd"}}, "", "FLOOR", "3rd"},
      {{{"floor", "3rd"}}, "", "floor", std::nullopt},
      {{{std::string(25, 'A'), "x"}}, "", std::string(25, 'A'), std::nullopt},
      {{{std::string(24, 'A'), "x"}}, "", std::string(24, 'A'), "x"},
      {{{"", "empty name"}}, "", "", "empty name"},
      {{{"FLOOR", 3}}, "", "FLOOR", std::nullopt},
      {{{"FLOOR", "line\none"}}, "", "FLOOR", "lineone"},
      {{{"FLOOR", std::string(90, 'f')}}, "", "FLOOR", std::string(80, 'f')},
      {{{"PC_NAME", "OTHER"}}, "", "PC_NAME", "MAC-042"},
      {{{"OFFICE", "z\xc3\xbcrich"}}, "", "OFFICE", "Z\xc3\x9cRICH"},
      {{{"OFFICE", " lisbon "}}, "", "OFFICE", "LISBON"},
      {{{"OFFICE", std::string(30, 'o')}}, "", "OFFICE", std::string(24, 'O')},
      {{{"OFFICE_THEME", "North"}}, "", "OFFICE_THEME", "none"},
      {{{"OFFICE_THEME", "north-2"}}, "", "OFFICE_THEME", "north-2"},
      {{{"OFFICE_THEME", std::string(25, 'n')}}, "", "OFFICE_THEME", "none"},
      {{{"OFFICE_THEME", "no rth"}}, "", "OFFICE_THEME", "none"},
      {json::object(), "", "OFFICE_THEME", "none"},
      {{{"SUPPORT", "IT & Help: 555-0100"}}, "", "SUPPORT", "IT & Help: 555-0100"},
      {{{"SUPPORT", std::string(50, 's')}}, "", "SUPPORT", std::string(40, 's')},
      {{{"ASSIGNED_TO", "Assigned to Bo Head"}}, "Ana", "ASSIGNED_TO", "Assigned to Bo Head"},
      {{{"ASSIGNED_TO", "Bo Head"}}, "Ana", "ASSIGNED_TO", "Assigned to Bo Head"},
      {{{"ASSIGNED_TO", ""}}, "Ana Lima", "ASSIGNED_TO", "Assigned to Ana Lima"},
      {json::object(), person30, "ASSIGNED_TO", "Assigned to Maximiliana Rosalind F"},
      {json::object(), "", "ASSIGNED_TO", ""},
      {{{"ASSIGNED_TO", "  Assigned to   Bo  "}}, "", "ASSIGNED_TO", "Assigned to Bo"},
      {{{"ASSIGNED_TO", "Assigned to "}}, "Ana", "ASSIGNED_TO", ""},
      {"not an object", "", "FLOOR", std::nullopt},
  };
  for (const auto& c : cases) {
    auto look = pclook::parse(look_with(c.tokens), c.person);
    ASSERT_TRUE(look) << c.tokens.dump();
    auto it = look->tokens.find(c.name);
    if (c.want) {
      ASSERT_NE(it, look->tokens.end()) << c.tokens.dump();
      EXPECT_EQ(it->second, *c.want) << c.tokens.dump();
    } else {
      EXPECT_EQ(it, look->tokens.end()) << c.tokens.dump();
    }
  }
}

TEST(Clean, ControlsLimitAndSpace) {
  const struct {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 2, "ab"},
      {"a\tb\x7f"
       "c",
       10, "abc"},
      {"\xc2\x85"
       "a\xc2\x9f",
       10, "a"},
      {"\xc2\xa0 x \xe3\x80\x80", 10, "x"},
      {"  ab  ", 3, "a"},  // the limit counts before the trim
      {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6"},
      {"bad \xff", 10, "bad \xef\xbf\xbd"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pclook::clean(c.text, c.n), c.want) << c.text;
  EXPECT_EQ(pclook::xml_escape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;");
}

pclook::Look filled_look(std::map<std::string, std::string> extra = {}) {
  pclook::Look l{.name = "MAC-042", .url = "", .sha256 = kSha};
  l.tokens = {{"PC_NAME", "MAC-042"},
              {"OFFICE", "LISBON"},
              {"OFFICE_THEME", "north"},
              {"SUPPORT", "IT & Help"},
              {"ASSIGNED_TO", ""}};
  for (auto& [k, v] : extra) l.tokens[k] = v;
  return l;
}

TEST(Fill, Table) {
  const std::string p37(37, 'x'), p38(38, 'x');
  std::string u37;
  for (int i = 0; i < 37; ++i) u37 += "\xc3\xa4";
  const struct {
    std::string tmpl;
    std::map<std::string, std::string> extra;
    std::string want;
  } cases[] = {
      {"<text>{{PC_NAME}} {{OFFICE}}</text>", {}, "<text>MAC-042 LISBON</text>"},
      {"{{PC_NAME}}{{PC_NAME}}", {}, "MAC-042MAC-042"},
      {"<text>{{SUPPORT}}</text>", {}, "<text>IT &amp; Help</text>"},
      {"{{SUPPORT}}", {{"SUPPORT", "\"q\" 'a' <b>"}}, "&quot;q&quot; &apos;a&apos; &lt;b&gt;"},
      {"a{{UNKNOWN}}b{{ASSIGNED_TO}}c", {}, "abc"},
      {"a{{}}b", {}, "ab"},
      {"a{{}}b", {{"", "E"}}, "aEb"},
      {"a{{" + p37 + "}}b", {}, "ab"},
      {"a{{" + p38 + "}}b{{X}}", {}, "a{{" + p38 + "}}b{{X}}"},
      {"a{{" + u37 + "}}b", {}, "ab"},
      {"a{{X}}b{{" + p38 + "}}c{{Y}}{{PC_NAME}}", {}, "ab{{" + p38 + "}}c{{Y}}MAC-042"},
      {"a{{ no end", {}, "a{{ no end"},
      {"{{X {{PC_NAME}}}}z", {}, "z"},
      {"{{{{X}}", {}, ""},
      // Inserted values are never read again: braces in a value stay text.
      {"<t>{{ASSIGNED_TO}}</t><t>{{PC_NAME}}</t>",
       {{"ASSIGNED_TO", "Assigned to {{PC_NAME}}"}},
       "<t>Assigned to {{PC_NAME}}</t><t>MAC-042</t>"},
      {"<t>{{SUPPORT}}</t><rect/>}}", {{"SUPPORT", "{{ call"}}, "<t>{{ call</t><rect/>}}"},
      {"<t>{{SUPPORT}}{{X}}</t>", {{"SUPPORT", "{{"}}, "<t>{{</t>"},
      {"<t>{{A}}{{SUPPORT}}</t>", {{"A", "}}"}, {"SUPPORT", "{{"}}, "<t>}}{{</t>"},
      // Theme groups.
      {R"(<g id="theme-north" fill="#0a0"/><g id="theme-south" fill="#00a"/>)",
       {},
       R"(<g display="inline" id="theme-north" fill="#0a0"/>)"
       R"(<g display="none" id="theme-south" fill="#00a"/>)"},
      {R"(<g id="theme-north">)",
       {{"OFFICE_THEME", "none"}},
       R"(<g display="none" id="theme-north">)"},
      {R"(<g id="theme-north"><g id="theme-sou)",
       {},
       R"(<g display="inline" id="theme-north"><g id="theme-sou)"},
      {R"(<g  id="theme-north">)", {}, R"(<g  id="theme-north">)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pclook::fill(c.tmpl, filled_look(c.extra)), c.want) << c.tmpl;
}

TEST(Key, ChangesWithEveryPart) {
  pclook::Look base = filled_look();
  pclook::Look other_sha = base, other_name = base, other_value = base, other_token = base,
               moved = base;
  other_sha.sha256[0] = 'f';
  other_name.name = "MAC-043";
  other_value.tokens["OFFICE"] = "PORTO";
  other_token.tokens["FLOOR"] = "";
  // The same characters split differently between name and value.
  moved.tokens.erase("OFFICE");
  moved.tokens["OFFICEL"] = "ISBON";
  std::set<std::string> keys;
  for (const auto* l : {&base, &other_sha, &other_name, &other_value, &other_token, &moved}) {
    std::string k = pclook::wallpaper_key(*l);
    EXPECT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(pclook::wallpaper_key(base), pclook::wallpaper_key(filled_look()));
}

TEST(State, ReadAndWrite) {
  char tmpl[] = "/tmp/kor-pclook-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path data(tmpl);
  ::setenv("KOR_DATA_DIR", tmpl, 1);
  EXPECT_EQ(pclook::state_file(), data / "pclook" / "state.json");
  EXPECT_TRUE(pclook::read_state().is_null());
  const struct {
    std::string text;
    json want;
  } cases[] = {
      {"[]", nullptr},
      {"garbage", nullptr},
      {"\"key\"", nullptr},
      {"", nullptr},
      {R"({"key":"k","other":[1]})", json{{"key", "k"}, {"other", {1}}}},
  };
  fs::create_directories(data / "pclook");
  for (const auto& c : cases) {
    std::ofstream(pclook::state_file(), std::ios::trunc) << c.text;
    EXPECT_EQ(pclook::read_state(), c.want) << c.text;
  }
  json s = pclook::read_state();
  s["msg"] = "h";
  pclook::write_state(s);
  EXPECT_EQ(pclook::read_state(), (json{{"key", "k"}, {"other", {1}}, {"msg", "h"}}));
  std::ifstream in(pclook::state_file());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, R"({"key":"k","msg":"h","other":[1]})");
  // Only the state file is left: the hidden copy was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "pclook"), fs::directory_iterator()), 1);

  // The wallpaper and the lock message set their keys from different threads: neither is lost.
  std::ofstream(pclook::state_file(), std::ios::trunc) << "[]";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([i] {
      for (int n = 0; n < 25; ++n)
        pclook::set_state(i % 2 ? "key" : "msg", fmt::format("{}-{}", i, n));
    });
  for (auto& t : writers) t.join();
  json both = pclook::read_state();
  EXPECT_TRUE(both.contains("key") && both.contains("msg")) << both.dump();
  EXPECT_EQ(both.size(), 2u);
  ::unsetenv("KOR_DATA_DIR");
  fs::remove_all(data);
}

}  // namespace
