#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/keychain/keyring_suite.h"
#include "platform/keychain/test_keyring.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::IsEmpty;

std::string repeat(std::string_view unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Unicode scalar values in well-formed UTF-8.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spill(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "kor-store-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

// ---- file store ----------------------------------------------------------------------------

class FileStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    env_ = std::make_unique<Env>("KOR_STORE_FILE", (dir_ / "agent").c_str());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path item(std::string_view key) const { return dir_ / ("agent." + std::string(key)); }
  // The names of everything in the folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Env> env_;
};

TEST_F(FileStoreTest, ItemFileHoldsExactlyTheText) {
  ASSERT_TRUE(store::put("device", "{\"id\":1}"));
  EXPECT_EQ(slurp(item("device")), "{\"id\":1}");
  EXPECT_EQ(names(), std::set<std::string>{"agent.device"});
  EXPECT_EQ(store::get("device"), "{\"id\":1}");
  EXPECT_EQ(store::get("session"), std::nullopt);
  store::del("device");
  EXPECT_FALSE(fs::exists(item("device")));
  EXPECT_EQ(store::get("device"), std::nullopt);
  store::del("device");  // a second delete is quietly nothing
}

TEST_F(FileStoreTest, ValuesAreSplitByCharactersNotBytes) {
  const std::string e_acute = "\xc3\xa9";            // 2 bytes
  const std::string euro = "\xe2\x82\xac";           // 3 bytes
  const std::string key_emoji = "\xf0\x9f\x94\x91";  // 4 bytes
  struct Case {
    const char* name;
    std::string value;
    size_t parts;  // 0: stored whole
    size_t first_part_bytes;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"800 ascii", std::string(800, 'a'), 0, 0},
      {"801 ascii", std::string(801, 'a'), 2, 800},
      {"800 two-byte", repeat(e_acute, 800), 0, 0},
      {"801 two-byte", repeat(e_acute, 801), 2, 1600},
      {"1600 ascii", std::string(1600, 'b'), 2, 800},
      {"1601 ascii", std::string(1601, 'b'), 3, 800},
      // Byte 800 falls inside the second euro sign: the cut goes after the first one.
      {"euro across byte 800", std::string(799, 'c') + euro + euro, 2, 802},
      {"emoji as the 800th", std::string(799, 'd') + key_emoji + "xy", 2, 803},
      {"emoji as the 801st", std::string(800, 'd') + key_emoji, 2, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::put("session", c.value));
    EXPECT_EQ(store::get("session"), c.value);
    if (c.parts == 0) {
      EXPECT_EQ(slurp(item("session")), c.value);
      EXPECT_EQ(names(), std::set<std::string>{"agent.session"});
    } else {
      EXPECT_EQ(slurp(item("session")), "kor-chunks:" + std::to_string(c.parts));
      std::string joined;
      for (size_t i = 0; i < c.parts; ++i) {
        auto part = slurp(item("session#" + std::to_string(i)));
        ASSERT_TRUE(part) << i;
        if (i == 0) {
          EXPECT_EQ(part->size(), c.first_part_bytes);
        }
        if (i + 1 < c.parts) {
          EXPECT_EQ(chars(*part), 800u) << i;
        }
        EXPECT_LE(chars(*part), 800u) << i;
        EXPECT_GT(part->size(), 0u) << i;
        joined += *part;
      }
      EXPECT_EQ(joined, c.value);
      EXPECT_EQ(names().size(), c.parts + 1) << "no stray files";
    }
    store::del("session");
    EXPECT_THAT(names(), IsEmpty());
  }
}

TEST(StoreMarker, RecognisesOnlyUnsigned64BitCounts) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<uint64_t> count;
  };
  const Case cases[] = {
      {"kor-chunks:0", 0},
      {"kor-chunks:2", 2},
      {"kor-chunks:+3", 3},
      {"kor-chunks:007", 7},
      {"kor-chunks:18446744073709551615", kMax},
      {"kor-chunks:18446744073709551616", std::nullopt},
      {"kor-chunks:99999999999999999999999", std::nullopt},
      {"kor-chunks:", std::nullopt},
      {"kor-chunks:+", std::nullopt},
      {"kor-chunks:a", std::nullopt},
      {"kor-chunks:-1", std::nullopt},
      {"kor-chunks:++1", std::nullopt},
      {"kor-chunks:+-1", std::nullopt},
      {"kor-chunks: 1", std::nullopt},
      {"kor-chunks:1 ", std::nullopt},
      {"kor-chunks:1a", std::nullopt},
      {"kor-chunks:0x10", std::nullopt},
      {"kor-chunks:\xef\xbc\x91", std::nullopt},  // a full-width digit one
      {"Kor-chunks:1", std::nullopt},
      {" kor-chunks:1", std::nullopt},
      {"kor-chunk:1", std::nullopt},
      {"kor-chunks", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store::marker_count(c.text), c.count) << c.text;
}

