#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logsafe/logsafe.h"

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A tag that differs on every call, so repeated runs in one process register fresh secrets.
std::string fresh() {
  static int round = 0;
  std::string tag;
  for (int n = round++; tag.empty() || n > 0; n /= 26) tag += static_cast<char>('A' + n % 26);
  return tag;
}

class Redact : public testing::TestWithParam<Case> {};

TEST_P(Redact, Line) {
  EXPECT_EQ(logsafe::redact(GetParam().in), GetParam().out);
}

const std::string HEX32 = "0123456789abcdef0123456789ABCDEF";
const std::string MIXED39 = "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGhIjKlM";
const std::string DIGIT32 = "abcdefghijklmnopqrstuvwxyzabcde1";

// Kept: looks nothing like a secret.
const Case PLAIN[] = {
    {"empty", "", ""},
    {"words", "module: started notes pid 42", "module: started notes pid 42"},
    {"non_ascii", "caf\xc3\xa9 \xe2\x9c\x93 ok", "caf\xc3\xa9 \xe2\x9c\x93 ok"},
};
INSTANTIATE_TEST_SUITE_P(Plain, Redact, testing::ValuesIn(PLAIN),
                         [](auto& i) { return std::string(i.param.name); });

// Authentication headers: the name and its first space, ':' or '=' stay, the rest goes.
const Case HEADERS[] = {
    {"authorization_bearer", "Authorization: Bearer abc", "Authorization:<redacted>"},
    {"orvantis_header", "x-orvantis-signature=ed25519=AAAA", "x-orvantis-signature=<redacted>"},
    {"letter_before_needle", "hauthorization: x", "hauthorization: x"},
    {"digit_before_needle", "1cookie: x", "1cookie: x"},
    {"underscore_before_needle", "_cookie: x", "_cookie:<redacted>"},
    {"non_ascii_before_needle",
     "\xc3\xa9"
     "cookie: x",
     "\xc3\xa9"
     "cookie:<redacted>"},
    {"bearer_anywhere", "my bearer x", "my bearer <redacted>"},
    {"bearer_inside_word", "xbearer token", "xbearer <redacted>"},
    {"bearer_needs_blank", "bearer", "bearer"},
    {"cookie", "hub: sent Cookie: sid=1", "hub: sent Cookie:<redacted>"},
    {"set_cookie", "Set-Cookie: a=b; Path=/", "Set-Cookie:<redacted>"},
    {"kor_header", "X-Kor-Device abc", "X-Kor-Device <redacted>"},
    {"upper_case", "AUTHORIZATION=Basic zz", "AUTHORIZATION=<redacted>"},
    {"earliest_needle_wins", "a x-kor-id=1 then authorization: z", "a x-kor-id=<redacted>"},
    {"later_counting_occurrence", "hauthorization then authorization=zz",
     "hauthorization then authorization=<redacted>"},
    {"no_separator_after", "see authorization", "see authorization<redacted>"},
    // A carriage return differs from '-' only in bit 5, which the case-blind comparison ignores
    // for letters alone.
    {"carriage_return_is_no_dash", "see x\rkor-device and so on", "see x\rkor-device and so on"},
    {"long_name_at_the_end", "...... set-COOKIE:x", "...... set-COOKIE:<redacted>"},
};
INSTANTIATE_TEST_SUITE_P(Headers, Redact, testing::ValuesIn(HEADERS),
                         [](auto& i) { return std::string(i.param.name); });

