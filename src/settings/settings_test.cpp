/*
 * Checks the settings reader against a table of file texts, then the built-in values, the JSON
 * round trip and the choice of paths. Table rows start from defaults() and change only the fields
 * their text should set, so comparing whole records also shows that the other fields were left
 * alone. Files live in temporary folders. Tests that change environment variables first save them
 * in an EnvGuard, because the environment is shared by the whole process and would otherwise leak
 * into later tests.
 */
#include "settings/settings.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Binary mode keeps the bytes exactly as given, which the rows with broken UTF-8 need. ASSERT_TRUE
// only leaves this helper: the calling test is marked as failed but runs on.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good());
}

// Sets or clears environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Only saves; the changes are made later through set() and unset(). A name not listed here is
  // not restored.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The text is copied because a later setenv may invalidate the pointer from getenv. nullopt
      // keeps an unset variable apart from an empty one, which data_dir() treats differently.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Runs also when a test returns early from a failed assertion, so the old values come back in
  // that case too.
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }
  static void set(const char* n, const std::string& v) { setenv(n, v.c_str(), 1); }
  static void unset(const char* n) { unsetenv(n); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Holds the required keys but not "enabled", so a reader must supply false. It is compact and in
// the order to_json() writes, and it must begin with a brace directly followed by a key, since
// file_cases() inserts text at index 1.
constexpr const char* kValidWork =
    R"({"person":"ada","role":"lead","start_url":"https://x.test/",)"
    R"("bookmarks":[["Home","https://x.test/"]],"allow":{"lead":["*.x.test","y.test"]}})";

// The record that kValidWork describes; the two must be changed together.
settings::WorkCfg valid_work(bool enabled) {
  settings::WorkCfg w;
  w.enabled = enabled;
  w.person = "ada";
  w.role = "lead";
  w.start_url = "https://x.test/";
  w.bookmarks = {{"Home", "https://x.test/"}};
  w.allow = {{"lead", {"*.x.test", "y.test"}}};
  return w;
}

// One row of the table: the file's text and what should come of it.
struct FileCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file at all
  bool valid;                          // whether the strict reader accepts the text
  // Applied to a copy of the defaults, and only when valid is true. A valid row without its own
  // function, such as empty_object, therefore expects the plain defaults.
  std::function<void(settings::Settings&)> expect = [](settings::Settings&) {};
};