TEST_F(FileStoreTest, ValuesThatOnlyLookLikeMarkersReadBackAsThemselves) {
  struct Case {
    std::string stored;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"kor-chunks:0", ""},
      {"kor-chunks:", "kor-chunks:"},
      {"kor-chunks:x", "kor-chunks:x"},
      {"kor-chunks:+", "kor-chunks:+"},
      {"kor-chunks:18446744073709551616", "kor-chunks:18446744073709551616"},
      {"kor-chunks:1", std::nullopt},  // a real marker whose part is missing
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::raw_put("claim", c.stored));
    EXPECT_EQ(store::get("claim"), c.read) << c.stored;
  }
}

TEST_F(FileStoreTest, AMissingPartMakesTheWholeValueNothing) {
  const std::string value =
      std::string(800, 'a') + std::string(800, 'b') + std::string(800, 'c') + "d";  // four parts
  for (int gone : {0, 1, 3}) {
    SCOPED_TRACE(gone);
    ASSERT_TRUE(store::put("session", value));
    ASSERT_EQ(store::get("session"), value);
    fs::remove(item("session#" + std::to_string(gone)));
    EXPECT_EQ(store::get("session"), std::nullopt);
    // Deleting stops at the gap: the marker and the parts before it go.
    store::del("session");
    std::set<std::string> left;
    for (int i = gone + 1; i < 4; ++i) left.insert("agent.session#" + std::to_string(i));
    EXPECT_EQ(names(), left);
    for (const auto& name : left) fs::remove(dir_ / name);
  }
}

TEST_F(FileStoreTest, HugeMarkerCountsStopAtTheFirstMissingPart) {
  for (const char* marker : {"kor-chunks:18446744073709551615", "kor-chunks:1000000000000"}) {
    SCOPED_TRACE(marker);
    ASSERT_TRUE(store::raw_put("session", marker));
    ASSERT_TRUE(store::raw_put("session#0", "zero"));
    ASSERT_TRUE(store::raw_put("session#1", "one"));
    ASSERT_TRUE(store::raw_put("session#3", "three"));  // beyond the gap: not reached
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(store::get("session"), std::nullopt);
    store::del("session");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(names(), std::set<std::string>{"agent.session#3"});
    fs::remove(item("session#3"));
  }
}

TEST_F(FileStoreTest, NewValueRemovesTheOldPartsItNoLongerUses) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    size_t after_parts;
  };
  const Case cases[] = {
      {"short over chunked", std::string(2000, 'o'), "short", 0},
      {"empty over chunked", std::string(801, 'o'), "", 0},
      {"fewer parts over more", std::string(3201, 'o'), std::string(801, 'n'), 2},
      {"more parts over fewer", std::string(801, 'o'), std::string(2401, 'n'), 4},
      {"chunked over short", "short", std::string(1601, 'n'), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::put("session", c.before));
    ASSERT_TRUE(store::put("session", c.after));
    EXPECT_EQ(store::get("session"), c.after);
    std::set<std::string> expected{"agent.session"};
    for (size_t i = 0; i < c.after_parts; ++i)
      expected.insert("agent.session#" + std::to_string(i));
    EXPECT_EQ(names(), expected);
    store::del("session");
  }
}