// Token parameters after "#t=", "n=" and "t=".
const Case PARAMS[] = {
    {"all_three", "/p?n=abc&t=xyz#t=q1", "/p?n=<redacted>&t=<redacted>#t=<redacted>"},
    {"single_quote_stays", "open ?t='abc-1' now", "open ?t='<redacted>' now"},
    {"double_quote_stays", "t=\"x\"", "t=\"<redacted>\""},
    {"upper_case_marker", "N=ABC", "N=<redacted>"},
    {"hash_marker_anywhere", "x#t=abc", "x#t=<redacted>"},
    {"letter_before_marker", "count=5 at=7", "count=5 at=7"},
    {"empty_value", "a t= b", "a t= b"},
    {"only_one_quote_skipped", "t=\"\"abc", "t=\"\"abc"},
    // The first pass consumes "n" as its value, so the "n=" pass no longer sees it.
    {"passes_in_order", "#t=n=x", "#t=<redacted>=x"},
    {"earlier_value_takes_marker", "#t=a_n=x", "#t=<redacted>=x"},
    // "n=" is looked for before "t=" masks "a_n", so it keeps its value.
    {"later_value_leaves_marker", "t=a_n=x", "t=<redacted>=<redacted>"},
    {"own_value_takes_marker", "n=a_n=x", "n=<redacted>=x"},
    {"hash_marker_shares_value", "#t='ab' t=cd", "#t='<redacted>' t=<redacted>"},
};
INSTANTIATE_TEST_SUITE_P(Params, Redact, testing::ValuesIn(PARAMS),
                         [](auto& i) { return std::string(i.param.name); });

// Values after secret-sounding keys: at least 4 word characters with a digit.
const Case KEYS[] = {
    {"pin_is_number", "PIN is 123456", "PIN is <redacted>"},
    {"pin_letters_only", "pin: abcdef", "pin: abcdef"},
    {"code_too_short", "code=123", "code=123"},
    {"code_four", "code=1234", "code=<redacted>"},
    {"four_separators", "pin:   123456", "pin:   <redacted>"},
    {"five_separators", "pin:    123456", "pin:    123456"},
    {"underscores_past_four", "seed_____12", "seed_____12"},
    {"quoted", "pin=\"1234\"", "pin=\"<redacted>\""},
    {"inside_word", "spinach1234", "spin<redacted>"},
    {"suffix_key", "monkey_a1b2c3", "monkey_<redacted>"},
    {"no_digit", "keyboard", "keyboard"},
    {"passcode", "passcode: 9876", "passcode: <redacted>"},
    {"password", "password=hunter22", "password=<redacted>"},
    {"otp", "otp=12ab", "otp=<redacted>"},
    {"token_is", "token is 12345", "token is <redacted>"},
    {"upper_is_not_skipped", "Token IS 12345", "Token IS 12345"},
    {"secret", "client secret: s3cr3t", "client secret: <redacted>"},
};
INSTANTIATE_TEST_SUITE_P(Keys, Redact, testing::ValuesIn(KEYS),
                         [](auto& i) { return std::string(i.param.name); });