std::vector<FileCase> file_cases() {
  using S = settings::Settings;
  std::string work = kValidWork;
  std::string work_enabled = work;
  // Index 1 is just behind the opening brace, and the inserted text brings its own comma: the
  // result starts {"enabled":true,"person":"ada".
  work_enabled.insert(1, R"("enabled":true,)");
  std::string work_dup = work;
  // Puts a second "role" ahead of the one already there, so the work object has a repeated key
  // while each value is well formed.
  work_dup.insert(1, R"("role":"staff",)");
  // Everything required except "allow", so the missing key is the only ground for refusal. Its row
  // also sets tenant to "acme", which must not survive: one error discards the whole file.
  std::string work_no_allow = R"({"person":"ada","role":"lead","start_url":"https://x.test/",)"
                              R"("bookmarks":[]})";
  // For no_file, valid is false only to skip expect; no text is parsed. The duplicate rows cover
  // the top level, "work" itself and the inside of "work", while the same repeats under other keys
  // must pass. The bridge_port rows stand on both sides of the limits (65535 and 65536, 0 and -1)
  // and include whole numbers written as floats.
  return {
      {"no_file", std::nullopt, false},
      {"only_tenant", R"({"tenant":"acme"})", true, [](S& s) { s.tenant = "acme"; }},
      {"unknown_key_beside_valid",
       R"({"colour":{"a":[1,{"b":null}],"a":2,"c":{"d":"e"}},"tenant":"acme","shell":false,)"
       R"("Tenant":7,"x":[[[]]]})",
       true,
       [](S& s) {
         // The unknown "colour" object repeats "a", which is allowed there. "Tenant" holds a
         // number and would be a type error if names were matched without case.
         s.tenant = "acme";
         s.shell = false;
       }},
      {"duplicate_top_level_key", R"({"tenant":"a","tenant":"b"})", false},
      {"duplicate_top_level_same_value", R"({"shell":false,"shell":false})", false},
      {"duplicate_unknown_top_level_key", R"({"tenant":"a","x":1,"x":1})", false},
      {"duplicate_key_inside_work", R"({"work":)" + work_dup + "}", false},
      {"duplicate_work_key", R"({"work":)" + work + R"(,"work":)" + work + "}", false},
      {"work_under_unknown_key_is_not_checked",
       R"({"x":{"work":{"a":1,"a":2}},"y":[{"work":{"b":1,"b":1}}],"tenant":"acme"})", true,
       [](S& s) { s.tenant = "acme"; }},
      {"work_lacking_allow", R"({"tenant":"acme","work":)" + work_no_allow + "}", false},
      {"work_enabled_missing_is_false", R"({"work":)" + work + "}", true,
       [](S& s) { s.work = valid_work(false); }},
      {"work_enabled_true", R"({"work":)" + work_enabled + "}", true,
       [](S& s) { s.work = valid_work(true); }},
      {"work_unknown_key_skipped",
       R"({"work":{"zzz":{"q":1,"q":2},"person":"ada","role":"lead","start_url":"https://x.test/",)"
       R"("bookmarks":[["Home","https://x.test/"]],"allow":{"lead":["*.x.test","y.test"]}}})",
       true, [](S& s) { s.work = valid_work(false); }},
      {"work_allow_repeated_role_keeps_last",
       R"({"work":{"person":"p","role":"r","start_url":"u","bookmarks":[],)"
       R"("allow":{"r":["a"],"r":["b"],"q":[]}}})",
       true,
       [](S& s) {
         // Values follow the field order of WorkCfg: enabled, person, role, start_url, bookmarks,
         // allow. Role q stays although it has no patterns, and r keeps only its last list.
         s.work = {false, "p", "r", "u", {}, {{"q", {}}, {"r", {"b"}}}};
       }},
      {"work_enabled_text",
       R"({"work":{"enabled":"yes","person":"p","role":"r","start_url":"u",)"
       R"("bookmarks":[],"allow":{}}})",
       false},
      {"work_null", R"({"work":null})", false},
      {"work_array", R"({"work":[]})", false},
      {"work_allow_patterns_not_texts",
       R"({"work":{"person":"p","role":"r","start_url":"u","bookmarks":[],"allow":{"r":[1]}}})",
       false},
      {"work_bookmark_of_one",
       R"({"work":{"person":"p","role":"r","start_url":"u",)"
       R"("bookmarks":[["only"]],"allow":{}}})",
       false},
      {"bridge_port_70000", R"({"bridge_port":70000})", false},
      {"bridge_port_65536", R"({"bridge_port":65536})", false},
      {"bridge_port_65535", R"({"bridge_port":65535})", true, [](S& s) { s.bridge_port = 65535; }},
      {"bridge_port_0", R"({"bridge_port":0})", true, [](S& s) { s.bridge_port = 0; }},
      {"bridge_port_minus_1", R"({"bridge_port":-1})", false},
      {"bridge_port_1_5", R"({"bridge_port":1.5})", false},
      {"bridge_port_float_whole", R"({"bridge_port":44779.0})", false},
      {"bridge_port_exponent", R"({"bridge_port":1e3})", false},
      {"bridge_port_text", R"({"bridge_port":"44779"})", false},
      {"bridge_port_huge", R"({"bridge_port":123456789012345678901234567890})", false},
      {"shell_as_text", R"({"shell":"true"})", false},
      {"chrome_enroll_as_number", R"({"chrome_enroll":1})", false},
      {"chrome_enroll_false", R"({"chrome_enroll":false})", true,
       [](S& s) { s.chrome_enroll = false; }},
      {"tenant_null", R"({"tenant":null})", false},
      {"apps_entry_with_3_elements", R"({"apps":[["A","https://a/"],["B","https://b/","x"]]})",
       false},
      {"apps_entry_not_texts", R"({"apps":[["A",1]]})", false},
      {"apps_object", R"({"apps":{"A":"https://a/"}})", false},
      {"apps_custom", R"({"apps":[["A","https://a/{token}"],["B","https://b/"]]})", true,
       [](S& s) {
         // The given list replaces the seven default apps and is not added to them; {token} must
         // come through unexpanded.
         s.apps = {{"A", "https://a/{token}"}, {"B", "https://b/"}};
       }},
      {"apps_empty", R"({"apps":[]})", true, [](S& s) { s.apps.clear(); }},
      {"enabled_list", R"({"enabled":["sync","monitor"]})", true,
       [](S& s) {
         s.enabled = {"sync", "monitor"};
       }},
      {"enabled_with_number", R"({"enabled":["sync",3]})", false},
      {"hub_origin_leaves_apps",
       R"({"hub_origin":"https://hub.test","issuer":"i",)"
       R"("client_id":"c","feed_url":"f"})",
       true,
       [](S& s) {
         // Only these four fields change. The apps and the work URLs are expected to keep the
         // built-in hub, as they are not derived again from hub_origin.
         s.hub_origin = "https://hub.test";
         s.issuer = "i";
         s.client_id = "c";
         s.feed_url = "f";
       }},
      {"not_an_object_array", "[]", false},
      {"not_an_object_text", R"("tenant")", false},
      {"not_an_object_null", "null", false},
      {"not_an_object_number", "42", false},
      {"invalid_utf8_in_text", "{\"tenant\":\"ac\xffme\"}", false},
      {"invalid_utf8_outside_text", "{\"tenant\":\"acme\"}\xc3", false},
      {"lone_surrogate_escape", R"({"tenant":"\ud800"})", false},
      {"garbage", "hello world", false},
      {"truncated", R"({"tenant":"acme")", false},
      {"trailing_text", R"({"tenant":"acme"} x)", false},
      {"two_objects", R"({"tenant":"a"}{"tenant":"b"})", false},
      {"comment", "{/* c */\"tenant\":\"acme\"}", false},
      {"empty_file", "", false},
      {"white_space_only", " \n\t ", false},
      {"empty_object", " {} \n", true},
      {"unicode_text", "{\"tenant\":\"caf\xc3\xa9 \\u00e9\"}", true,
       [](S& s) { s.tenant = "caf\xc3\xa9 \xc3\xa9"; }},
  };
}

}  // namespace

