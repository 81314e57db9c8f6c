// The updater against the test hub over TLS, reached at its real address through the connect-to
// seam: keys and signatures made by minisign, packages by GNU tar and, for the hostile ones, by
// libarchive's writer. Every refused install must leave the bundle and everything around it as
// it was.
#include "platform/shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakehub/fakehub.h"
#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"
#include "platform/testhooks.h"
#include "support/eventually.h"
#include "support/frozen.h"
#include "support/tempdir.h"
#include "support/update_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

// What the configured endpoint becomes once its placeholders are filled. The offers below are
// measured against this 0.2.17 as the running version.
const std::string kEndpointPath = "/os/api/agent/core/macos-aarch64/0.2.17";

// One entry for libarchive's writer.
struct W {
  std::string path;
  // One of libarchive's AE_ file types; data is written only for a regular file that is not a hard
  // link.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string link;  // symbolic link target, or a hard link's other name
  bool hard = false;
};

// With gzip false the same entries become a bare tar. A failed ASSERT leaves only this helper, so
// the calling test goes on.
void write_tgz(const fs::path& out, const std::vector<W>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const W& w : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, w.path.c_str());
    archive_entry_set_filetype(e, w.type);
    archive_entry_set_perm(e, w.perm);
    // Device numbers 1 and 3 are the null device on Linux. They are only recorded in the header;
    // writing the archive creates no device.
    if (w.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // Looked at before the type, because a hard link entry carries the regular file type like an
    // ordinary file.
    if (w.hard) {
      archive_entry_set_hardlink(e, w.link.c_str());
    } else if (w.type == AE_IFLNK) {
      archive_entry_set_symlink(e, w.link.c_str());
    }
    // The header's size announces how many data bytes follow, so it must be 0 for links, folders
    // and devices, which have none.
    archive_entry_set_size(e, w.type == AE_IFREG && !w.hard ? w.data.size() : 0);
    // An expectation and not an assertion, so that the entry and the archive are still freed after
    // a failure.
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << w.path << ": " << archive_error_string(a);
    if (w.type == AE_IFREG && !w.hard && !w.data.empty()) {
      EXPECT_EQ(archive_write_data(a, w.data.data(), w.data.size()),
                static_cast<la_ssize_t>(w.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor, so write errors may first
  // show here.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// The entries of a well-formed bundle of the given version inside top.
std::vector<W> bundle_entries(const std::string& top, const std::string& version) {
  // Tests pick entries by position: index 3 is the executable and index 4 the Info.plist.
  // Inserting an entry before them would change what those tests remove or alter.
  return {{top + "/", AE_IFDIR, 0755},
          {top + "/Contents/", AE_IFDIR, 0755},
          {top + "/Contents/MacOS/", AE_IFDIR, 0755},
          {top + "/Contents/MacOS/orvantis-agent", AE_IFREG, 0755, "#!/bin/sh\necho new\n"},
          {top + "/Contents/Info.plist", AE_IFREG, 0644, plist(version)}};
}

std::vector<W> plus(std::vector<W> a, const std::vector<W>& b) {
  // a is a copy, so the caller's good list can be extended anew for every row.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The suite's hub and keys, made once.
struct Shared {
  // Declared first and therefore destroyed last, after the hub; the key files are made in it.
  testsupport::TempDir tmp;
  fakehub::Hub hub;
  Key key, other;
};
// Lives from SetUpTestSuite to TearDownTestSuite, so the plain tests of this file run without a
// hub.
Shared* shared = nullptr;

class UpdaterHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    // The hub must be running before its port is put into KOR_TEST_RESOLVE.
    ASSERT_TRUE(shared->hub.start());
    ::setenv("KOR_TEST_CA", shared->hub.ca_path().c_str(), 1);
    ::setenv("KOR_TEST_RESOLVE",
             fmt::format("team.orvantis.com:443:127.0.0.1:{}", shared->hub.port()).c_str(), 1);
    // The first key becomes the configured one; the second signs packages that must be refused.
    shared->key = make_key(shared->tmp.path, "key");
    shared->other = make_key(shared->tmp.path, "other");
    ::setenv("KOR_TEST_UPDATE_KEY", shared->key.config.c_str(), 1);
    shared->hub.set_open(kEndpointPath);
  }
  static void TearDownTestSuite() {
    // The variables belong to the whole process; left set, they would also steer tests that run
    // after this suite.
    for (const char* v : {"KOR_TEST_CA", "KOR_TEST_RESOLVE", "KOR_TEST_UPDATE_KEY"}) ::unsetenv(v);
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. Without the seams the updater would
    // neither reach the hub nor use the suite's key.
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development seams";
    // The hub is shared by the suite, so replies and records of an earlier test would otherwise be
    // counted in this one.
    shared->hub.clear_scripts();
    shared->hub.clear_records();
    place = dir.path / "Applications";
    bundle = place / "ORVANTIS Team.app";
    outside = dir.path / "outside";
    spit(bundle / "Contents/MacOS/orvantis-agent", "#!/bin/sh\necho old\n", fs::perms(0755));
    spit(bundle / "Contents/Info.plist", plist("0.2.17"));
    // The neighbour beside the bundle and the sentinel outside its folder show up in world(), so a
    // stray write or removal at either level is noticed.
    spit(place / "neighbour.txt", "left alone");
    spit(outside / "sentinel", "untouched");
    // Packages are built in here, and world() leaves the folder out, so a test may add files after
    // taking its snapshot.
    work = dir.path / "work";
    fs::create_directories(work);
  }

  shell::Updater updater(http::Headers headers = {}) {
    // Read anew on each call, so the key is the one SetUpTestSuite put into the environment.
    auto config = shell::updater_config();
    config.headers = std::move(headers);
    auto u = shell::Updater::create(config);
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  // Serves file at path and answers with an offer of it.
  shell::Offer serve(const fs::path& file, const std::string& path, std::string signature,
                     const std::string& version = "0.2.18") {
    fakehub::Reply r;
    r.file = file.string();
    r.content_type = "application/gzip";
    shared->hub.on("GET", path, r);
    // The url carries the real host name, as check_offer demands; KOR_TEST_RESOLVE leads the
    // connection to the hub.
    return {version, "https://team.orvantis.com" + path, std::move(signature)};
  }

  // Everything the test made apart from the work folder: the bundle, its folder and the folder
  // beside them.
  std::map<std::string, std::string> world() {
    // Maps each path relative to the test's folder to its mode and content, as in 100644 left
    // alone, so comparing two snapshots finds changed modes as well as changed bytes, new files
    // and missing ones.
    auto all = tree(dir.path);
    std::erase_if(all, [](const auto& kv) { return kv.first.starts_with("work"); });
    return all;
  }

  testsupport::TempDir dir;
  fs::path place, bundle, outside, work;
};

TEST(UpdaterConfig, IsTheHubsEndpointAndTheBuiltInKeyOrTheSeams) {
  ::unsetenv("KOR_TEST_UPDATE_KEY");
  auto c = shell::updater_config();
  EXPECT_EQ(c.endpoint,
            "https://team.orvantis.com/os/api/agent/core/{{target}}-{{arch}}/{{current_version}}");
  EXPECT_TRUE(c.headers.empty());
  const std::string dev = b64(slurp(KOR_UPDATE_DEV_PUB));
  // 152 characters of base64 hold 112 to 114 bytes. The check also makes sure that the file was
  // really read before it is compared below.
  EXPECT_EQ(dev.size(), 152u);
  // Holds in both kinds of build: with the seams the built-in key must be the development key, and
  // without them it must not be.
  EXPECT_EQ(c.pubkey == dev, testhooks::enabled());
  EXPECT_TRUE(shell::Updater::create(c)) << "the built-in key is a minisign public key";

  ::setenv("KOR_TEST_UPDATE_KEY", "cmVwbGFjZWQ=", 1);
  ::setenv("KOR_TEST_RESOLVE",
           "team.orvantis.com:443:127.0.0.1:8443,a.orvantis.com:443:[::1]:99,"
           "b.orvantis.com:443:::1,c.orvantis.com:443:127.0.0.1,x:443:127.0.0.1:0,"
           "y:443:127.0.0.1:,z:443:10.0.0.1:8443",
           1);
  // Of the seven entries the first four remain. The last three drop out: one has port 0, one an
  // empty port, and one leads to an address that is not loopback.
  auto pins = testhooks::resolve_pins();
  if (testhooks::enabled()) {
    EXPECT_EQ(shell::updater_config().pubkey, "cmVwbGFjZWQ=");
    // Must hold before the elements are read by index.
    ASSERT_EQ(pins.size(), 4u);
    EXPECT_EQ(pins[0].address, "127.0.0.1");
    EXPECT_EQ(pins[0].port, 443);
    EXPECT_EQ(pins[0].connect_port, 8443);
    EXPECT_EQ(pins[1].address, "::1");
    EXPECT_EQ(pins[1].connect_port, 99);
    EXPECT_EQ(pins[2].address, "::1");
    // A bare IPv6 address is taken whole, so its last 1 is not read as a port. 0 stands for an
    // entry that names no port to connect to.
    EXPECT_EQ(pins[2].connect_port, 0);
    EXPECT_EQ(pins[3].host, "c.orvantis.com");
    EXPECT_EQ(pins[3].connect_port, 0);
  } else {
    // Without the seams the same variables are set but must change nothing.
    EXPECT_EQ(shell::updater_config().pubkey, c.pubkey);
    EXPECT_TRUE(pins.empty());
  }
  ::unsetenv("KOR_TEST_UPDATE_KEY");
  ::unsetenv("KOR_TEST_RESOLVE");
}

TEST(UpdaterConfig, RefusesWhatCannotBeBuilt) {
  // A working key, so that in the rows about the endpoint and the headers nothing but the named
  // field can be at fault.
  const std::string key = shell::updater_config().pubkey;
  // The second row's error shows aarch64 where the config has the placeholder, so placeholders are
  // filled in before the endpoint is judged. In the fourth row four base64 characters with one pad
  // give two bytes instead of 42.
  struct Row {
    shell::UpdaterConfig config;
    std::string error;
  } rows[] = {
      {{"http://team.orvantis.com/u", key, {}},
       "endpoint `http://team.orvantis.com/u` is not https on orvantis.com"},
      {{"https://orvantis.com.evil.net/{{arch}}", key, {}},
       "endpoint `https://orvantis.com.evil.net/aarch64` is not https on orvantis.com"},
      {{"https://team.orvantis.com/u", "not base64!", {}},
       "update key: not base64 (base64: length is not a multiple of 4)"},
      {{"https://team.orvantis.com/u", b64("untrusted comment: x\nRWQ=\n"), {}},
       "update key: not a minisign public key file (the key is not 42 bytes)"},
      {{"https://team.orvantis.com/u", key, {{"X-Kor-Device", "a\r\nX-Evil: 1"}}},
       "header `X-Kor-Device`: a line break or NUL in its value"},
      {{"https://team.orvantis.com/u", key, {{"Bad Name", "1"}}},
       "header `Bad Name`: not a header name"},
  };
  for (const auto& r : rows) {
    auto u = shell::Updater::create(r.config);
    // Stops at a config that was accepted, since there is no error to read from a value.
    ASSERT_FALSE(u) << r.error;
    EXPECT_EQ(u.error(), r.error);
  }
}

TEST(UpdaterRead, NewerComparesNumbersPieceByPiece) {
  EXPECT_TRUE(shell::newer("0.2.18", "0.2.17"));
  // Compared as text, 99 would beat 100.
  EXPECT_TRUE(shell::newer("0.2.100", "0.2.99"));
  EXPECT_TRUE(shell::newer("1", "0.99.99"));
  EXPECT_TRUE(shell::newer("0.2.17.1", "0.2.17"));
  EXPECT_TRUE(shell::newer("0.2.0", "0.2"));
  // This number does not fit a 64-bit integer; it wins by its count of digits.
  EXPECT_TRUE(shell::newer("99999999999999999999999", "0.2.17"));
  EXPECT_FALSE(shell::newer("0.2.17", "0.2.17"));
  // 017 and 17 are the same number, so neither version is newer.
  EXPECT_FALSE(shell::newer("0.2.017", "0.2.17"));
  EXPECT_FALSE(shell::newer("0.2.9", "0.2.17"));
  EXPECT_FALSE(shell::newer("0.2", "0.2.17"));
}

TEST(UpdaterRead, PlistVersionOfTheTopDictionaryOnly) {
  // Supplies the declaration and the root element, so each row spells out only what stands inside
  // plist.
  auto wrap = [](std::string_view body) {
    return fmt::format("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">{}</plist>", body);
  };
  const std::string key = "<key>CFBundleShortVersionString</key>";
  // want is either the version or the error text after error: . Among the rows, a version inside a
  // nested dictionary or a comment must not count, and the references 48 and hexadecimal 31 must
  // decode to 0.1. In the row without its closing dict tag, the closing plist tag arrives while
  // dict is still open.
  struct Row {
    std::string xml, want;
  } rows[] = {
      {plist("0.2.18"), "0.2.18"},
      {wrap("<dict><key>A</key><dict>" + key + "<string>9</string></dict>" + key +
            "<string>1.2</string></dict>"),
       "1.2"},
      {wrap("<dict><!-- " + key + "<string>9</string> -->" + key + "<string>&#48;.&#x31;</string>" +
            "<key>L</key><array><string>x</string><true/></array></dict>"),
       "0.1"},
      {wrap("<dict>" + key + "<string/></dict>"), ""},
      {"bplist00\x01\x02", "error: Info.plist is not an XML property list"},
      {"", "error: Info.plist is not an XML property list"},
      {wrap("<dict><key>A</key><string>1</string></dict>"),
       "error: Info.plist has no CFBundleShortVersionString"},
      {wrap("<dict><key>A</key><dict>" + key + "<string>9</string></dict></dict>"),
       "error: Info.plist has no CFBundleShortVersionString"},
      {wrap("<dict>" + key + "<string>1</string>" + key + "<string>2</string></dict>"),
       "error: Info.plist names CFBundleShortVersionString twice"},
      {wrap("<dict>" + key + "<integer>1</integer></dict>"),
       "error: Info.plist: CFBundleShortVersionString is not a string"},
      {wrap("<array><string>1</string></array>"),
       "error: Info.plist: the top level is not a dictionary"},
      {wrap("<dict>" + key + "<string>1</string>"),
       "error: Info.plist is malformed (a closing tag that closes nothing open)"},
      {wrap("<dict>" + key + "<string>1<b/></string></dict>"),
       "error: Info.plist is malformed (markup inside a text element)"},
      {"<!DOCTYPE plist [<!ENTITY v \"9\">]>" +
           wrap("<dict>" + key + "<string>&v;</string></dict>"),
       "error: Info.plist is malformed (a DOCTYPE with an internal subset)"},
      {wrap("<dict>" + key + "<string>&#200;</string></dict>"),
       "error: Info.plist is malformed (a character reference past ASCII)"},
      {wrap("<dict><key>A</key><key>B</key></dict>"),
       "error: Info.plist is malformed (a key without a value)"},
      {wrap("<dict><foo/></dict>"), "error: Info.plist is malformed (unknown element `foo`)"},
      {wrap("<dict></dict>") + "<plist/>",
       "error: Info.plist is malformed (a second root element)"},
  };
  for (const auto& r : rows) {
    auto v = shell::plist_short_version(r.xml);
    // Folds value and error into one text, so an unexpected success is shown beside the error that
    // was wanted.
    EXPECT_EQ(v ? *v : "error: " + v.error(), r.want) << r.xml;
  }
}

TEST_F(UpdaterHub, CheckReadsTheRepliesStrictly) {
  const fs::path pkg = work / "any.tgz";
  write_tgz(pkg, bundle_entries("ORVANTIS Team.app", "0.2.18"));
  // check() downloads no package, so it can only judge the form of this signature; the package
  // exists to get a real one.
  const std::string sig = sign(pkg, shared->key);
  const std::string url = "https://team.orvantis.com/dl/p.tgz";
  // An empty url or signature argument stands for the good one, so each row names only what it
  // changes.
  auto offer = [&](std::string version, std::string u = "", std::string s = "") {
    return nlohmann::json{
        {"version", version}, {"url", u.empty() ? url : u}, {"signature", s.empty() ? sig : s}}
        .dump();
  };
  auto body = [](int status, std::string text) {
    fakehub::Reply r;
    r.status = status;
    r.body = std::move(text);
    return r;
  };
  // One character more than kMaxVersion allows; the row with 32 nines is the longest version that
  // passes.
  const std::string none = "none", v33(33, '1');
  // The rows sit on both sides of each limit. 0.10.0 is newer than 0.2.17 although it sorts before
  // it as text. The backslash and single-slash urls do lead to an accepted host once parsed and
  // fail only because they are not written in plain form. The nested duplicate is inserted right
  // after the opening brace. The last body is 70 KiB of blanks, past the 64 KiB limit.
  struct Row {
    std::string name;
    fakehub::Reply reply;
    std::string want;  // "none", "offer <version>" or the error text
  } rows[] = {
      {"204", body(204, ""), none},
      {"newer", body(200, offer("0.2.18")), "offer 0.2.18"},
      {"newer by number", body(200, offer("0.10.0")), "offer 0.10.0"},
      {"32 characters", body(200, offer(std::string(32, '9'))), "offer " + std::string(32, '9')},
      {"equal", body(200, offer("0.2.17")), none},
      {"older", body(200, offer("0.2.9")), none},
      {"prefix is older", body(200, offer("0.2")), none},
      {"pre-release", body(200, offer("0.3.0-beta")),
       "reply: version `0.3.0-beta` is not numbers separated by dots"},
      {"empty piece", body(200, offer("0..3")),
       "reply: version `0..3` is not numbers separated by dots"},
      {"33 characters", body(200, offer(v33)), "reply: version is longer than 32 characters"},
      {"foreign host", body(200, offer("0.2.18", "https://team.orvantis.com.evil.net/p.tgz")),
       "reply: package url `https://team.orvantis.com.evil.net/p.tgz` is not https on "
       "orvantis.com"},
      {"lookalike", body(200, offer("0.2.18", "https://evilorvantis.com/p.tgz")),
       "reply: package url `https://evilorvantis.com/p.tgz` is not https on orvantis.com"},
      {"user info", body(200, offer("0.2.18", "https://team.orvantis.com@evil.net/p.tgz")),
       "reply: package url `https://team.orvantis.com@evil.net/p.tgz` is not https on "
       "orvantis.com"},
      {"backslash", body(200, offer("0.2.18", "https://team.orvantis.com\\@evil.net/p.tgz")),
       "reply: package url `https://team.orvantis.com\\@evil.net/p.tgz` is not in its plain "
       "form `https://team.orvantis.com/@evil.net/p.tgz`"},
      {"one slash", body(200, offer("0.2.18", "https:/team.orvantis.com/p.tgz")),
       "reply: package url `https:/team.orvantis.com/p.tgz` is not in its plain form "
       "`https://team.orvantis.com/p.tgz`"},
      {"plain http", body(200, offer("0.2.18", "http://team.orvantis.com/p.tgz")),
       "reply: package url `http://team.orvantis.com/p.tgz` is not https on orvantis.com"},
      {"not JSON", body(200, "version=0.2.18"), "reply: not JSON"},
      {"trailing junk", body(200, offer("0.2.18") + "x"), "reply: not JSON"},
      {"array", body(200, "[" + offer("0.2.18") + "]"), "reply: not a JSON object"},
      {"text", body(200, "\"0.2.18\""), "reply: not a JSON object"},
      {"duplicate key",
       body(200, R"({"version":"0.2.18","version":"0.2.19","url":")" + url + R"(","signature":")" +
                     sig + "\"}"),
       "reply: duplicate field `version`"},
      {"duplicate nested key", body(200, offer("0.2.18").insert(1, R"("notes":{"a":1,"a":2},)")),
       "reply: duplicate field `a`"},
      {"missing key", body(200, R"({"version":"0.2.18","url":")" + url + "\"}"),
       "reply: missing `signature`"},
      {"number", body(200, R"({"version":0.3,"url":")" + url + R"(","signature":"x"})"),
       "reply: `version` is not text"},
      {"bad signature base64", body(200, offer("0.2.18", "", "not base64")),
       "signature: not base64 (base64: length is not a multiple of 4)"},
      {"signature not minisign", body(200, offer("0.2.18", "", b64("hello"))),
       "signature: not a minisign signature file (not four lines)"},
      {"redirect", fakehub::Reply::redirect("https://team.orvantis.com/elsewhere"), "http 302"},
      {"server error", body(500, "{}"), "http 500"},
      {"too large", body(200, std::string(70 << 10, ' ')), "reply larger than 64 KiB"},
  };
  auto u = updater({{"X-Kor-Device", "dev-1"}});
  for (const auto& r : rows) {
    // Each row starts without scripts, so a reply that the previous row left unused cannot answer
    // this one.
    shared->hub.clear_scripts();
    shared->hub.once("GET", kEndpointPath, r.reply);
    auto got = u.check();
    // Three outcomes become one text: the error, the offered version, or none for a check that
    // succeeded with nothing offered.
    std::string text = !got ? got.error() : *got ? "offer " + (*got)->version : none;
    // What follows in the parentheses is the JSON library's own wording, so only the beginning is
    // compared.
    if (r.want == "reply: not JSON")
      EXPECT_TRUE(text.starts_with("reply: not JSON (")) << r.name << ": " << text;
    else
      EXPECT_EQ(text, r.want) << r.name;
  }
  auto recs = shared->hub.records("GET", kEndpointPath);
  // One request for each row: neither an error status nor a bad body makes the updater ask again.
  ASSERT_EQ(recs.size(), std::size(rows));
  EXPECT_EQ(recs[0].header("x-kor-device"), "dev-1");

  shared->hub.clear_scripts();
  // The hub drops the connection without a reply. The cause is the HTTP client's wording, so only
  // the prefix is fixed.
  shared->hub.once("GET", kEndpointPath, [] {
    fakehub::Reply r;
    r.drop = true;
    return r;
  }());
  auto dropped = u.check();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("network: ")) << dropped.error();
}

TEST_F(UpdaterHub, GoodPackageFromGnuTarIsInstalledAndSwappedIn) {
  // The new bundle: an executable with setuid set, a framework's version link, a nested file.
  const fs::path src = work / "src" / "ORVANTIS Team.app";
  spit(src / "Contents/MacOS/orvantis-agent", "#!/bin/sh\necho new\n", fs::perms(0755));
  // Set after the content is written, because writing to a file can clear its setuid bit.
  ASSERT_EQ(::chmod((src / "Contents/MacOS/orvantis-agent").c_str(), 04755), 0);
  spit(src / "Contents/Info.plist", plist("0.2.18"));
  spit(src / "Contents/Frameworks/F.framework/Versions/A/F", "framework");
  // Both links are relative and stay inside the bundle. The second one leads through the first,
  // which is allowed for a link's target, while an entry stored beneath a link is refused.
  fs::create_directory_symlink("A", src / "Contents/Frameworks/F.framework/Versions/Current");
  fs::create_symlink("Versions/Current/F", src / "Contents/Frameworks/F.framework/F");
  const fs::path pkg = work / "good.tgz";
  // Packing from the parent folder makes every name begin with the bundle's own folder, the single
  // top-level folder that a package must have.
  run_ok("tar", {"-czf", pkg.string(), "-C", (work / "src").string(), "ORVANTIS Team.app"});

  const auto before = tree(place);
  // The offer names a url that only redirects, so the download has to follow it. The header check
  // at the end looks at the request that arrived after the redirect.
  fakehub::Reply hop = fakehub::Reply::redirect("https://team.orvantis.com/dl/good.tgz");
  shared->hub.on("GET", "/dl/go", hop);
  auto offer = serve(pkg, "/dl/good.tgz", sign(pkg, shared->key));
  offer.url = "https://team.orvantis.com/dl/go";
  ASSERT_TRUE(updater({{"X-Kor-Device", "dev-1"}}).download_and_install(offer, bundle));

  auto want = tree(src);
  // The first six characters of a file's text are its mode: 104755 in the source must arrive as
  // 100755.
  want["Contents/MacOS/orvantis-agent"].replace(0, 6, "100755");  // setuid dropped
  auto got = tree(bundle);
  // Installed folders must have mode 0755 whatever mode the source folders have. They are checked
  // here against that value and then taken out of both maps, so the comparison below covers files
  // and links. A missing folder reads as an empty text and fails too.
  for (const char* d :
       {"Contents", "Contents/MacOS", "Contents/Frameworks", "Contents/Frameworks/F.framework",
        "Contents/Frameworks/F.framework/Versions", "Contents/Frameworks/F.framework/Versions/A"}) {
    EXPECT_EQ(got[d], "40755 ") << d;
    got.erase(d);
    want.erase(d);
  }
  EXPECT_EQ(got, want);
  // Beside the bundle nothing is left: no hidden folder, no download, no old bundle.
  auto around = tree(place);
  std::erase_if(around, [](const auto& kv) { return kv.first.starts_with("ORVANTIS Team.app"); });
  EXPECT_EQ(around, (std::map<std::string, std::string>{{"neighbour.txt", "100644 left alone"}}));
  // Only the sentinel.
  EXPECT_EQ(tree(outside).size(), 1u);
  auto recs = shared->hub.records("GET", "/dl/good.tgz");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header("x-kor-device"), "dev-1");
  // Guards against an install that reports success without having changed anything.
  EXPECT_NE(before, tree(place));
}

TEST_F(UpdaterHub, SignaturesThatDoNotHoldAreRefusedBeforeUnpacking) {
  const fs::path pkg = work / "pkg.tgz";
  write_tgz(pkg, bundle_entries("ORVANTIS Team.app", "0.2.18"));
  // A minisign signature file is four lines of text; it is taken out of its base64 so that lines
  // can be edited, and wrapped again in the rows.
  const std::string good = unb64(sign(pkg, shared->key));
  const std::string theirs = unb64(sign(pkg, shared->other));
  const std::string legacy = sign(pkg, shared->key, {"-l"});
  // The other key's signature under this key's id.
  std::string borrowed = theirs;
  {
    auto lines = std::vector<std::string>();
    std::istringstream in(theirs);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::istringstream in2(good);
    std::vector<std::string> mine;
    for (std::string l; std::getline(in2, l);) mine.push_back(l);
    auto t = crypto::b64_decode(lines[1]).value();
    auto m = crypto::b64_decode(mine[1]).value();
    // The decoded signature line is two bytes of algorithm, eight of key id and then the
    // signature. Copying bytes 2 to 9 makes the id match the configured key, so the refusal has to
    // come from the signature itself and not from comparing ids.
    std::copy(m.begin() + 2, m.begin() + 10, t.begin() + 2);
    lines[1] = crypto::b64_encode(t);
    // It still held a copy of the unedited signature file.
    borrowed.clear();
    for (auto& l : lines) borrowed += l + "\n";
  }
  std::string edited = good;
  // The searched text is 18 characters long with its line break, so the x becomes the first
  // character of the comment. The line break keeps the search from matching inside the untrusted
  // comment on the first line. The file's own signature still holds; only the one over the trusted
  // comment fails.
  edited.insert(edited.find("\ntrusted comment: ") + 18, "x");
  // The package with one byte flipped in its middle, served under the good signature.
  std::string bytes = slurp(pkg);
  // Flipping a bit keeps the size, so only the content can give the change away.
  bytes[bytes.size() / 2] ^= 0x01;
  const fs::path flipped = work / "flipped.tgz";
  spit(flipped, bytes);

  // Reads the id out of a signature file to build the expected error; an unreadable file gives an
  // empty text, and the row then fails.
  const auto key_id = [](const std::string& sig_file) {
    auto s = crypto::minisign_sig(sig_file);
    return s ? crypto::key_id_text(s->id) : std::string();
  };
  struct Row {
    std::string name;
    fs::path file;
    std::string signature;
    std::string error;
  } rows[] = {
      {"flipped byte", flipped, b64(good), "signature: signature does not match the file"},
      {"edited trusted comment", pkg, b64(edited),
       "signature: trusted comment does not match its signature"},
      {"other key", pkg, b64(theirs),
       fmt::format("signature: made with key {} but the key is {}", key_id(theirs), key_id(good))},
      {"right id, other key", pkg, b64(borrowed), "signature: signature does not match the file"},
      {"legacy Ed", pkg, legacy,
       "signature: legacy signature algorithm `Ed` refused: only prehashed `ED` signatures are "
       "accepted"},
  };
  auto u = updater();
  const auto world_before = world();
  int n = 0;
  for (const auto& r : rows) {
    // Every row gets a path of its own, so one row cannot be served another row's package.
    auto offer = serve(r.file, fmt::format("/dl/s{}.tgz", n++), r.signature);
    auto done = u.download_and_install(offer, bundle);
    ASSERT_FALSE(done) << r.name;
    EXPECT_EQ(done.error(), r.error) << r.name;
    // The package had been downloaded beside the bundle by then, so this also shows that the
    // download was removed again.
    EXPECT_EQ(world(), world_before) << r.name;
  }
  // One download for each row and nothing else: these faults are found only after the package has
  // arrived, unlike the one below.
  EXPECT_EQ(shared->hub.records().size(), std::size(rows));

  // A signature that is not base64 stops the install before anything is downloaded.
  auto offer = serve(pkg, "/dl/never.tgz", "bad base64!");
  auto done = u.download_and_install(offer, bundle);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "signature: not base64 (base64: length is not a multiple of 4)");
  // The signature's text is read before the first request, so the hub must not have seen one.
  EXPECT_TRUE(shared->hub.records("GET", "/dl/never.tgz").empty());
  EXPECT_EQ(world(), world_before);
}