std::string times(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Key names crowded into one run of word characters, where a value may hold further names and
// its digit may come late. Each name is looked at once, in pass order, and a masked value hides
// the names inside it from later looks.
const Case KEY_RUNS[] = {
    {"repeated_no_digit", "keykeykey", "keykeykey"},
    {"repeated_digit_last", "keykeykey1", "key<redacted>"},
    {"repeated_long_no_digit", times("key", 3000), times("key", 3000)},
    {"repeated_long_digit_last", times("key", 3000) + "7", "key<redacted>"},
    {"spinning_no_digit", times("spinning", 1000), times("spinning", 1000)},
    {"spinning_digit_last", times("spinning", 1000) + "7", "spin<redacted>"},
    {"value_holds_next_name", "pinpin1", "pin<redacted>"},
    {"value_too_short", "pinpi1", "pinpi1"},
    {"later_name_masked_inside", "pin1234pin5678", "pin<redacted>"},
    {"dash_is_separator_and_word", "pin-pin-pin-12", "pin-<redacted>"},
    {"digit_late_after_dashes", "pin-x-pin-x-pin-1", "pin-<redacted>"},
    {"digit_before_name", "9keykeykey", "9keykeykey"},
    {"digit_before_every_value", "1pinabcd", "1pinabcd"},
    {"short_then_long", "pin abc pin 1234", "pin abc pin <redacted>"},
    {"next_run_after_blank", "keykey keykey1", "keykey <redacted>"},
    {"is_in_run", "pinis pinis 1234", "pinis pinis <redacted>"},
    {"separators_then_is", "pin: is 1234", "pin: is <redacted>"},
    {"mixed_case_names", "KEYkeyKeY123", "KEY<redacted>"},
    // "code" runs before "passcode", "token" before "secret", "otp" before "key".
    {"code_inside_passcode", "passcode1234", "passcode<redacted>"},
    {"token_inside_secret", "secretoken12", "secret<redacted>"},
    {"otp_after_key", "keyotp12ab", "keyotp<redacted>"},
    {"earlier_pass_hides_later_key", "pin1234key5678", "pin<redacted>"},
    {"earlier_pass_leaves_later_key", "key5678 pin1234", "key<redacted> pin<redacted>"},
    {"five_separators_then_run", "key:::::key1234", "key:::::key<redacted>"},
    // The run without a digit ends at the blank, but the last key's value starts past it.
    {"last_key_reaches_past_run", "keykeykey____is 1234", "keykeykey____is <redacted>"},
    // "pin" masks its value, so "code" (after its own first mask) finds the 23 bytes before that
    // mask without a digit; "key" later asks from the '1' before them, which is no part of them.
    {"clean_stretch_moved_by_earlier_mask", "code5678 key1code" + times("x", 20) + "pin1234",
     "code<redacted> key<redacted><redacted>"},
    // "code" finds such a stretch; "token" masks it with the '1' before it, so it is gone when
    // "key" asks where it was.
    {"clean_stretch_masked_later", "token1code" + times("x", 20) + "pin1234 key5678 key5678",
     "token<redacted><redacted> key<redacted> key<redacted>"},
    {"names_in_letters_no_digit", "xxpinyyokeyzzcodeww", "xxpinyyokeyzzcodeww"},
    {"names_in_letters_digit_last", "xxpinyyokeyzzcodeww5", "xxpin<redacted>"},
};
INSTANTIATE_TEST_SUITE_P(KeyRuns, Redact, testing::ValuesIn(KEY_RUNS),
                         [](auto& i) { return std::string(i.param.name); });

// Runs of blob characters.
const Case BLOBS[] = {
    {"hex_32", "sha " + HEX32 + " ok", "sha <redacted> ok"},
    {"hex_31", "sha " + HEX32.substr(1) + " ok", "sha " + HEX32.substr(1) + " ok"},
    {"mixed_39", MIXED39, MIXED39},
    {"mixed_40", MIXED39 + "N", "<redacted>"},
    {"lower_letters_32", "abcdefghijklmnopqrstuvwxyzabcdef", "abcdefghijklmnopqrstuvwxyzabcdef"},
    {"digit_32", "got " + DIGIT32, "got <redacted>"},
    {"digit_31", "got " + DIGIT32.substr(1), "got " + DIGIT32.substr(1)},
    {"uuid", "id 123e4567-e89b-12d3-a456-426614174000.", "id <redacted>."},
    {"base64_with_padding", "sig=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo= end", "<redacted> end"},
    {"short_pieces", "/a/b/c/d", "/a/b/c/d"},
    {"two_inner_slashes_whole_run", "GET /api/v1/abcdefghijklmnopqrstuvwxyz", "GET <redacted>"},
    {"three_inner_slashes_piece", "/srv/x/" + DIGIT32 + "/y/z", "/srv/x/<redacted>/y/z"},
    {"three_inner_slashes_short_pieces", "/srv/x/y/abcdefghijklmnopqrstuvwxyz0123",
     "/srv/x/y/abcdefghijklmnopqrstuvwxyz0123"},
    {"only_slashes", "////////////////////////////////////",
     "////////////////////////////////////"},
    {"non_ascii_splits_run", HEX32.substr(0, 16) + "\xc3\xa9" + HEX32.substr(16),
     HEX32.substr(0, 16) + "\xc3\xa9" + HEX32.substr(16)},
};
INSTANTIATE_TEST_SUITE_P(Blobs, Redact, testing::ValuesIn(BLOBS),
                         [](auto& i) { return std::string(i.param.name); });

// Several steps on one line, in order.
const Case MIXED[] = {
    {"request_line", "hub: GET /os/api/agent/status?t=abc123 code 4711 took 12ms",
     "hub: GET /os/api/agent/status?t=<redacted> code <redacted> took 12ms"},
    {"header_cuts_before_later_steps", "pin 123456 then Bearer " + HEX32,
     "pin <redacted> then Bearer <redacted>"},
};
INSTANTIATE_TEST_SUITE_P(Mixed, Redact, testing::ValuesIn(MIXED),
                         [](auto& i) { return std::string(i.param.name); });

TEST(BlobLike, Rules) {
  struct {
    std::string s;
    bool like;
  } cases[] = {
      {"", false},
      {HEX32.substr(1), false},
      {HEX32, true},
      {"abcdefabcdefabcdefabcdefabcdefab", true},  // hex letters only
      {DIGIT32, true},
      {"abcdefghijklmnopqrstuvwxyzabcdef", false},
      {MIXED39, false},
      {MIXED39 + "N", true},
      {std::string(40, 'Q'), false},  // one case only
      {std::string(31, '7'), false},
      {std::string(31, 'g') + "\xc3\xa9", false},  // 33 bytes, no digit, one case
      {"/" + DIGIT32, true},
  };
  for (auto& c : cases) EXPECT_EQ(logsafe::blob_like(c.s), c.like) << '"' << c.s << '"';
}

// Registered secrets are matched case-sensitively anywhere, also inside words. These texts stay
// untouched by every other step, so only the list can mask them.
TEST(Secrets, MaskedAnywhereAndCaseSensitive) {
  const std::string s = "Xq!vT.wLm#zR" + fresh();
  EXPECT_TRUE(logsafe::add_secret(s));
  EXPECT_EQ(logsafe::redact("a " + s + " b"), "a <redacted> b");
  EXPECT_EQ(logsafe::redact("pre" + s + "post" + s), "pre<redacted>post<redacted>");
  EXPECT_EQ(logsafe::redact(s), "<redacted>");
  std::string other_case = s, cut = s.substr(0, s.size() - 1);
  other_case[4] = 't';
  EXPECT_EQ(logsafe::redact(other_case), other_case);
  EXPECT_EQ(logsafe::redact(cut), cut);
}

// A secret need not hold a letter or a digit; a line of punctuation and control bytes is still
// searched for the list's secrets.
TEST(Secrets, MaskedWithoutLettersOrDigits) {
  const std::string s = "=~=^=~=^=+=_";
  EXPECT_TRUE(logsafe::add_secret(s));
  const std::string line = std::string("}\0\0", 3) + "=" + s + std::string("\0}", 2);
  EXPECT_EQ(logsafe::redact(line), std::string("}\0\0", 3) + "=<redacted>" + std::string("\0}", 2));
  EXPECT_EQ(logsafe::redact("=~=^=~=^=+="), "=~=^=~=^=+=");
}

TEST(Secrets, RegistrationRules) {
  const std::string tag = fresh(), seven = tag + std::string(7 - tag.size(), '!'),
                    eight = tag + std::string(8 - tag.size(), '!');
  EXPECT_FALSE(logsafe::add_secret(seven)) << "7 bytes";
  EXPECT_TRUE(logsafe::add_secret(eight));
  EXPECT_FALSE(logsafe::add_secret(eight)) << "duplicate";
  auto list = logsafe::SECRETS.list();
  EXPECT_THAT(list, testing::Not(testing::Contains(seven)));
  EXPECT_EQ(std::count(list.begin(), list.end(), eight), 1);
  EXPECT_EQ(logsafe::redact(seven + " " + eight), seven + " <redacted>");
}

// holds_secret finds exactly the registered secrets, anywhere in a text; what the other passes
// mask (a token parameter, a blob) is not a registered secret.
TEST(Secrets, HoldsSecretFindsListedSecretsOnly) {
  const std::string s = "Hq" + fresh() + "-handoff.Tok";
  const std::string link = "https://chat.orvantis.com/#t=" + s + "&n=1";
  EXPECT_FALSE(logsafe::holds_secret(link)) << "not listed yet";
  ASSERT_TRUE(logsafe::add_secret(s));
  std::string other_case = s, cut = s.substr(1);
  other_case[0] = 'h';
  const struct {
    std::string text;
    bool held;
  } cases[] = {
      {link, true},
      {s, true},
      {s + "tail", true},
      {"head" + s, true},
      {other_case, false},
      {cut, false},
      {"", false},
      {"https://x.orvantis.com/?token=Zz0123456789abcdef&key=" + std::string(40, '7'), false},
  };
  for (auto& c : cases) EXPECT_EQ(logsafe::holds_secret(c.text), c.held) << c.text;
}

// Secrets are masked one after the other, so a later one can match text that includes the mask
// an earlier one left.
TEST(Secrets, LaterSecretMatchesAroundAnEarlierMask) {
  const std::string tag = fresh(), inner = "Lq" + tag + ".inner!",
                    outer = "Mq" + tag + "<redacted>!";
  logsafe::add_secret(inner);
  logsafe::add_secret(outer);
  EXPECT_EQ(logsafe::redact("a Mq" + tag + inner + "! b"), "a <redacted> b");
  EXPECT_EQ(logsafe::redact("a Mq" + tag + "<redacted>! b"), "a <redacted> b");
}

// Lines are redacted on many threads while secrets are being added; a secret listed before the
// threads start is masked on every one of them.
TEST(Secrets, RedactWhileAdding) {
  const std::string tag = fresh(), kept = "Kq" + tag + ".kept!";
  logsafe::add_secret(kept);
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (logsafe::redact("x " + kept + " y") != "x <redacted> y") ++misses;
    });
  // Few enough that the first one stays listed.
  for (int i = 0; i < 40; ++i) logsafe::add_secret("Aq" + tag + "." + std::to_string(i) + "!");
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
}