TEST(SettingsRead, FileTable) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that no_file cannot find a file left by the row before.
    TempDir dir;
    fs::path file = dir.path / "settings.json";
    if (c.content) {
      write_file(file, *c.content);
      auto parsed = settings::parse(*c.content);
      // read() alone cannot tell a refused text from one that happens to give the defaults. If
      // 44779.0 were accepted as a port, the record would equal defaults() all the same; only the
      // result of parse() shows the difference.
      EXPECT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error());
    }
    settings::Settings want = settings::defaults();
    // A refused row is compared with untouched defaults, which shows that no value from before the
    // error remains.
    if (c.valid) c.expect(want);
    EXPECT_EQ(settings::read(file), want);
  }
}

TEST(SettingsRead, UnreadablePathGivesDefaults) {
  TempDir dir;
  // Opening a folder may succeed and fail only on reading, so this can take a different way
  // through read() than the missing file below.
  EXPECT_EQ(settings::read(dir.path), settings::defaults());  // a folder, not a file
  EXPECT_EQ(settings::read(dir.path / "missing" / "settings.json"), settings::defaults());
}

TEST(SettingsDefaults, AppsAreTheBuiltInTable) {
  // Written out as full texts, not built with the code under test, so a change in encoding or
  // deployment constants shows up here. The order counts too. Drive carries {tenant} twice, once
  // inside next and once in the fragment.
  std::vector<settings::Pair> want = {
      {"Team", "https://team.orvantis.com/os/auth/device#t={token}&tenant={tenant}&n={n}"},
      {"Chat",
       "https://team.orvantis.com/os/auth/device?next=https%3A%2F%2Fchat.orvantis.com%2F"
       "#t={token}&tenant={tenant}&n={n}"},
      {"Finance",
       "https://team.orvantis.com/os/auth/device?next=https%3A%2F%2Ffinance.orvantis.com%2F"
       "#t={token}&tenant={tenant}&n={n}"},
      {"Plurio",
       "https://team.orvantis.com/os/auth/device?next=https%3A%2F%2Fplurio.orvantis.com%2F"
       "#t={token}&tenant={tenant}&n={n}"},
      {"Vault", "https://vault.orvantis.com/"},
      {"Webmail", "https://mail.orvantis.com/"},
      {"Drive",
       "https://team.orvantis.com/os/auth/device?next=https%3A%2F%2Fteam.orvantis.com%2Fos%2F"
       "{tenant}%2Fdrive#t={token}&tenant={tenant}&n={n}"},
  };
  EXPECT_EQ(settings::defaults().apps, want);
}