// A failing write leaves either the earlier value or nothing, and never a part without a marker.
// An item path taken by a folder that holds a file makes that one write fail.
TEST_F(FileStoreTest, FailedPutKeepsWhatItCanAndLeavesNoStrayParts) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    const char* blocked;
    std::optional<std::string> read_after;
  };
  const Case cases[] = {
      // The new parts do not touch the single old item, which stays readable.
      {"chunked over short, a part fails", "old", std::string(2401, 'n'), "session#2", "old"},
      {"chunked over nothing, the marker fails", std::nullopt, std::string(1601, 'n'), "session",
       std::nullopt},
      // The new parts take the old parts' names: the old value goes first.
      {"chunked over chunked, a part fails", std::string(801, 'o'), std::string(2401, 'n'),
       "session#2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_TRUE(store::put("session", *c.before));
    }
    fs::create_directory(item(c.blocked));
    spill(item(c.blocked) / "keep", "x");

    auto r = store::put("session", c.after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_EQ(store::get("session"), c.read_after);

    std::set<std::string> expected{std::string("agent.") + c.blocked};
    if (c.read_after) expected.insert("agent.session");
    EXPECT_EQ(names(), expected) << "no parts and no temporary files left";
    fs::remove_all(item(c.blocked));
    store::del("session");
  }
}

TEST_F(FileStoreTest, WritesAreMode0600WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    spill(item("device"), "older");
    fs::permissions(item("device"), fs::perms(0644));
    auto a = store::put("device", "short");
    auto b = store::put("session", std::string(1601, 's'));
    ::umask(old);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    for (const char* key : {"device", "session", "session#0", "session#1", "session#2"}) {
      struct stat st {};
      ASSERT_EQ(::stat(item(key).c_str(), &st), 0) << key;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << key;
    }
    EXPECT_EQ(names().size(), 5u) << "no temporary files left";
    store::del("device");
    store::del("session");
  }
}

TEST_F(FileStoreTest, WriteFailureGivesTheSystemsText) {
  Env env("KOR_STORE_FILE", (dir_ / "missing-folder" / "agent").c_str());
  auto r = store::put("device", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(store::get("device"), std::nullopt);
  store::del("device");
}

TEST_F(FileStoreTest, OnlyUtf8TextIsStoredOrRead) {
  ASSERT_TRUE(store::put("claim", "123456"));
  for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    auto r = store::put("claim", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The value to store is not valid UTF-8 text.");
    EXPECT_EQ(store::get("claim"), "123456") << "the old value stays";
  }
  spill(item("identity"), "ok|\xff");
  EXPECT_EQ(store::get("identity"), std::nullopt);
  spill(item("identity"), "ok|\xe2\x82\xac");
  EXPECT_EQ(store::get("identity"), "ok|\xe2\x82\xac");
  fs::create_directory(item("folder"));
  EXPECT_EQ(store::get("folder"), std::nullopt);
}

TEST_F(FileStoreTest, TheVariableIsReadOnEveryCall) {
  ASSERT_TRUE(store::put("device", "first"));
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  {
    Env env("KOR_STORE_FILE", (other / "x").c_str());
    EXPECT_EQ(store::get("device"), std::nullopt);
    ASSERT_TRUE(store::put("device", "second"));
    EXPECT_EQ(slurp(other / "x.device"), "second");
  }
  EXPECT_EQ(store::get("device"), "first");
}

TEST_F(FileStoreTest, EmptyVariableKeepsHiddenFilesInTheCurrentFolder) {
  const fs::path here = dir_ / "cwd";
  fs::create_directory(here);
  const fs::path before = fs::current_path();
  fs::current_path(here);
  Env env("KOR_STORE_FILE", "");
  auto r = store::put("device", "d");
  auto c = store::put("session", std::string(801, 's'));
  auto read = store::get("device");
  auto read_session = store::get("session");
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(here)) files.insert(e.path().filename().string());
  store::del("device");
  store::del("session");
  const bool emptied = fs::is_empty(here);
  fs::current_path(before);

  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(read, "d");
  EXPECT_EQ(read_session, std::string(801, 's'));
  EXPECT_EQ(files, (std::set<std::string>{".device", ".session", ".session#0", ".session#1"}));
  EXPECT_TRUE(emptied);
}