TEST_F(UpdaterHub, HostileEntriesAreRefusedAndNothingLeavesTheHiddenFolder) {
  const std::string t = "ORVANTIS Team.app";
  const auto good = bundle_entries(t, "0.2.18");
  const std::string abs = (outside / "abs").string();
  auto no_exe = good;
  // Index 3 is the executable, which leaves the bundle otherwise complete.
  no_exe.erase(no_exe.begin() + 3);
  auto not_exe = good;
  not_exe[3].perm = 0644;
  // The rows vary one thing in a good package. In the row with a link through a link, a points to
  // its own folder: by its text alone a/../../x ends inside the bundle, but followed step by step
  // it climbs from Contents to the bundle and then out of it. In the row before the hard link's
  // neighbours, a direct climb needs no such help. The repeated Info.plist has the same content as
  // the first and is refused all the same.
  struct Row {
    std::string name;
    std::vector<W> entries;
    std::string error;
    bool gzip = true;
  } rows[] = {
      {"dot-dot", plus(good, {{t + "/../x", AE_IFREG, 0644, "x"}}),
       "package: `ORVANTIS Team.app/../x` climbs out with `..`"},
      {"dot-dot first", plus({{"../x", AE_IFREG, 0644, "x"}}, good),
       "package: `../x` climbs out with `..`"},
      {"absolute", plus(good, {{abs, AE_IFREG, 0644, "x"}}),
       fmt::format("package: `{}` is an absolute path", abs)},
      {"link to /etc, then through it",
       plus(good, {{t + "/Contents/etc", AE_IFLNK, 0777, "", "/etc"},
                   {t + "/Contents/etc/f", AE_IFREG, 0644, "x"}}),
       "package: `ORVANTIS Team.app/Contents/etc` links outside the bundle (to `/etc`)"},
      {"entry under a link inside",
       plus(good, {{t + "/Contents/l", AE_IFLNK, 0777, "", "MacOS"},
                   {t + "/Contents/l/f", AE_IFREG, 0644, "x"}}),
       "package: `ORVANTIS Team.app/Contents/l/f` is under a link"},
      {"link climbing out",
       plus(good, {{t + "/Contents/up", AE_IFLNK, 0777, "", "../../outside/sentinel"}}),
       "package: `ORVANTIS Team.app/Contents/up` links outside the bundle (to "
       "`../../outside/sentinel`)"},
      {"link climbing out through a link",
       plus(good, {{t + "/Contents/a", AE_IFLNK, 0777, "", "."},
                   {t + "/Contents/b", AE_IFLNK, 0777, "", "a/../../x"}}),
       "package: `ORVANTIS Team.app/Contents/b` links outside the bundle (to `a/../../x`)"},
      {"hard link",
       plus(good, {{t + "/Contents/h", AE_IFREG, 0644, "", t + "/Contents/Info.plist", true}}),
       "package: `ORVANTIS Team.app/Contents/h` is a hard link"},
      {"FIFO", plus(good, {{t + "/Contents/fifo", AE_IFIFO, 0644}}),
       "package: `ORVANTIS Team.app/Contents/fifo` is a FIFO"},
      {"device", plus(good, {{t + "/Contents/null", AE_IFCHR, 0666}}),
       "package: `ORVANTIS Team.app/Contents/null` is a device"},
      {"two top-level folders", plus(good, {{"Other.app/x", AE_IFREG, 0644, "x"}}),
       "package holds more than one top-level folder (`ORVANTIS Team.app`, `Other.app`)"},
      {"top is not a bundle", bundle_entries("Folder", "0.2.18"),
       "package: `Folder/` is not inside one *.app folder"},
      {"file at the top", plus({{"README", AE_IFREG, 0644, "x"}}, good),
       "package: `README` is not inside one *.app folder"},
      {"twice", plus(good, {{t + "/Contents/Info.plist", AE_IFREG, 0644, plist("0.2.18")}}),
       "package: `ORVANTIS Team.app/Contents/Info.plist` appears twice"},
      {"no executable", no_exe, "package: no executable Contents/MacOS/orvantis-agent"},
      {"executable not executable", not_exe,
       "package: Contents/MacOS/orvantis-agent is not an executable file"},
      {"executable is a link",
       plus({good[0], good[1], good[2], good[4]},
            {{t + "/Contents/MacOS/real", AE_IFREG, 0755, "x"},
             {t + "/Contents/MacOS/orvantis-agent", AE_IFLNK, 0777, "", "real"}}),
       "package: Contents/MacOS/orvantis-agent is not an executable file"},
      {"wrong version", bundle_entries(t, "0.2.99"),
       "package: its Info.plist says version `0.2.99`, the offer 0.2.18"},
      {"no Info.plist", {good[0], good[1], good[2], good[3]}, "package: no Contents/Info.plist"},
      {"not gzip'd", good, "package: not a gzip'd tar", false},
      {"empty", {}, "package is empty"},
  };
  auto u = updater();
  const auto world_before = world();
  int n = 0;
  for (const auto& r : rows) {
    const fs::path pkg = work / fmt::format("h{}.tgz", n);
    write_tgz(pkg, r.entries, r.gzip);
    // Signed with the configured key, so the signature check passes and the refusal must come from
    // unpacking or from the checks on what was unpacked.
    auto offer = serve(pkg, fmt::format("/dl/h{}.tgz", n++), sign(pkg, shared->key));
    auto done = u.download_and_install(offer, bundle);
    ASSERT_FALSE(done) << r.name;
    EXPECT_EQ(done.error(), r.error) << r.name;
    // Compared after each row, so leftovers are blamed on the entry that caused them.
    EXPECT_EQ(world(), world_before) << r.name;
  }

  // The setuid bit is dropped, not refused.
  auto suid = good;
  // Only the mode of the executable differs from the good package, which must now install.
  suid[3].perm = 04755;
  const fs::path pkg = work / "suid.tgz";
  write_tgz(pkg, suid);
  ASSERT_TRUE(u.download_and_install(serve(pkg, "/dl/suid.tgz", sign(pkg, shared->key)), bundle));
  struct stat st {};
  ASSERT_EQ(::stat((bundle / "Contents/MacOS/orvantis-agent").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so any of them left over would show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Shows that the mode just read belongs to the new executable and not to the old one.
  EXPECT_EQ(slurp(bundle / "Contents/MacOS/orvantis-agent"), "#!/bin/sh\necho new\n");
}

TEST_F(UpdaterHub, OversizeAndFailedDownloadsLeaveEverythingAsItWas) {
  auto u = updater();
  spit(work / "any", "any");
  // The signature only has to be readable, since both rows fail before there is a downloaded file
  // to check it against.
  const std::string sig = sign(work / "any", shared->key);
  const auto world_before = world();
  struct Row {
    std::string name;
    fakehub::Reply reply;
    std::string error;
  } rows[] = {
      {"declared past 400 MiB",
       [] {
         fakehub::Reply r;
         // One byte over the limit: 400 MiB is 419430400 bytes, and the reply declares 419430401.
         r.declare_only = shell::kMaxPackage + 1;
         return r;
       }(),
       "package is larger than 400 MiB"},
      {"not found", fakehub::Reply::json(404, {{"error", "not_found"}}),
       "package download: http 404"},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string path = fmt::format("/dl/o{}.tgz", n++);
    shared->hub.on("GET", path, r.reply);
    auto done = u.download_and_install({"0.2.18", "https://team.orvantis.com" + path, sig}, bundle);
    ASSERT_FALSE(done) << r.name;
    EXPECT_EQ(done.error(), r.error) << r.name;
    // A download that breaks off must not leave a partial file beside the bundle.
    EXPECT_EQ(world(), world_before) << r.name;
  }
}

TEST_F(UpdaterHub, RefusesBeforeDownloadingWhenTheBundlesFolderIsNotWritable) {
  const fs::path pkg = work / "pkg.tgz";
  write_tgz(pkg, bundle_entries("ORVANTIS Team.app", "0.2.18"));
  // The offer and its package are good, so the folder is the only reason to refuse.
  auto offer = serve(pkg, "/dl/ro.tgz", sign(pkg, shared->key));
  const auto world_before = world();
  {
    // Lives only for this block, so the snapshot below is compared after it has gone out of scope.
    Frozen frozen(place);
    // Some accounts, such as root, can write whatever the mode says; the case cannot be set up for
    // them.
    if (!frozen.ok()) GTEST_SKIP() << "the folder cannot be made unwritable here";
    auto done = updater().download_and_install(offer, bundle);
    ASSERT_FALSE(done);
    // The rest is the system's own wording for the failure.
    EXPECT_TRUE(done.error().starts_with(
        fmt::format("install folder {} is not writable: ", place.string())))
        << done.error();
  }
  // The folder is tried before the first request, so no package is fetched that could not be
  // installed.
  EXPECT_TRUE(shared->hub.records("GET", "/dl/ro.tgz").empty());
  EXPECT_EQ(world(), world_before);

  // The folder is writable again here, so the refusal is about the bundle itself.
  auto missing = updater().download_and_install(offer, place / "Missing.app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            fmt::format("bundle {} is not a folder", (place / "Missing.app").string()));
}

// The pids of processes running this test program outside this process's session.
std::vector<pid_t> helpers() {
  std::vector<pid_t> out;
  // A forked process keeps its program until it calls exec, so the waiting helper still shows this
  // test's executable.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    // Entries of /proc that are not processes have names that are no numbers; stoi throws on them
    // and they are skipped.
    try {
      pid = std::stoi(e.path().filename());
    } catch (...) {
      continue;
    }
    std::error_code ec;
    // A process may end between the listing and this read, or may not let its link be read; both
    // set ec and are passed over.
    if (pid == getpid() || fs::read_symlink(e.path() / "exe", ec) != self || ec) continue;
    // The old process forked by the test shares the test's session and is left out this way; the
    // helper has called setsid's session its own.
    if (getsid(pid) != getsid(0)) out.push_back(pid);
  }
  return out;
}

TEST(UpdaterRestart, HelperWaitsForTheOldProcessThenRunsTheNewOne) {
  testsupport::TempDir dir;
  const fs::path out = dir.path / "out", bye = dir.path / "bye";
  const fs::path script = dir.path / "new-agent";
  // The script prints its arguments, whether the old process had left its mark, its mask of
  // blocked signals and its session, the sixth field of its stat line. It writes to a temporary
  // name and renames it, so the output file is complete as soon as it exists.
  spit(script,
       "#!/bin/sh\n"
       "{ printf '%s\\n' \"$@\"; [ -e \"$2\" ] && echo bye-seen;\n"
       "  grep '^SigBlk' /proc/$$/status;\n"
       "  read -r a b c d e sid rest < /proc/$$/stat; echo \"sid $sid\"; } > \"$1.tmp\"\n"
       "mv \"$1.tmp\" \"$1\"\n",
       fs::perms(0755));

  // The old process ends when told, after leaving its mark.
  int tell[2];
  ASSERT_EQ(::pipe(tell), 0);
  // Forked by the test itself, which can then decide when it ends and reap it.
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::close(tell[1]);
    char c;
    // Blocks until every write end of the pipe is closed, when read returns 0. The child closed
    // its own copy above; the helper inherits another, and if it kept that one open the old
    // process would never end.
    while (::read(tell[0], &c, 1) < 0) {
    }
    // The mark is made before the exit, so a program started only after the exit must find it.
    int fd = ::open(bye.c_str(), O_WRONLY | O_CREAT, 0644);
    ::_exit(fd >= 0 && ::write(fd, "bye", 3) == 3 ? 0 : 1);
  }
  ::close(tell[0]);
  // A descriptor without close-on-exec that the helper must not keep.
  int stray = ::open("/dev/null", O_RDONLY);
  // Above the standard streams, in the range that the helper has to close.
  ASSERT_GE(stray, 3);

  ASSERT_TRUE(shell::restart_after(
      old, script, {"new-agent", out.string(), bye.string(), "--flag", "two words"}));
  std::vector<pid_t> found;
  // Polled, because the helper is a grandchild that runs on its own after restart_after has
  // returned.
  ASSERT_TRUE(testsupport::eventually([&] { return (found = helpers()).size() == 1; }));
  const pid_t helper = found[0];
  EXPECT_NE(getsid(helper), getsid(0));
  // Its standard streams are the null device, none of the old agent's.
  EXPECT_TRUE(testsupport::eventually([&] {
    // The helper may still be replacing its streams when it is first seen, hence the wait around
    // this loop.
    for (int n = 0; n <= 2; ++n) {
      std::error_code ec;
      if (fs::read_symlink(fmt::format("/proc/{}/fd/{}", helper, n), ec) != "/dev/null")
        return false;
    }
    return true;
  }));
  // The one descriptor allowed above 2 is the pidfd on which the helper waits; the stray one and
  // the pipe's ends must be gone.
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", helper))) {
    int n = std::stoi(fd.path().filename());
    if (n <= 2) continue;
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fd.path(), ec).string(), "anon_inode:[pidfd]") << n;
  }
  // The old process is still blocked on the pipe here, since the test has not yet closed its write
  // end.
  EXPECT_FALSE(fs::exists(out)) << "the helper ran before the old process ended";

  ::close(tell[1]);
  int status = 0;
  // Reaping matters as well as waiting: where the helper has to probe with kill, an ended process
  // that nobody has reaped still counts as there.
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(out); }));
  const std::string text = slurp(out);
  // The first argument, new-agent, does not appear: for a script the kernel puts the script's path
  // in its place. The argument with a blank stays one line, bye-seen shows the order of events,
  // and the zeros mean that no signal is blocked.
  EXPECT_TRUE(text.starts_with(
      fmt::format("{}\n{}\n--flag\ntwo words\nbye-seen\nSigBlk:\t0000000000000000\nsid ",
                  out.string(), bye.string())))
      << text;
  // The new program must stay in the helper's session and not be in the test's.
  EXPECT_EQ(text.find(fmt::format("sid {}\n", getsid(0))), std::string::npos) << text;
  ::close(stray);

  // The old process is gone by now, but the executable is checked before any fork, so the call
  // fails at once and starts no helper.
  auto bad = shell::restart_after(old, dir.path / "missing", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), fmt::format("restart: {} cannot be run", (dir.path / "missing").string()));
}

}  // namespace
