/*
 * Checks the primitives of crypto.h against published vectors, against each other in round trips,
 * and against inputs that must be refused. Expected values are written as hex text, which unhex
 * and unhex_array turn into bytes and crypto::hex turns back for comparison. The minisign tests
 * start from one key file and two signature files held as constants, and edit copies of them so
 * that a chosen check fails. Several tests use a function again after a failure or a finish,
 * because leftover state would only show there.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time, so an odd last digit is dropped without notice. std::stoi throws
// when a pair does not begin with a number, which fails the test.
crypto::Bytes unhex(std::string_view s) {
  crypto::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  auto b = unhex(s);
  // A wrong length is recorded as a failure but the function goes on, so the copy below is limited
  // to the shorter of the two sizes and the remainder stays zero.
  EXPECT_EQ(b.size(), N);
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Except for the name, the fields are hex text. The name becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
struct EdVector {
  const char* name;
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1: tests 1, 2, 3 and "SHA(abc)".
const EdVector kEdVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside EdVector. Without
// it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const EdVector& v, std::ostream* os) {
  *os << v.name;
}

class Ed25519Vectors : public testing::TestWithParam<EdVector> {};

TEST_P(Ed25519Vectors, PublicKeySignatureAndVerify) {
  const auto& v = GetParam();
  auto seed = unhex_array<32>(v.seed);
  auto msg = unhex(v.msg);

  auto pub = crypto::ed25519_public(seed);
  // An assertion that ends the test is needed here, since the next line dereferences the result.
  ASSERT_TRUE(pub.has_value()) << pub.error();
  EXPECT_EQ(crypto::hex(*pub), v.pub);

  auto sig = crypto::ed25519_sign(seed, msg);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  // Ed25519 signatures are deterministic, so the signature can be compared with the vector byte
  // for byte instead of only being verified.
  EXPECT_EQ(crypto::hex(*sig), v.sig);

  EXPECT_TRUE(crypto::ed25519_verify(*pub, msg, *sig));
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519Vectors, testing::ValuesIn(kEdVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ed25519, VerifyRejectsEveryAlteration) {
  // The third vector has the two-byte message af82, short enough to flip each of its 16 bits in
  // turn.
  const auto& v = kEdVectors[2];
  auto seed = unhex_array<32>(v.seed);
  auto pub = unhex_array<32>(v.pub);
  auto msg = unhex(v.msg);
  auto sig = unhex(v.sig);
  // The unaltered input has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(crypto::ed25519_verify(pub, msg, sig));

  // Any flipped bit of the message or of either half of the signature breaks it.
  for (size_t i = 0; i < msg.size() * 8; ++i) {
    auto m = msg;
    m[i / 8] ^= uint8_t(1u << (i % 8));
    EXPECT_FALSE(crypto::ed25519_verify(pub, m, sig)) << "message bit " << i;
  }
  // The first and last byte of each 32-byte half: 0 and 31 lie in the first, 32 and 63 in the
  // second.
  for (size_t i : {0u, 31u, 32u, 63u}) {
    auto s = sig;
    s[i] ^= 0x01;
    EXPECT_FALSE(crypto::ed25519_verify(pub, msg, s)) << "signature byte " << i;
  }
  // A longer or shorter message, an empty one.
  auto longer = msg;
  // The message becomes af8200; a check that ignored trailing zeros would still accept it.
  longer.push_back(0);
  EXPECT_FALSE(crypto::ed25519_verify(pub, longer, sig));
  EXPECT_FALSE(crypto::ed25519_verify(pub, std::span(msg).first(1), sig));
  EXPECT_FALSE(crypto::ed25519_verify(pub, {}, sig));

  // Another key.
  auto other = unhex_array<32>(kEdVectors[1].pub);
  EXPECT_FALSE(crypto::ed25519_verify(other, msg, sig));
  crypto::PublicKey zero{};
  EXPECT_FALSE(crypto::ed25519_verify(zero, msg, sig));

  // Wrong signature lengths, including a valid signature with a byte appended.
  auto extra = sig;
  // The first 64 of these 65 bytes are a valid signature, so only the length check in
  // ed25519_verify can refuse them.
  extra.push_back(0);
  EXPECT_FALSE(crypto::ed25519_verify(pub, msg, extra));
  EXPECT_FALSE(crypto::ed25519_verify(pub, msg, std::span(sig).first(63)));
  EXPECT_FALSE(crypto::ed25519_verify(pub, msg, {}));

  // The right signature of the same message still passes after the failures above.
  auto again = crypto::ed25519_sign(seed, msg);
  // The failures above may have queued OpenSSL errors; signing and verifying once more shows that
  // none of them leaks into later calls.
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(crypto::ed25519_verify(pub, msg, *again));
}

TEST(Ed25519, RoundTripOfLongRandomMessages) {
  // The published vectors are short, so these lengths add messages that span many hash blocks, one
  // of them not a multiple of any block size.
  for (size_t len : {1023u, 4096u, 100000u}) {
    crypto::Seed seed;
    crypto::random_bytes(seed);
    crypto::Bytes msg(len);
    crypto::random_bytes(msg);
    auto pub = crypto::ed25519_public(seed);
    auto sig = crypto::ed25519_sign(seed, msg);
    ASSERT_TRUE(pub && sig);
    EXPECT_TRUE(crypto::ed25519_verify(*pub, msg, *sig)) << len;
    // Flips the top bit of the middle byte, index 511 when the length is 1023, to show that the
    // inside of a long message counts as well as its ends.
    msg[len / 2] ^= 0x80;
    EXPECT_FALSE(crypto::ed25519_verify(*pub, msg, *sig)) << len;
  }
}

struct ShaVector {
  std::string input;
  const char* digest;
};

// The inputs have 3, 0, 56 and 112 bytes. SHA-256 pads with at least 9 bytes in blocks of 64, so
// the 56-byte message needs 65 bytes and spills into a second block.
TEST(Sha256, FipsVectorsOneShotAndStreamed) {
  const ShaVector cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::hex(crypto::sha256(crypto::bytes_of(c.input))), c.digest) << c.input;
    // Byte by byte crosses every block boundary.
    crypto::Sha256 h;
    // The view is given the length 1 because a lone char has no terminating NUL. It is valid only
    // during the call, so update must use up the byte before returning.
    for (char ch : c.input) h.update(crypto::bytes_of(std::string_view(&ch, 1)));
    EXPECT_EQ(crypto::hex(h.finish()), c.digest) << c.input;
  }
}

TEST(Sha256, MillionAsInOddChunks) {
  // 1000000 is 15625 blocks of 64 bytes exactly, so the padding fills a block of its own.
  const std::string a(1000000, 'a');
  const char* want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(crypto::hex(crypto::sha256(crypto::bytes_of(a))), want);
  // Sizes on both sides of the 64-byte block make the chunk edges drift across the block edges,
  // and the large ones hand over several blocks at once.
  for (size_t chunk : {1u, 7u, 63u, 65u, 997u, 4099u}) {
    crypto::Sha256 h;
    std::string_view rest = a;
    h.update({});  // empty updates change nothing
    while (!rest.empty()) {
      // The last chunk may be short: with 7, one byte is left after 142857 full chunks.
      size_t n = std::min(chunk, rest.size());
      h.update(crypto::bytes_of(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(crypto::hex(h.finish()), want) << "chunk " << chunk;
  }
}

TEST(Sha256, FinishStartsAFreshMessage) {
  crypto::Sha256 h;
  h.update(crypto::bytes_of("abc"));
  EXPECT_EQ(crypto::hex(h.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same input has to give the same digest again; anything left over from the first message
  // would change it.
  h.update(crypto::bytes_of("abc"));
  EXPECT_EQ(crypto::hex(h.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, LowerCaseEveryByteValue) {
  crypto::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  std::string h = crypto::hex(all);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(h.substr(0, 8), "00010203");
  // Byte b sits at offset 2 * b, so this reads the bytes 0x9a and 0x9b, where the digits change
  // from decimal to letters.
  EXPECT_EQ(h.substr(0x9a * 2, 4), "9a9b");
  EXPECT_EQ(h.substr(508), "feff");
  EXPECT_EQ(crypto::hex({}), "");
}

// Lengths 0 to 6 reach each remainder modulo 3 at least twice, hence both forms of padding with
// and without a full group before them.
TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(crypto::b64_encode(crypto::bytes_of(plain)), coded);
    auto back = crypto::b64_decode(coded);
    ASSERT_TRUE(back.has_value()) << coded << ": " << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, EveryByteValueAndBothExtraCharacters) {
  crypto::Bytes all(256);
  // Counting down from 255 puts high bytes first: ff fe fd encodes as "//79". The 256 bytes are 85
  // full groups and one byte, so the padded end is covered too.
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(255 - i);
  std::string coded = crypto::b64_encode(all);
  EXPECT_NE(coded.find('+'), std::string::npos);
  EXPECT_NE(coded.find('/'), std::string::npos);
  auto back = crypto::b64_decode(coded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  // fb ff splits into the values 62, 63 and 60, which brings both extra characters and one '='
  // into a single group.
  EXPECT_EQ(crypto::b64_encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

// Rows whose length is not a multiple of 4 stop at the length check, and that includes the ones
// with white space. The others have to pass it to reach the character or trailing-bit checks:
// "Zm-_" fails at offset 2, and "Zm9=" leaves the bits 0x40 under its last whole byte.
TEST(Base64, RefusesNonCanonicalInput) {
  const std::string refused[] = {
      "Zg",                     // no padding
      "Zg=",                    // short padding
      "Zm9",                    // length not a multiple of four
      "Zm9vY",                  //
      "Zg===",                  // too much padding
      "Z===",                   // a group of one character
      "====",                   // only padding
      "=Zm9",                   // padding first
      "Zm=v",                   // padding inside a group
      "Zg==Zm9v",               // padding before the last group
      "Zm9v====",               // a whole group of padding
      "Zh==",                   // non-zero bits after the last byte
      "Zm9=",                   //
      "Zm9vYh==",               //
      "Zm9 v",                  // white space anywhere
      " Zm9v",                  //
      "Zm9v\n",                 //
      "Zm9v\r\nZm9v",           //
      "Zm9\tv",                 //
      "Zm-_",                   // URL-safe alphabet
      "Zm9*",                   // outside the alphabet
      "Zm9\xc3\xa9",            // non-ASCII
      std::string("Zm9\0", 4),  // NUL
  };
  for (const auto& text : refused) {
    auto r = crypto::b64_decode(text);
    // The text is printed as hex because some rows hold a NUL or control characters that would not
    // show in the output.
    EXPECT_FALSE(r.has_value()) << "accepted: " << crypto::hex(crypto::bytes_of(text));
  }
}

TEST(RandomBytes, FillsLargeAndSmallBuffers) {
  // Two draws of 64 bytes that agree, or a 1 MiB buffer left all zero, would mean no randomness.
  std::array<uint8_t, 64> a{}, b{};
  crypto::random_bytes(a);
  crypto::random_bytes(b);
  EXPECT_NE(a, b);
  std::vector<uint8_t> big(1 << 20, 0);
  crypto::random_bytes(big);
  size_t zeros = std::count(big.begin(), big.end(), 0);
  // The limit is 8192 zeros where about 4096 are expected. The count's standard deviation is near
  // 64, so a working source will not reach the limit by chance.
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
  crypto::random_bytes({});
}

TEST(Wipe, ZeroesTheBytes) {
  std::array<uint8_t, 40> secret;
  secret.fill(0xA5);
  // The span covers the indexes 4 to 35; its neighbours 3 and 36 must keep 0xA5, which catches a
  // wipe that runs over either end.
  crypto::wipe(std::span(secret).subspan(4, 32));
  EXPECT_EQ(secret[3], 0xA5);
  EXPECT_EQ(secret[36], 0xA5);
  EXPECT_TRUE(
      std::all_of(secret.begin() + 4, secret.begin() + 36, [](uint8_t x) { return x == 0; }));
  crypto::wipe({});
}

}  // namespace

TEST(Blake2b512, Rfc7693AbcOneShotAndStreamed) {
  const std::string want =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533"
      "cc9518d38aa8dbf1925ab92386edd4009923";
  crypto::Blake2b512 h;
  h.update(crypto::bytes_of("abc"));
  EXPECT_EQ(crypto::hex(h.finish()), want);
  // This second message also shows that finish has reset the object, and the empty update between
  // "a" and "bc" must not alter the digest.
  h.update(crypto::bytes_of("a"));
  h.update(crypto::bytes_of(""));
  h.update(crypto::bytes_of("bc"));
  EXPECT_EQ(crypto::hex(h.finish()), want);
}

// A key pair and two signatures of "hello\n" made by minisign 0.11 (-G -W, -S, -S -l).
const char kMsKey[] =
    "untrusted comment: minisign public key 24C4C10775464719\n"
    "RWQZR0Z1B8HEJLR2rxqJzTJiZNFSdjINVTziTzKw8VW3cXUHjDYpZp8O\n";
const char kMsSig[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUQZR0Z1B8HEJBiSDS+jTeOMesxE4rabMq6nbhInc2eJ//rY5idwcxXqGkYGnaC56gUE3pcwZ2bXHWL9D/"
    "OemBvc8IX2XSj/UAg=\n"
    "trusted comment: timestamp:1799074252\tfile:f\thashed\n"
    "afyIhoaNplAlOi8sNLc5Yvy/qGypXZHfj+qdi0kmyQVGD+5GXiInM9G2xhUi/npEGATMuiGB9FKTGwqIQ/UgDw==\n";
const char kMsLegacy[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWQZR0Z1B8HEJOdKa+UlEOQCWSqMAm8H11fvGojPu9S9bhIk1KyE511O/cC4o7mGHYqGhaKO5PtcnTXtu4ao/"
    "3fj7b0ixEXTlww=\n"
    "trusted comment: my comment\n"
    "7I6/4T9odZsEVA0LP5YxwU4xLzYuO17Qwlj9pbO+jLnqoRI4sqzWHo5rG1acFSseP+dfjqHOiKm1FdoCoFAXBA==\n";

// minisign_verify takes the BLAKE2b-512 of the file instead of its contents, so the tests hash the
// signed text here first.
crypto::Digest512 blake(std::string_view s) {
  crypto::Blake2b512 h;
  h.update(crypto::bytes_of(s));
  return h.finish();
}

TEST(Minisign, ChecksTheToolsOwnFiles) {
  auto key = crypto::minisign_key(kMsKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(crypto::key_id_text(key->id), "24C4C10775464719");
  auto sig = crypto::minisign_sig(kMsSig);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1799074252\tfile:f\thashed");
  EXPECT_TRUE(crypto::minisign_verify(*key, *sig, blake("hello\n")));
  // The file differs while the key id still matches, so the error comes from the file signature
  // and not from the id comparison before it.
  EXPECT_EQ(crypto::minisign_verify(*key, *sig, blake("hello!")).error(),
            "signature does not match the file");

  auto edited = *sig;
  // The file signature does not cover the comment, so it still passes and only the global
  // signature can notice the edit.
  edited.trusted_comment += "x";
  EXPECT_EQ(crypto::minisign_verify(*key, edited, blake("hello\n")).error(),
            "trusted comment does not match its signature");
  auto other = *key;
  // Byte 0 is the last pair in the shown id, so 19 becomes 18 at its end. The key itself is
  // unchanged, which shows that differing ids alone are enough to refuse.
  other.id[0] ^= 1;
  EXPECT_EQ(crypto::minisign_verify(other, *sig, blake("hello\n")).error(),
            "made with key 24C4C10775464719 but the key is 24C4C10775464718");

  // The legacy file parses without error; the refusal belongs to minisign_verify and comes before
  // any signature is checked.
  auto legacy = crypto::minisign_sig(kMsLegacy);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(crypto::minisign_verify(*key, *legacy, blake("hello\n")).error(),
            "legacy signature algorithm `Ed` refused: only prehashed `ED` signatures are accepted");
}

TEST(Minisign, RefusesMalformedFiles) {
  std::string sig = kMsSig;
  std::string crlf;
  // Doubles as a check that the "\r" is dropped before the base64 lines are decoded, since
  // b64_decode would refuse it.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(crypto::minisign_sig(crlf));
  EXPECT_TRUE(crypto::minisign_sig(sig.substr(0, sig.size() - 1)));  // no last newline

  // Each row breaks one thing and leaves the earlier checks satisfied, so the texts also pin the
  // order of the checks. An extra newline makes an empty fifth line. Removing four base64
  // characters keeps the length a multiple of 4 but loses three bytes, 71 instead of 74. The
  // search for "trusted comment: t" skips the first line, where an "s" follows.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "not a minisign signature file (not four lines)"},
      {sig + "\n", "not a minisign signature file (not four lines)"},
      {sig.substr(1), "not a minisign signature file (no untrusted comment line)"},
      {std::string(sig).replace(sig.find("trusted comment: t"), 1, "T"),
       "not a minisign signature file (no trusted comment line)"},
      {std::string(sig).replace(sig.find("RUQ"), 3, "RUQ="),
       "not a minisign signature file (signature line: base64: length is not a multiple of 4)"},
      {std::string(sig).replace(sig.find("RUQ"), 4, ""),
       "not a minisign signature file (the signature line is not 74 bytes)"},
      {std::string(sig).replace(sig.find("RUQ"), 4, "RXXZ"), "unknown signature algorithm"},
      {std::string(sig).replace(sig.find("afyI"), 4, ""),
       "not a minisign signature file (the global signature is not 64 bytes)"},
      {std::string(sig).replace(sig.find("afyI"), 1, std::string(1, '\0')),
       "not a minisign signature file (a NUL byte or an overlong line)"},
  };
  for (const auto& c : cases) {
    auto r = crypto::minisign_sig(c.text);
    // Ends the test if the text was accepted, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }

  std::string key = kMsKey;
  // Removing four characters here leaves 39 bytes instead of 42, while swapping three for three
  // keeps the length and changes only the tag at the front.
  struct KeyCase {
    std::string text, error;
  } keys[] = {
      {key.substr(0, key.find('\n')), "not a minisign public key file (not two lines)"},
      {"x" + key, "not a minisign public key file (no untrusted comment line)"},
      {std::string(key).replace(key.find("RWQ"), 4, ""),
       "not a minisign public key file (the key is not 42 bytes)"},
      {std::string(key).replace(key.find("RWQ"), 3, "RUQ"),
       "not a minisign public key file (the key is not an Ed25519 key)"},
  };
  for (const auto& c : keys) {
    auto r = crypto::minisign_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}