TEST(StoreFriendly, KeychainTroubleBecomesTheFixedText) {
  struct Case {
    std::string error;
    bool fixed;
  };
  const Case cases[] = {
      {"keychain: write: the keyring is locked (Cannot create an item in a locked collection)",
       true},
      {"The specified item could not be found in the KEYCHAIN.", true},
      {"No Storage available", true},
      {"errSecInteractionNotAllowed -25307", true},
      {"code 25293", true},
      {"Not authorized to access", true},
      {"Authorization denied", true},
      {"No such file or directory", false},
      {"Permission denied", false},
      {"key chain", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::internal::CaptureStderr();
    const std::string text = store::friendly(c.error);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.fixed) {
      EXPECT_EQ(text, store::kKeychainUnavailable);
      EXPECT_EQ(err, "store: " + c.error + "\n");
    } else {
      EXPECT_EQ(text, c.error);
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_EQ(store::kKeychainUnavailable,
            "The Mac keychain is not available (locked or missing). Open Keychain Access, "
            "unlock or reset the login keychain, then try again.");
}

// ---- keychain store ------------------------------------------------------------------------

class KeychainStoreTest : public keychain::KeyringSuite {
 protected:
  Env no_file_{"KOR_STORE_FILE", nullptr};
};

TEST_F(KeychainStoreTest, ShortAndChunkedValuesRoundTrip) {
  ASSERT_TRUE(store::put("device", "{\"id\":\"d-1\"}"));
  EXPECT_EQ(store::get("device"), "{\"id\":\"d-1\"}");
  EXPECT_EQ(lookup("device"), "{\"id\":\"d-1\"}");

  const std::string token = repeat("\xc3\xa9", 800) + std::string(801, 't');  // 1601 characters
  ASSERT_TRUE(store::put("session", token));
  EXPECT_EQ(store::get("session"), token);
  EXPECT_EQ(lookup("session"), "kor-chunks:3");
  EXPECT_EQ(lookup("session#0"), repeat("\xc3\xa9", 800));
  EXPECT_EQ(lookup("session#1"), std::string(800, 't'));
  EXPECT_EQ(lookup("session#2"), "t");

  ASSERT_TRUE(store::put("session", "short"));
  EXPECT_EQ(store::get("session"), "short");
  for (const char* part : {"session#0", "session#1", "session#2"}) EXPECT_EQ(lookup(part), "");

  ASSERT_TRUE(store::put("session", token));
  store::del("session");
  EXPECT_EQ(store::get("session"), std::nullopt);
  for (const char* gone : {"session", "session#0", "session#1", "session#2"})
    EXPECT_EQ(lookup(gone), "") << gone;
  EXPECT_EQ(store::get("device"), "{\"id\":\"d-1\"}") << "other keys are untouched";
}

TEST_F(KeychainStoreTest, MissingPartReadsAsNothing) {
  ASSERT_TRUE(store::put("session", std::string(1700, 'p')));
  store::raw_del("session#1");
  EXPECT_EQ(store::get("session"), std::nullopt);
  store::del("session");
  EXPECT_EQ(lookup("session"), "");
  EXPECT_EQ(lookup("session#0"), "");
  EXPECT_EQ(lookup("session#2"), std::string(100, 'p')) << "beyond the gap";
  store::raw_del("session#2");
}

TEST_F(KeychainStoreTest, LockedKeychainRefusesPutWithTheFixedTextAndGetIsQuiet) {
  ASSERT_TRUE(store::put("device", "kept"));
  ASSERT_TRUE(ring_->lock());

  testing::internal::CaptureStderr();
  auto r = store::put("device", "new");
  const std::string put_err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store::kKeychainUnavailable);
  EXPECT_THAT(put_err, HasSubstr("store: keychain: "));

  testing::internal::CaptureStderr();
  auto got = store::get("device");
  const std::string get_err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(get_err, "");
  store::del("device");
}

TEST(KeychainStoreAbsent, NoSecretServiceMeansTheFixedTextAndNothingToRead) {
  const fs::path dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  Env no_file("KOR_STORE_FILE", nullptr);
  Env dead("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
  const auto t0 = std::chrono::steady_clock::now();

  testing::internal::CaptureStderr();
  auto r = store::put("session", std::string(1601, 'x'));
  auto got = store::get("device");
  store::del("device");
  const std::string err = testing::internal::GetCapturedStderr();
  fs::remove_all(dir);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store::kKeychainUnavailable);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_THAT(err, HasSubstr("store: keychain: "));
  EXPECT_THAT(err, HasSubstr("store get device: keychain: "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
