/*
 * Checks the device record's text forms, its store and cache, the origin rules, seed decoding,
 * signing and the clipping of names. Pure functions run over tables of inputs and expected
 * results. Tests that touch the store run in a fixture that points the file store at a fresh
 * directory and empties the cache, which is shared by the whole process. Signing is compared with
 * a published Ed25519 vector, so an error shared by signer and verifier would still show.
 */
#include "hub/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// RFC 8032, test 1: the seed and its signature of the empty message.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kSigHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Reads two hex digits per byte, so "9d61" gives the bytes 157 and 97. An odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
crypto::Bytes unhex(std::string_view h) {
  crypto::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string seed_b64() {
  return crypto::b64_encode(unhex(kSeedHex));
}

// The fields are filled by position in the struct's order (id, origin, tenant, person, seed),
// which differs from the order in the JSON.
hub::Device sample() {
  return {"dev-1", "https://team.orvantis.com", "orvantis", "Ana Lima", seed_b64()};
}

// Each test gets a file store of its own.
class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/kor-hubdev-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    // Runs after the variable is set because it deletes from the store as well as emptying the
    // cache; the cache may still hold a record from an earlier test.
    hub::forget_device();
  }
  void TearDown() override {
    unsetenv("KOR_STORE_FILE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST(Device, JsonIsCompactInFixedKeyOrder) {
  EXPECT_EQ(hub::device_json(sample()),
            "{\"id\":\"dev-1\",\"seed\":\"" + seed_b64() +
                "\",\"origin\":\"https://team.orvantis.com\",\"tenant\":\"orvantis\","
                "\"person\":\"Ana Lima\"}");
  EXPECT_EQ(hub::parse_device(hub::device_json(sample())), sample());
}

TEST(Device, ParsesBothShapesAndRefusesCorruptOnes) {
  // Each field has its own letter, so a parser that swaps two fields fails. The array case lists
  // them as i, s, o, t, p: the written order, not the struct's.
  hub::Device d{"i", "o", "t", "p", "s"};
  struct Case {
    const char* text;
    std::optional<hub::Device> want;
  } cases[] = {
      {R"({"person":"p","tenant":"t","origin":"o","seed":"s","id":"i","extra":1})", d},
      {R"(["i","s","o","t","p"])", d},
      {R"({"id":"i","seed":"s","origin":"o","tenant":"t"})", std::nullopt},
      {R"({"id":1,"seed":"s","origin":"o","tenant":"t","person":"p"})", std::nullopt},
      {R"(["i","s","o","t"])", std::nullopt},
      {R"(["i","s","o","t","p","x"])", std::nullopt},
      {R"(["i","s","o","t",null])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"\"text\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::parse_device(c.text), c.want) << c.text;
}

TEST_F(StoreDir, PutLoadForgetThroughTheStoreAndCache) {
  EXPECT_EQ(hub::load_device(), std::nullopt);
  ASSERT_TRUE(hub::put_device(sample()));
  EXPECT_EQ(hub::load_device(), sample());

  // The cache answers even when the stored text changes behind it...
  std::ofstream(dir_ / "store.device", std::ios::trunc) << "garbage";
  EXPECT_EQ(hub::load_device(), sample());
  // ...and a put replaces what was cached.
  auto other = sample();
  other.id = "dev-2";
  ASSERT_TRUE(hub::put_device(other));
  EXPECT_EQ(hub::load_device(), other);

  hub::forget_device();
  EXPECT_FALSE(fs::exists(dir_ / "store.device"));
  // With the cache empty this load has to go to the store, so it shows that both copies are gone.
  EXPECT_EQ(hub::load_device(), std::nullopt);

  // A corrupt stored record behaves like none and is not cached.
  std::ofstream(dir_ / "store.device") << "[1,2]";
  // "[1,2]" is valid JSON, but an array must have exactly five elements, so the parser refuses it.
  EXPECT_EQ(hub::load_device(), std::nullopt);
  std::ofstream(dir_ / "store.device", std::ios::trunc) << hub::device_json(sample());
  // Nothing emptied the cache since the failed load, so finding the record now proves that the
  // failure was not remembered.
  EXPECT_EQ(hub::load_device(), sample());
}

// A load that reads the record just before a forget could fill the cache just after it. The reader
// thread keeps loads running to hit that gap, over 300 rounds.
TEST_F(StoreDir, ForgetIsNeverUndoneByALoadInFlight) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)hub::load_device();
  });
  int resurrected = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(hub::put_device(sample()));
    hub::forget_device();
    // The reader never puts a record, so one found here can only have come from a load that
    // outlived the forget.
    if (hub::load_device()) ++resurrected;
  }
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(resurrected, 0);
}