// The list keeps the newest 64; a dropped secret is no longer masked.
TEST(Secrets, KeepsTheNewest64) {
  std::vector<std::string> mine;
  for (int i = 0; i < 70; ++i) mine.push_back("drop:me:" + fresh() + "!x");
  for (auto& s : mine) ASSERT_TRUE(logsafe::add_secret(s)) << s;
  auto list = logsafe::SECRETS.list();
  EXPECT_EQ(list, std::vector<std::string>(mine.begin() + 6, mine.end()));
  EXPECT_EQ(logsafe::redact("x " + mine[5] + " y"), "x " + mine[5] + " y");
  EXPECT_EQ(logsafe::redact("x " + mine[6] + " y"), "x <redacted> y");
  EXPECT_EQ(logsafe::redact("x " + mine[69] + " y"), "x <redacted> y");
}

// 64 secrets of many lengths, each found at the start, the middle and the end of a long line, and
// missed when one byte of it differs.
// One-use secrets, one per try, are masked like the others but never push a lasting one out.
TEST(Secrets, OneUseSecretsLeaveTheLastingOnesListed) {
  const std::string lasting = "Lst" + fresh() + "-session";
  ASSERT_TRUE(logsafe::add_secret(lasting));
  std::string last_nonce;
  for (size_t i = 0; i < 3 * logsafe::MAX_SECRETS; ++i) {
    last_nonce = "nonce-" + fresh() + "-" + std::to_string(i);
    ASSERT_TRUE(logsafe::add_passing_secret(last_nonce));
  }
  EXPECT_THAT(logsafe::SECRETS.list(), testing::Contains(lasting));
  EXPECT_EQ(logsafe::redact(lasting + " " + last_nonce), "<redacted> <redacted>");
  EXPECT_TRUE(logsafe::holds_secret("x" + last_nonce));
}