TEST(SettingsDefaults, EveryField) {
  settings::Settings s = settings::defaults();
  // Literal values again: a changed deployment constant should fail here and not pass unnoticed.
  EXPECT_EQ(s.hub_origin, "https://team.orvantis.com");
  EXPECT_EQ(s.tenant, "orvantis");
  EXPECT_EQ(s.issuer, "https://team.orvantis.com/os/oidc");
  EXPECT_EQ(s.client_id, "orvantis-agent");
  EXPECT_EQ(s.feed_url, "https://team.orvantis.com/os/api/agent/feed");
  EXPECT_TRUE(s.enabled.empty());
  EXPECT_EQ(s.bridge_port, 44779);
  EXPECT_TRUE(s.chrome_enroll);
  EXPECT_TRUE(s.shell);
  EXPECT_FALSE(s.work.enabled);
  EXPECT_EQ(s.work.person, "unknown");
  EXPECT_EQ(s.work.role, "staff");
  EXPECT_EQ(s.work.start_url, "https://team.orvantis.com/");
  std::vector<settings::Pair> bookmarks = {{"Team", "https://team.orvantis.com/"},
                                           {"Finance", "https://finance.orvantis.com/"},
                                           {"Chat", "https://team.orvantis.com/os/chat"}};
  EXPECT_EQ(s.work.bookmarks, bookmarks);
  std::map<std::string, std::vector<std::string>> allow = {{"staff", {"*.orvantis.com"}}};
  EXPECT_EQ(s.work.allow, allow);
}

TEST(SettingsJson, KeysInOrderAndReadBack) {
  settings::Settings s = settings::defaults();
  // These fields are moved away from their defaults on purpose. read() answers an error with
  // defaults(), so a round trip of an unchanged record would pass even if the text were refused.
  s.tenant = "acme";
  s.enabled = {"sync"};
  s.work = valid_work(true);
  s.bridge_port = 1;
  s.shell = false;
  auto j = settings::to_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"hub_origin",  "tenant",        "apps",    "issuer",
                                   "client_id",   "feed_url",      "enabled", "work",
                                   "bridge_port", "chrome_enroll", "shell"};
  EXPECT_EQ(keys, want);
  // dump() without an argument writes no white space, so the comparison covers key order as well
  // as values.
  EXPECT_EQ(j["work"].dump(),
            R"({"enabled":true,"person":"ada","role":"lead","start_url":"https://x.test/",)"
            R"("bookmarks":[["Home","https://x.test/"]],"allow":{"lead":["*.x.test","y.test"]}})");
  // Index 6 is the last of the seven default apps and element 0 its label, so the pairs are
  // written as arrays in list order.
  EXPECT_EQ(j["apps"][6][0], "Drive");

  TempDir dir;
  // Indented this time: the reader must not depend on the compact form.
  write_file(dir.path / "s.json", j.dump(2));
  EXPECT_EQ(settings::read(dir.path / "s.json"), s);
}