// White space goes first and slashes second, otherwise the slashes before trailing blanks would
// stay. The escaped bytes are U+00A0 and U+3000. Letter case and inner double slashes are kept.
TEST(Device, NormOrigin) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://team.orvantis.com", "https://team.orvantis.com"},
      {"  https://team.orvantis.com///  ", "https://team.orvantis.com"},
      {"\xC2\xA0https://a.orvantis.com/\xE3\x80\x80", "https://a.orvantis.com"},
      {"https://a.orvantis.com//x//", "https://a.orvantis.com//x"},
      {"HTTPS://Team.Orvantis.com/", "HTTPS://Team.Orvantis.com"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::norm_origin(c.in), c.out) << c.in;
}

// The domain must match at a dot, so a longer name that merely ends in the same letters is
// refused, as is an empty first label. Port, path, user part and letter case do not matter.
TEST(Device, OriginAllowedOnlyForHttpsOnTheCompanyDomain) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"https://orvantis.com", true},
      {"https://team.orvantis.com", true},
      {"https://a.b.c.orvantis.com:8443/path?q#f", true},
      {"https://TEAM.ORVANTIS.COM", true},
      {"https://user:pw@team.orvantis.com", true},
      {"http://team.orvantis.com", false},
      {"https://evilorvantis.com", false},
      {"https://orvantis.com.evil.net", false},
      {"https://team.orvantis.co", false},
      {"https://.orvantis.com", false},
      {"wss://team.orvantis.com", false},
      {"team.orvantis.com", false},
      {"https://", false},
      {"junk", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::origin_allowed(c.origin), c.ok) << c.origin;
}

TEST(Device, KeyRefusesSeedsThatAreNotCanonical32Bytes) {
  EXPECT_TRUE(hub::key(seed_b64()));
  std::string unpadded = seed_b64();
  unpadded.pop_back();  // 43 characters, padding missing
  EXPECT_FALSE(hub::key(unpadded));
  // 48 bytes encode to 64 characters without padding and decode without error, so only the length
  // check can refuse this one.
  auto long_seed = hub::key(crypto::b64_encode(crypto::Bytes(48, 7)));
  ASSERT_FALSE(long_seed);
  EXPECT_EQ(long_seed.error(), "bad device key");
  EXPECT_FALSE(hub::key("not base64!"));
  EXPECT_FALSE(hub::key(""));
}

TEST(Device, SignTextMatchesTheReferenceVectorAndVerifies) {
  auto sig = hub::sign_text(seed_b64(), "");
  ASSERT_TRUE(sig) << sig.error();
  // Ed25519 signatures are deterministic, so the exact text can be compared: 64 bytes give 88
  // base64 characters.
  EXPECT_EQ(*sig, crypto::b64_encode(unhex(kSigHex)));
  EXPECT_EQ(sig->size(), 88u);

  std::string msg = "1767139200.GET./os/api/agent/status.";
  auto s2 = hub::sign_text(seed_b64(), msg);
  ASSERT_TRUE(s2);
  crypto::Seed seed{};
  auto raw = unhex(kSeedHex);
  std::copy(raw.begin(), raw.end(), seed.begin());
  auto pub = crypto::ed25519_public(seed);
  ASSERT_TRUE(pub);
  auto sig_bytes = crypto::b64_decode(*s2);
  ASSERT_TRUE(sig_bytes);
  EXPECT_TRUE(crypto::ed25519_verify(*pub, crypto::bytes_of(msg), *sig_bytes));
  EXPECT_FALSE(crypto::ed25519_verify(*pub, crypto::bytes_of(msg + "x"), *sig_bytes));

  EXPECT_EQ(hub::sign_text("broken", "x").error(), hub::key("broken").error());
}

TEST(Device, ClipDropsControlsAndKeepsSixtyCharacters) {
  EXPECT_EQ(hub::clip("Ana\tLima\r\n"), "AnaLima");
  // The literal is split because a hex escape takes every hex digit after it: "\x7fb" would be a
  // single escape. U+0085 is a C1 control and goes; U+00A0 lies just past that range and stays.
  EXPECT_EQ(hub::clip("a\x7f"
                      "b\xC2\x85"
                      "c\xC2\xA0"
                      "d"),
            "abc\xC2\xA0"
            "d");
  std::string hundred(100, 'x');
  EXPECT_EQ(hub::clip(hundred), std::string(60, 'x'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";  // é, two bytes each
  // The limit counts characters, not bytes: 60 characters of two bytes each are 120 bytes.
  EXPECT_EQ(hub::clip(wide), wide.substr(0, 120));
  EXPECT_EQ(hub::clip(""), "");
}