TEST(Secrets, ManySecretsOfMixedLengths) {
  std::mt19937 rng(7);
  const std::string alpha = "!#%&*,.;<>?@^`|~";  // no class of the other steps holds these
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alpha[rng() % alpha.size()];
    return s;
  };
  std::vector<std::string> secrets;
  for (size_t i = 0; i < 64; ++i) {
    secrets.push_back("Q" + fresh() + word(7 + i % 50));
    ASSERT_TRUE(logsafe::add_secret(secrets.back()));
  }
  const std::string filler(3000, ' ');
  for (auto& s : secrets) {
    EXPECT_EQ(logsafe::redact(s + filler), "<redacted>" + filler);
    EXPECT_EQ(logsafe::redact(filler + s + filler), filler + "<redacted>" + filler);
    EXPECT_EQ(logsafe::redact(filler + s), filler + "<redacted>");
    std::string near = s;
    near.back() = near.back() == '!' ? '#' : '!';
    if (std::find(secrets.begin(), secrets.end(), near) == secrets.end()) {
      EXPECT_EQ(logsafe::redact(filler + near), filler + near);
    }
  }
}

TEST(RedactJson, WalksValuesNotKeys) {
  auto in = nlohmann::json::parse(R"({
    "note": "token=abcd1234",
    "n": 5, "f": 1.5, "yes": true, "none": null,
    "list": ["Bearer x", 7, {"deep": ["pin 123456", "fine"]}],
    "token=abcd1234": "plain"
  })");
  auto want = nlohmann::json::parse(R"({
    "note": "token=<redacted>",
    "n": 5, "f": 1.5, "yes": true, "none": null,
    "list": ["Bearer <redacted>", 7, {"deep": ["pin <redacted>", "fine"]}],
    "token=abcd1234": "plain"
  })");
  EXPECT_EQ(logsafe::redact_json::walk(in), want);
  EXPECT_EQ(logsafe::redact_json::walk("Authorization: x"), "Authorization:<redacted>");
  EXPECT_EQ(logsafe::redact_json::walk(nlohmann::json::array()), nlohmann::json::array());
  EXPECT_EQ(logsafe::redact_json::walk(nlohmann::json::object()), nlohmann::json::object());
}