TEST(SettingsLoad, MissingSettingsFileIgnoresDataFolderFile) {
  EnvGuard env({"KOR_DATA_DIR", "KOR_SETTINGS"});
  TempDir dir;
  // A valid file with a value of its own. If load() fell back to the data folder further down,
  // "acme" would show up in place of the defaults.
  write_file(dir.path / "settings.json", R"({"tenant":"acme"})");
  EnvGuard::set("KOR_DATA_DIR", dir.path.string());

  EnvGuard::unset("KOR_SETTINGS");
  EXPECT_EQ(settings::settings_path(), dir.path / "settings.json");
  EXPECT_EQ(settings::load().tenant, "acme");

  // This file does not exist yet. The path must still be returned, and load() must give the
  // defaults.
  EnvGuard::set("KOR_SETTINGS", (dir.path / "elsewhere.json").string());
  EXPECT_EQ(settings::settings_path(), dir.path / "elsewhere.json");
  EXPECT_EQ(settings::load(), settings::defaults());

  write_file(dir.path / "elsewhere.json", R"({"tenant":"other"})");
  // The same path now has a file, and the next load() must see it, so an earlier result may not be
  // kept.
  EXPECT_EQ(settings::load().tenant, "other");
}

TEST(SettingsDataDir, Rules) {
  // An empty optional means the variable is unset, which differs from the empty text in
  // empty_data_dir_used_as_given.
  struct Case {
    const char* name;
    std::optional<std::string> data_dir, home;
    fs::path want;
  };
  const Case cases[] = {
      {"relative_data_dir", "some/rel dir", "/home/x", "some/rel dir"},
      {"absolute_data_dir", "/var/tmp/kor data/", std::nullopt, "/var/tmp/kor data/"},
      {"empty_data_dir_used_as_given", "", "/home/x", ""},
      {"data_dir_not_utf8_falls_to_home", "bad\xff", "/home/x",
       "/home/x/Library/Application Support/ORVANTIS Agent"},
      {"home_set", std::nullopt, "/home/x", "/home/x/Library/Application Support/ORVANTIS Agent"},
      {"home_with_slash", std::nullopt, "/home/x/",
       "/home/x/Library/Application Support/ORVANTIS Agent"},
      {"home_unset", std::nullopt, std::nullopt, "Library/Application Support/ORVANTIS Agent"},
  };
  EnvGuard env({"KOR_DATA_DIR", "HOME", "KOR_SETTINGS"});
  // Must be cleared, or a value from the surrounding environment would decide settings_path() for
  // all rows.
  EnvGuard::unset("KOR_SETTINGS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared in each row, so nothing carries over from the row before.
    c.data_dir ? EnvGuard::set("KOR_DATA_DIR", *c.data_dir) : EnvGuard::unset("KOR_DATA_DIR");
    c.home ? EnvGuard::set("HOME", *c.home) : EnvGuard::unset("HOME");
    // Compared as text, because path equality ignores repeated separators: /home/x//Library would
    // equal /home/x/Library and hide a doubled slash.
    EXPECT_EQ(settings::data_dir().string(), c.want.string());
    // For the empty folder this is plain "settings.json", relative to the working folder.
    EXPECT_EQ(settings::settings_path(), c.want / "settings.json");
  }
}