// Values nested 200,000 levels deep, each level holding a value beside the next level: a number,
// or on every 10,000th level a string to redact. Built by the parser and checked level by level:
// copying or comparing such a value whole would itself recurse.
TEST(RedactJson, WalksDeepNesting) {
  constexpr size_t DEPTH = 200'000, EVERY = 10'000;
  struct {
    const char* name;
    std::string open, close;
    bool object;
  } shapes[] = {
      {"array", "[", "]", false},
      {"object", R"({"v":)", "}", true},
  };
  for (auto& s : shapes) {
    std::string text;
    for (size_t i = 0; i < DEPTH; ++i)
      text += s.open + (i % EVERY ? "7," : R"("pin 123456",)") + (s.object ? R"("next":)" : "");
    text += R"("token=abcd1234")";
    for (size_t i = 0; i < DEPTH; ++i) text += s.close;
    const nlohmann::json out = logsafe::redact_json::walk(nlohmann::json::parse(text));
    const nlohmann::json* at = &out;
    size_t depth = 0, wrong = 0;
    for (; at->is_structured(); ++depth) {
      const nlohmann::json& v = s.object ? at->at("v") : at->at(0);
      if (at->size() != 2 || (depth % EVERY ? v != 7 : v != "pin <redacted>")) ++wrong;
      at = s.object ? &at->at("next") : &at->at(1);
    }
    EXPECT_EQ(depth, DEPTH) << s.name;
    EXPECT_EQ(wrong, 0u) << s.name;
    EXPECT_EQ(*at, "token=<redacted>") << s.name;
  }
}

}  // namespace

// The rules written out as plainly as possible, one search per name, for comparison with the
// real filter on random lines.
namespace plain {

bool in(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool word(char c) {
  return alnum(c) || c == '_' || c == '-';
}
bool blob(char c) {
  return alnum(c) || in(c, "+/=_-");
}
bool sep(char c) {
  return in(c, " \"'(-:=[_");
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  const std::string R = "<redacted>";
  for (auto& s : secrets)
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + R.size()))
      text.replace(at, s.size(), R);

  size_t first = std::string::npos;
  for (std::string n :
       {"authorization", "x-orvantis-", "bearer ", "x-kor-", "cookie:", "set-cookie:"}) {
    std::string l = lower(text);
    for (size_t at = l.find(n); at != std::string::npos; at = l.find(n, at + 1))
      if (n == "bearer " || at == 0 || !alnum(l[at - 1])) {
        first = std::min(first, at);
        break;
      }
  }
  if (first != std::string::npos) {
    size_t end = text.find_first_of(" :=", first);
    text = (end == std::string::npos ? text : text.substr(0, end + 1)) + R;
  }

  for (std::string m : {"#t=", "n=", "t="}) {
    for (size_t at = lower(text).find(m); at != std::string::npos;) {
      if (m != "#t=" && at > 0 && alnum(text[at - 1])) {
        at = lower(text).find(m, at + 1);
        continue;
      }
      size_t v = at + m.size();
      if (v < text.size() && (text[v] == '"' || text[v] == '\'')) ++v;
      size_t e = v;
      while (e < text.size() && word(text[e])) ++e;
      size_t next = at + m.size();
      if (e > v) {
        text.replace(v, e - v, R);
        next = v + R.size();
      }
      at = lower(text).find(m, next);
    }
  }

  for (std::string k :
       {"pin", "code", "token", "secret", "passcode", "password", "otp", "seed", "key"}) {
    for (size_t at = lower(text).find(k); at != std::string::npos;) {
      size_t v = at + k.size();
      for (int i = 0; i < 4 && v < text.size() && sep(text[v]); ++i) ++v;
      if (text.compare(v, 3, "is ") == 0) v += 3;
      size_t e = v;
      while (e < text.size() && word(text[e])) ++e;
      std::string run = text.substr(v, e - v);
      size_t next = at + k.size();
      if (run.size() >= 4 && std::any_of(run.begin(), run.end(), digit)) {
        text.replace(v, e - v, R);
        next = v + R.size();
      }
      at = lower(text).find(k, next);
    }
  }

  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (!blob(text[i])) {
      out += text[i++];
      continue;
    }
    size_t s = i;
    while (i < text.size() && blob(text[i])) ++i;
    std::string run = text.substr(s, i - s);
    size_t b = run.find_first_not_of('/'), e = run.find_last_not_of('/');
    std::string core = b == std::string::npos ? "" : run.substr(b, e - b + 1);
    if (std::count(core.begin(), core.end(), '/') <= 2 && logsafe::blob_like(core)) {
      out += R;
      continue;
    }
    std::string joined;
    size_t p = 0;
    for (;;) {
      size_t q = run.find('/', p);
      std::string piece = run.substr(p, q == std::string::npos ? std::string::npos : q - p);
      joined += logsafe::blob_like(piece) ? R : piece;
      if (q == std::string::npos) break;
      joined += '/';
      p = q + 1;
    }
    out += joined;
  }
  return out;
}

}  // namespace plain

// Random lines made of the pieces every rule reacts to, run through both the real filter and the
// plain one: any fault in the fast searches shows up as a difference.
TEST(Redact, AgreesWithThePlainRulesOnRandomLines) {
  const std::string tag = fresh();
  for (std::string s : {"Zz" + tag + "-secret-1", "Zz" + tag + "<redacted>Y", "9Y" + tag + "qqqq"})
    logsafe::add_secret(s);
  const auto secrets = logsafe::SECRETS.list();
  const std::vector<std::string> pieces = {"pin",
                                           "PIN",
                                           "Code",
                                           "is ",
                                           "IS ",
                                           " ",
                                           " ",
                                           " ",
                                           ":",
                                           "=",
                                           "\"",
                                           "'",
                                           "(",
                                           "[",
                                           "-",
                                           "_",
                                           "/",
                                           "+",
                                           "#t=",
                                           "#T=",
                                           "n=",
                                           "t=",
                                           "?",
                                           "&",
                                           "Bearer ",
                                           "bearer",
                                           "authorization",
                                           "X-Orvantis-",
                                           "x-kor-",
                                           "cookie:",
                                           "Set-Cookie:",
                                           "1234",
                                           "12",
                                           "7",
                                           "abc",
                                           "q",
                                           "0123456789abcdef",
                                           "ABCDEF",
                                           "AbCdEfGhIjKlMnOpQrSt",
                                           "\xc3\xa9",
                                           "\xff",
                                           "<redacted>",
                                           "token",
                                           "secret",
                                           "passcode",
                                           "password",
                                           "otp",
                                           "seed",
                                           "key",
                                           "Zz" + tag + "-secret-1",
                                           "Zz" + tag,
                                           "<redacted>Y",
                                           "9Y" + tag + "qqqq",
                                           "redacted",
                                           "\r",
                                           "\t"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    for (size_t n = rng() % 40; n > 0; --n) line += pieces[rng() % pieces.size()];
    ASSERT_EQ(logsafe::redact(line), plain::redact(line, secrets)) << '"' << line << '"';
  }
}

// Long lines crowded with key names, separators and few digits, where one value's run holds many
// further names: the remembered runs must answer exactly as a fresh look at each name would. With
// blanks rare, runs grow long, and the stretches one key pass found without a digit are asked
// again by the later ones after masks have moved or cut them.
TEST(Redact, AgreesWithThePlainRulesOnCrowdedKeyRuns) {
  const std::vector<std::string> pieces = {
      "key", "KEY", "pin", "spin", "code", "pass", "word", "otp", "seed", "token", "secret",
      "is ", "-",   "_",   ":",    " ",    "=",    "(",    "x",   "ab",   "1",     "\xc3\xa9"};
  const auto secrets = logsafe::SECRETS.list();
  std::mt19937 rng(5);
  for (int round = 0; round < 800; ++round) {
    const bool long_runs = round % 2;
    std::string line;
    // Digits are rare, so most runs are long and masked late or never.
    for (size_t n = rng() % 300; n > 0; --n) {
      const std::string& piece = pieces[rng() % pieces.size()];
      if (piece == "1" && rng() % 8 != 0) continue;
      if (long_runs && piece.find_first_of(" :=(\xc3") != std::string::npos && rng() % 16 != 0)
        continue;
      line += piece;
    }
    ASSERT_EQ(logsafe::redact(line), plain::redact(line, secrets)) << '"' << line << '"';
  }
}

// Secrets that overlap one another (one inside another, the end of one the start of another) or
// themselves (a repeated part) are masked in list order, each from left to right on what the
// earlier ones left: random lines of their pieces come out as the plain rules say. No listed
// secret can form around a mask here.
TEST(Redact, AgreesWithThePlainRulesOnOverlappingSecrets) {
  const std::string tag = fresh(), base = "Q" + tag + ".ab.cd" + tag + ".ef.gh!" + tag + "~" + tag +
                                          "~" + tag + "~" + tag + "~" + tag + "~";
  std::mt19937 rng(3);
  for (int tries = 0, added = 0; added < 64 && tries < 100000; ++tries) {
    size_t from = rng() % (base.size() - 8);
    size_t size = 8 + rng() % (base.size() - from - 7);
    added += logsafe::add_secret(base.substr(from, size));
  }
  const auto secrets = logsafe::SECRETS.list();
  for (auto& s : secrets)
    ASSERT_TRUE(s.find_first_of("<>") == std::string::npos &&
                std::string_view("<redacted>").find(s) == std::string_view::npos)
        << s;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    for (size_t n = rng() % 12; n > 0; --n) {
      if (rng() % 4 == 0) {
        line += secrets[rng() % secrets.size()];
      } else {
        size_t from = rng() % base.size();
        line += base.substr(from, 1 + rng() % (base.size() - from));
      }
      if (rng() % 3 == 0) line += ' ';
    }
    ASSERT_EQ(logsafe::redact(line), plain::redact(line, secrets)) << '"' << line << '"';
  }
}
