// Module installation against the test hub over TLS: archives made here with libzip, signed with
// the development seed, downloaded, checked, unpacked and switched in by the real manager.
#include "modules/modules.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakehub/fakehub.h"
#include "fakehub/modsign.h"
#include "platform/crypto/crypto.h"
#include "platform/testhooks.h"
#include "setup/setup.h"
#include "support/files.h"
#include "support/frozen.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Manifest;
using testsupport::Frozen;
using testsupport::write_zip;
using testsupport::ZipEntry;

// These texts are compared whole with what install_message() returns, so a change of wording there
// must be made here too.
const std::string kSafety = "The download did not pass the safety check and was not installed.";
const std::string kNoConnection = "No connection. Check the internet and retry.";
// What download() appends once its last attempt has failed. The leading space joins it to the
// error before it, as in "http 503 (3 tries; ...)".
const std::string kTries = " (3 tries; Retry continues where it stopped)";

using testsupport::slurp;
using testsupport::spit;

std::string sha256_hex(std::string_view data) {
  return crypto::hex(crypto::sha256(crypto::bytes_of(data)));
}

// Signs the fields exactly as given, the hash's letter case included. A test that changes a signed
// field afterwards gets a manifest whose signature no longer fits.
Manifest signed_manifest(const std::string& id, const std::string& version, const std::string& url,
                         const std::string& sha256, std::string_view seed = fakehub::kModuleSeed) {
  Manifest m;
  m.id = id;
  m.version = version;
  m.os = "macos";
  m.arch = "aarch64";
  m.entry = "run";
  m.url = url;
  m.sha256 = sha256;
  auto sig = fakehub::sign_module(m.id, m.version, m.os, m.arch, m.sha256, seed);
  EXPECT_TRUE(sig) << sig.error();
  // On a signing error the expectation above has already failed the test; the empty text only
  // avoids reading a value that is not there.
  m.sig = sig.value_or("");
  return m;
}

// Everything beneath root, links not followed: relative path -> kind, mode and content.
using Snapshot = std::map<std::string, std::string>;
// Two snapshots compare equal only when no entry was added, removed, retyped, given another mode
// or changed in content. A link is recorded by its target text, so what it points at does not
// count.
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    const std::string rel = it->path().lexically_relative(root).string();
    const auto perms = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st))
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      out[rel] = fmt::format("dir {:o}", perms);
    else
      out[rel] = fmt::format("file {:o} {}", perms, sha256_hex(slurp(it->path())));
  }
  return out;
}

// The snapshot without the entries under any of the given relative paths.
Snapshot without(Snapshot s, const std::vector<std::string>& skip) {
  // Drops the path itself and what lies beneath it. The added slash keeps neighbours: skipping
  // "h/.tmp-C" leaves "h/.tmp-C2" in.
  std::erase_if(s, [&](const auto& kv) {
    for (const auto& p : skip)
      if (kv.first == p || kv.first.starts_with(p + "/")) return true;
    return false;
  });
  return s;
}

// A loopback port with nothing listening.
uint16_t closed_port() {
  // Binds to port zero, notes the number the kernel chose and closes the socket again, so that a
  // connection to it is refused at once.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The suite's hub and archives, made once.
struct Shared {
  // Declared before the hub and so destroyed after it: the hub's replies name files in this
  // folder.
  testsupport::TempDir tmp;
  fakehub::Hub hub;
  fs::path big;  // over 12 MiB: a script and incompressible data, stored
  std::string big_bytes, big_sha;
  std::string data_sha;  // of the data entry
  fs::path huge;         // a sparse file past the archive limit
};
// Set for the time between SetUpTestSuite and TearDownTestSuite; archive() reads it, so replies
// can be built only within that span.
Shared* shared = nullptr;

// Each test gets its own folder, client, progress and manager, while the hub and the large
// archives are shared. Tests therefore use different paths on the hub, whose scripts and records
// outlive a single test.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    ASSERT_TRUE(shared->hub.start());
    ::setenv("KOR_TEST_CA", shared->hub.ca_path().c_str(), 1);
    // A fixed seed gives the same bytes in each run, and random data does not compress.
    std::mt19937_64 gen(7);
    std::string data(12 << 20, '\0');
    // 12 << 20 is 12,582,912 bytes, a multiple of 8, so the loop fills the buffer without a tail.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(data.data() + i, &v, 8);
    }
    shared->big = shared->tmp.path / "big.zip";
    // The archive is also kept in memory, because some download rows plant all of it or its first
    // part as a partial file.
    shared->big_bytes =
        write_zip(shared->big, {{"run", "#!/bin/sh\necho big\n", 0100755}, {"data.bin", data}});
    shared->big_sha = sha256_hex(shared->big_bytes);
    shared->data_sha = sha256_hex(data);
    shared->huge = shared->tmp.path / "huge.bin";
    std::ofstream(shared->huge).close();
    // Growing the empty file leaves a hole, so it has its full size without its data being
    // written. It ends 1 MiB past the limit, at 420,478,976 bytes.
    fs::resize_file(shared->huge, modules::MAX_ARCHIVE + (1 << 20));
  }
  static void TearDownTestSuite() {
    ::unsetenv("KOR_TEST_CA");
    delete shared;
    shared = nullptr;
  }

  // The modules folder is not created here; the manager has to make it on the first installation.
  void SetUp() override {
    root = tmp.path;
    dir = root / "modules";
    mgr = make_manager({});
  }

  // Managers made here share the test's folder, client and progress, so a second one with other
  // limits works on the same installed versions and the same progress rows.
  std::unique_ptr<modules::Manager> make_manager(zip::Limits limits) {
    modules::Options o;
    o.log = [this](const std::string& l) {
      std::lock_guard lock(log_mu);
      log_lines.push_back(l);
    };
    // Three attempts have two waits between them. download() takes entry attempt - 2, so the
    // second attempt waits 20 ms and the third 60 ms.
    o.retry_waits = {20ms, 60ms};
    // This and the stall limit below must stay well under the 4 s delays scripted in the download
    // table, or those rows would succeed without a retry.
    o.head_timeout = 1500ms;
    o.stall = 1000ms;
    o.unpack_limits = limits;
    // A development build pins the test seed's key itself; a release build is handed it here.
    if (!testhooks::enabled()) o.module_key = std::string(fakehub::kModulePublicKey);
    return std::make_unique<modules::Manager>(dir, root / "logs", client, progress, std::move(o));
  }

  Result<void> install(const Manifest& m) { return rt::block_on(mgr->install(m)); }

  // The test hub's certificate is trusted through the development CA seam only.
  static bool hub_trusted() { return testhooks::enabled(); }

  fakehub::Hub& hub() { return shared->hub; }
  std::string url(const std::string& path) { return hub().url() + path; }

  // A small real archive whose script prints the version; its file and hash.
  std::pair<fs::path, std::string> version_zip(const std::string& v,
                                               std::vector<ZipEntry> extra = {}) {
    // The archive lies beside the modules folder, not in it, and carries the version in its name,
    // so several can exist at once.
    fs::path file = root / fmt::format("v-{}.zip", v);
    std::vector<ZipEntry> entries = {{"run", fmt::format("#!/bin/sh\necho {}\n", v), 0100755},
                                     {"lib/", ""},
                                     {"lib/notes.txt", "version " + v}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return {file, sha256_hex(write_zip(file, entries))};
  }
  Result<void> install_version(const std::string& id, const std::string& v) {
    auto [file, sha] = version_zip(v);
    return install(signed_manifest(id, v, "file://" + file.string(), sha));
  }

  // Returns the raw content, so comparing it with "1.0" also shows that the pointer file holds no
  // newline.
  std::string ptr(const std::string& id, const std::string& name) { return slurp(dir / id / name); }
  // Returns a copy of the row, or none when nothing was reported for the id. Callers that use ->
  // directly rely on install() creating the row before it checks anything.
  std::optional<setup::Item> item(const std::string& id) {
    for (auto& i : progress->view().items)
      if (i.id == id) return i;
    return std::nullopt;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log_lines;
  }

  // First among the members, so it is destroyed last and the folder outlives the manager that
  // works in it.
  testsupport::TempDir tmp;
  fs::path root, dir;
  // Built for each test from the manager's own options. The suite's set-up has run by then, so
  // KOR_TEST_CA is already set.
  std::shared_ptr<const http::Client> client =
      std::make_shared<const http::Client>(modules::Manager::client_options());
  std::shared_ptr<setup::Progress> progress = std::make_shared<setup::Progress>();
  std::unique_ptr<modules::Manager> mgr;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

// A reply that serves the shared archive, with a hook to bend it for one row: cut it, delay it or
// answer a range wrongly.
fakehub::Reply archive(std::function<void(fakehub::Reply&)> adjust = {}) {
  auto r = fakehub::Reply::archive(shared->big.string());
  if (adjust) adjust(r);
  return r;
}

TEST(InstallKey, DevelopmentBuildsPinTheTestSeedsKeyAndReleaseBuildsAnother) {
  auto pub = fakehub::public_key_of(fakehub::kModuleSeed);
  ASSERT_TRUE(pub) << pub.error();
  EXPECT_EQ(fakehub::base64(*pub), fakehub::kModulePublicKey);
  // Base64 turns 32 bytes into 44 characters: eleven groups of four, the last one padded.
  EXPECT_EQ(modules::pinned_key().size(), 44u);
  EXPECT_EQ(modules::pinned_key() == fakehub::kModulePublicKey, testhooks::enabled());
}

TEST(InstallKey, SignatureMessageIsTheManifestsFieldsAsWritten) {
  // The mixed-case hash shows that nothing is normalised before signing, and the expected text has
  // no newline after its last field.
  Manifest m{.id = "a-1", .version = "2.0", .os = "macos", .arch = "aarch64", .sha256 = "AbC"};
  EXPECT_EQ(modules::signature_message(m), "kor-module-v1\na-1\n2.0\nmacos-aarch64\nAbC");
  // The test hub builds its message on its own; if the two formats drifted apart, good signatures
  // would stop verifying.
  EXPECT_EQ(modules::signature_message(m),
            fakehub::module_message(m.id, m.version, m.os, m.arch, m.sha256));
}

TEST(InstallKey, NamesThatCouldClimbOutOrClashWithAPointerAreRefused) {
  struct Row {
    std::string id, version;
    bool ok;
  };
  // A space is allowed inside a version but not at its ends. The pointer names are refused in
  // their exact spelling only, so "Current" passes. The zero byte needs the length-taking
  // constructor, or the text would end before it.
  const std::vector<Row> rows = {
      {"demo", "1.0", true},
      {"a-B-9", "1.0-rc 2", true},
      {"", "1.0", false},
      {"demo", "", false},
      {"a.b", "1", false},
      {"a b", "1", false},
      {"demo", "../x", false},
      {"demo", ".hidden", false},
      {"demo", "a/b", false},
      {"demo", "a\\b", false},
      {"demo", "current", false},
      {"demo", "previous", false},
      {"demo", " 1.0", false},
      {"demo", "1.0 ", false},
      {"demo", "1.0\n", false},
      {"demo", "1\t0", false},
      {"demo", "1\x7f", false},
      {"demo", std::string("1\0", 2), false},
      {"demo", std::string(256, 'v'), false},
      {"demo", "Current", true},
  };
  for (const auto& r : rows) {
    auto got = modules::check_names(r.id, r.version);
    EXPECT_EQ(got.has_value(), r.ok) << "'" << r.id << "' '" << r.version << "'";
    // The error is read only when there is one; a wrongly accepted name has already failed the
    // check above.
    if (!r.ok && !got) {
      EXPECT_EQ(got.error(), "bad id/version");
    }
  }
}

TEST(InstallKey, MessageShownToThePerson) {
  EXPECT_EQ(modules::install_message("SHA-256 mismatch"), kSafety);
  EXPECT_EQ(modules::install_message("bad signature length"), kSafety);
  // The connection words are searched anywhere in the text, so the note about the tries does not
  // change the verdict.
  EXPECT_EQ(modules::install_message("could not connect to host" + kTries), kNoConnection);
  EXPECT_EQ(modules::install_message("dns: no such host"), kNoConnection);
  EXPECT_EQ(modules::install_message("timed out: no data"), kNoConnection);
  // None of the known words occurs here, so the error itself is shown.
  EXPECT_EQ(modules::install_message("http 404"), "Could not finish (http 404)");
  // 80 characters, not bytes: "é" is two bytes and one character.
  std::string long_text = std::string(79, 'x') + "éyz";
  // 79 letters and the accented one make 80 characters in 81 bytes; "yz" is cut off.
  EXPECT_EQ(modules::install_message(long_text),
            "Could not finish (" + std::string(79, 'x') + "é)");
}

// ---- Download ----

enum class Tag { None, Same, Other };

// One scripted download. The script sets the hub's replies, partial and tag set what an earlier
// attempt left on disk, and the rest is what must be seen afterwards.
struct DlRow {
  std::string name;
  std::function<void(fakehub::Hub&, const std::string& path)> script;
  std::string partial;  // bytes of ".dl-<id>.zip" before the install
  // None writes no tag file, Same writes the shared archive's hash and Other a different one. Only
  // Same lets keep_partial_of() keep the planted bytes.
  Tag tag = Tag::None;
  std::string error;                // empty: success
  std::vector<std::string> ranges;  // the range header of each request, "" for none
  std::string shown;                // the progress row's error after a failure
  bool dl_left = false;             // ".dl-<id>.zip" still there after a failure
  std::string sha;                  // signed hash; empty: the archive's
};

TEST_F(Install, DownloadResumesRetriesAndRefusesAsItShould) {
  if (!hub_trusted()) GTEST_SKIP() << "needs the development CA seam";
  const std::string& bytes = shared->big_bytes;
  const std::string size = std::to_string(bytes.size());
  const std::string tries503 = "http 503" + kTries;
  // The first range follows from the planted file's size: 3 << 20 bytes with a matching tag give
  // "bytes=3145728-". A complete partial asks for bytes past the end and gets a 416, after which
  // start_again() deletes it and the next request carries no range.
  std::vector<DlRow> rows = {
      {"cut at 10 MiB, resumed there",
       [](auto& h, auto& p) {
         // The one-time reply is used up first, then the standing one answers. 10 MiB are kept
         // from the cut transfer, so the second request starts at byte 10,485,760.
         h.once("GET", p, archive([](auto& r) { r.cut_at = 10'485'760; }));
         h.on("GET", p, archive());
       },
       "",
       Tag::None,
       "",
       {"", "bytes=10485760-"}},
      {"200 to a range starts from zero",
       [](auto& h, auto& p) { h.on("GET", p, archive([](auto& r) { r.ignore_range = true; })); },
       std::string(3 << 20, 'x'),
       Tag::Same,
       "",
       {"bytes=3145728-"}},
      {"416 for the whole file: deleted, again from zero",
       [](auto& h, auto& p) { h.on("GET", p, archive()); },
       bytes,
       Tag::Same,
       "",
       {"bytes=" + size + "-", ""}},
      {"206 at the wrong start counts as 416",
       [](auto& h, auto& p) {
         // The client asks from byte 1,048,576 but the reply starts at 0. Appending it would
         // corrupt the file, so the partial is dropped and fetched anew.
         h.once("GET", p, archive([](auto& r) { r.range_start = 0; }));
         h.on("GET", p, archive());
       },
       bytes.substr(0, 1 << 20),
       Tag::Same,
       "",
       {"bytes=1048576-", ""}},
      {"wrong hash: deleted, safety text",
       [](auto& h, auto& p) { h.on("GET", p, archive()); },
       "",
       Tag::None,
       "SHA-256 mismatch",
       {""},
       kSafety,
       false,
       sha256_hex("another build")},
      {"404 fails at once",
       [](auto& h, auto& p) {
         // The standing reply would succeed, so a single recorded request shows that a status
         // below 500 ends the download without a retry.
         h.once("GET", p, fakehub::Reply::json(404, {{"error", "not_found"}}));
         h.on("GET", p, archive());
       },
       "",
       Tag::None,
       "http 404",
       {""},
       "Could not finish (http 404)"},
      {"503 three times, after both waits",
       [](auto& h, auto& p) {
         // A fourth request would get the archive, so failing here proves that the attempts stop
         // at three.
         for (int i = 0; i < 3; ++i) h.once("GET", p, fakehub::Reply::json(503, nullptr));
         h.on("GET", p, archive());
       },
       "",
       Tag::None,
       tries503,
       {"", "", ""},
       "Could not finish (" + tries503 + ")"},
      {"no head in time, next attempt",
       [](auto& h, auto& p) {
         // The head comes after 4 s, past the 1.5 s limit. No body byte was stored, so the second
         // request has no range either.
         h.once("GET", p, archive([](auto& r) { r.delay = 4s; }));
         h.on("GET", p, archive());
       },
       "",
       Tag::None,
       "",
       {"", ""}},
      {"a stall, resumed",
       [](auto& h, auto& p) {
         // The first 1 MiB arrives and then nothing for longer than the 1 s stall limit. What was
         // written stays, and the next attempt goes on at byte 1,048,576.
         h.once("GET", p, archive([](auto& r) {
                  r.cut_at = 1 << 20;
                  r.body_delay = 4s;
                }));
         h.on("GET", p, archive());
       },
       "",
       Tag::None,
       "",
       {"", "bytes=1048576-"}},
      {"slow but moving is never a stall",
       [](auto& h, auto& p) { h.on("GET", p, archive([](auto& r) { r.rate = 8'000'000; })); },
       "",
       Tag::None,
       "",
       {""}},
      {"declared 419,430,401 bytes",
       [](auto& h, auto& p) {
         fakehub::Reply r{.status = 200};
         // One byte over the limit in the declared length is enough: the refusal comes from the
         // head, so no file is left behind.
         r.declare_only = modules::MAX_ARCHIVE + 1;
         h.on("GET", p, r);
       },
       "",
       Tag::None,
       "module too large",
       {""},
       "Could not finish (module too large)"},
      {"unsized body past 419,430,400 bytes",
       [](auto& h, auto& p) {
         // Without a declared length the limit can only be met while bytes are counted. The
         // download then stops for good, and what was already written stays on disk, hence the
         // last field of this row.
         fakehub::Reply r{.status = 200, .unsized = true};
         r.file = shared->huge.string();
         h.on("GET", p, r);
       },
       "",
       Tag::None,
       "module too large",
       {""},
       "Could not finish (module too large)",
       true},
      {"another build's partial is not resumed",
       [](auto& h, auto& p) { h.on("GET", p, archive()); },
       std::string(2 << 20, 'y'),
       Tag::Other,
       "",
       {""}},
      {"an untagged partial is not resumed",
       [](auto& h, auto& p) { h.on("GET", p, archive()); },
       std::string(2 << 20, 'y'),
       Tag::None,
       "",
       {""}},
  };

  for (size_t i = 0; i < rows.size(); ++i) {
    const DlRow& row = rows[i];
    SCOPED_TRACE(row.name);
    // An id and path of its own per row keep the partial, the progress row and the hub's records
    // apart from those of other rows.
    const std::string id = fmt::format("dl{}", i);
    const std::string path = fmt::format("/modules/{}.zip", id);
    row.script(hub(), path);
    const fs::path dl = dir / fmt::format(".dl-{}.zip", id);
    if (!row.partial.empty()) spit(dl, row.partial);
    if (row.tag != Tag::None)
      spit(dir / fmt::format(".dl-{}.zip.sha256", id),
           row.tag == Tag::Same ? shared->big_sha : sha256_hex("other"));
    {
      // Earlier rows log their retries too; clearing lets the count below cover this row alone.
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto got =
        install(signed_manifest(id, "1.0", url(path), row.sha.empty() ? shared->big_sha : row.sha));
    const auto took = std::chrono::steady_clock::now() - t0;

    // A request without the header adds an empty text, so the comparison checks the number and
    // order of the requests as well as their ranges.
    std::vector<std::string> ranges;
    for (const auto& r : hub().records("GET", path))
      ranges.push_back(r.header("range").value_or(""));
    EXPECT_EQ(ranges, row.ranges);
    auto it = item(id);
    ASSERT_TRUE(it);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(ptr(id, "current"), "1.0");
      EXPECT_EQ(slurp(dir / id / "1.0" / "run"), "#!/bin/sh\necho big\n");
      EXPECT_EQ(sha256_hex(slurp(dir / id / "1.0" / "data.bin")), shared->data_sha);
      // place() drops the partial and its tag once the archive is unpacked, so success leaves
      // neither behind.
      EXPECT_FALSE(fs::exists(dl));
      EXPECT_FALSE(fs::exists(dir / fmt::format(".dl-{}.zip.sha256", id)));
      EXPECT_EQ(it->state, "done");
      EXPECT_EQ(it->pct, 100);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
      // The id is new to this row, so a failure must leave it without a pointer at all.
      EXPECT_FALSE(fs::exists(dir / id / "current"));
      EXPECT_EQ(fs::exists(dl), row.dl_left);
      EXPECT_EQ(it->state, "failed");
      EXPECT_EQ(it->error, row.shown);
    }
    // Only the row with three 503 replies makes three requests, so the count picks it out.
    if (row.ranges.size() == 3) {
      // Both waits passed before the attempts they precede.
      EXPECT_GE(took, 80ms);
      auto lines = logged();
      // Two lines for three failures: a line is written before each wait, and the last failure
      // goes into the returned error instead.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], fmt::format("modules: {}: download attempt 1 failed (http 503); next in "
                                      "20 ms",
                                      id));
      EXPECT_EQ(lines[1], fmt::format("modules: {}: download attempt 2 failed (http 503); next in "
                                      "60 ms",
                                      id));
    }
    std::error_code ec;
    // Removes what a failed row left, which after the unsized body is a very large file. The file
    // is usually gone already, so the error is ignored.
    fs::remove(dl, ec);
  }
}

TEST_F(Install, UnpackedFilesAreTheArchivesAndTheRowCountsTheBytes) {
  if (!hub_trusted()) GTEST_SKIP() << "needs the development CA seam";
  // Checked on the cut-and-resumed path: the kept bytes are hashed once and counted once.
  const std::string path = "/modules/count.zip";
  hub().once("GET", path, archive([](auto& r) { r.cut_at = 5 << 20; }));
  hub().on("GET", path, archive());
  Manifest m = signed_manifest("count", "1.0", url(path), shared->big_sha);
  ASSERT_TRUE(install(m));
  EXPECT_EQ(sha256_hex(slurp(dir / "count" / "1.0" / "data.bin")), shared->data_sha);
  auto it = item("count");
  ASSERT_TRUE(it);
  // On resuming, the count is reset and the kept 5 MiB are added back before new bytes arrive.
  // Without the reset they would be counted twice and exceed the archive's size.
  EXPECT_EQ(it->done, shared->big_bytes.size());
  EXPECT_EQ(it->total, shared->big_bytes.size());
  EXPECT_EQ(it->expect, modules::DEFAULT_SIZE) << "a manifest without size expects 40 MiB";
}

TEST_F(Install, NoConnectionIsToldAsSuch) {
  // Runs without the certificate check of the other network tests, as the connection fails before
  // any TLS exchange.
  Manifest m = signed_manifest(
      "off", "1.0", fmt::format("https://127.0.0.1:{}/m.zip", closed_port()), shared->big_sha);
  auto got = install(m);
  ASSERT_FALSE(got);
  // Only the end is compared, because the text before it comes from the HTTP client. The word
  // "connect" in it is what install_message() looks for.
  EXPECT_TRUE(got.error().ends_with(kTries)) << got.error();
  EXPECT_NE(got.error().find("connect"), std::string::npos) << got.error();
  EXPECT_EQ(item("off")->error, kNoConnection);
}

// ---- Signature ----

TEST_F(Install, ABadSignatureFetchesNothing) {
  const std::string path = "/modules/badsig.zip";
  // The hub is ready to serve the archive, so an empty record below shows that the signature is
  // checked before any request is made.
  hub().on("GET", path, archive());
  // A freshly made key: the signature is well formed and covers the right fields, but it does not
  // belong to the pinned key.
  auto other = fakehub::make_key();
  auto got = install(signed_manifest("badsig", "1.0", url(path), shared->big_sha, other.seed));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "signature does not match the pinned key");
  EXPECT_TRUE(hub().records("GET", path).empty());
  EXPECT_FALSE(fs::exists(dir / ".dl-badsig.zip"));
  EXPECT_EQ(item("badsig")->error, kSafety);
}

TEST_F(Install, SignatureChecks) {
  // verify_sig() is called directly and opens no source, so the address need not exist.
  const Manifest good = signed_manifest("s", "1.0", "file:///none", shared->big_sha);
  auto raw = fakehub::unbase64(good.sig);
  ASSERT_TRUE(raw);
  // S + L, the group order added to a valid S: the same point, no longer canonical.
  std::string noncanon = *raw;
  // The order is written with its lowest byte first, as S is stored in the second half of the
  // 64-byte signature.
  const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Byte-wise addition with carry: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. A valid S is
  // below the order, so the sum stays below twice the order and fits in the 32 bytes with nothing
  // carried out.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = static_cast<uint8_t>(noncanon[32 + i]) + order[i] + carry;
    noncanon[32 + i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  struct Row {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string key;  // empty: the pinned one
    std::string error;
  };
  // White space is trimmed from the key but not from the signature. A valid signature has 88
  // characters, so one space more makes 89 and fails as base64. The 63 bytes do decode, and only
  // the length check stops them.
  const std::vector<Row> rows = {
      {"good", [](Manifest&) {}, "", ""},
      {"pinned key with white space around it", [](Manifest&) {},
       fmt::format(" \n{}\t ", fakehub::kModulePublicKey), ""},
      {"another version", [](Manifest& m) { m.version = "1.1"; }, "",
       "signature does not match the pinned key"},
      {"hash in upper case: the signature covers the text as written",
       [](Manifest& m) {
         // Changed after signing: place() would accept this hash in either case, but the signed
         // message holds the original letters.
         std::transform(m.sha256.begin(), m.sha256.end(), m.sha256.begin(), ::toupper);
       },
       "", "signature does not match the pinned key"},
      {"non-canonical S", [&](Manifest& m) { m.sig = fakehub::base64(noncanon); }, "",
       "signature does not match the pinned key"},
      {"not base64", [](Manifest& m) { m.sig = "abc"; }, "",
       "base64: length is not a multiple of 4"},
      {"sig with white space", [](Manifest& m) { m.sig = " " + m.sig; }, "",
       "base64: length is not a multiple of 4"},
      {"63 bytes", [&](Manifest& m) { m.sig = fakehub::base64(raw->substr(0, 63)); }, "",
       "bad signature length"},
      {"short pinned key", [](Manifest&) {}, fakehub::base64(std::string(31, 'k')),
       "bad pinned key"},
      {"pinned key not base64", [](Manifest&) {}, "!!!!", "base64: bad character at offset 0"},
      {"another pinned key", [](Manifest&) {},
       fakehub::base64(*fakehub::public_key_of(fakehub::make_key().seed)),
       "signature does not match the pinned key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Manifest m = good;
    row.change(m);
    modules::Options o;
    o.module_key = row.key;
    // An empty key means the built-in one, which is the test key in development builds only; other
    // builds must be handed it, or the good row would fail.
    if (row.key.empty() && !testhooks::enabled()) o.module_key = fakehub::kModulePublicKey;
    // The key is fixed when a manager is made, so each row needs one of its own.
    modules::Manager checker(dir, root / "logs", client, progress, std::move(o));
    auto got = checker.verify_sig(m);
    if (row.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

// ---- Local sources ----

TEST_F(Install, LocalSourcesMustBeRegularFiles) {
  auto [file, sha] = version_zip("1.0");
  // The hash compared without regard to case; the signature covers it as written.
  std::string upper = sha;
  // Converted before signing, unlike in the signature table, so the signature fits and only the
  // digest comparison has to cope with the capitals.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(install(signed_manifest("local", "1.0", "file://" + file.string(), upper)));
  EXPECT_EQ(ptr("local", "current"), "1.0");
  EXPECT_EQ(item("local")->total, fs::file_size(file));

  fs::create_directories(root / "folder");
  // The pipe has no writer, so an ordinary blocking open would hang the test instead of failing.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string source, error;
  };
  // copy_local() refuses each of these before it touches the partial, which is why no download
  // file may appear afterwards.
  const std::vector<Row> rows = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {(root / "fifo").string(), (root / "fifo").string() + ": not a regular file"},
      {(root / "folder").string(), (root / "folder").string() + ": Is a directory"},
      {(root / "missing.zip").string(),
       (root / "missing.zip").string() + ": No such file or directory"},
  };
  for (const auto& r : rows) {
    auto got = install(signed_manifest("src", "1.0", "file://" + r.source, sha));
    ASSERT_FALSE(got) << r.source;
    EXPECT_EQ(got.error(), r.error);
    EXPECT_FALSE(fs::exists(dir / ".dl-src.zip")) << r.source;
  }
}

// ---- Pointers ----

TEST_F(Install, BOverAAndBack) {
  // Files without a stored mode get 0666 less the umask, so it is fixed at 022 to make 0644
  // predictable, and put back at the end.
  const mode_t old_umask = umask(022);
  ASSERT_TRUE(install_version("p", "A"));
  EXPECT_EQ(ptr("p", "current"), "A");
  // There was no current version to remember, so the first installation writes only the one
  // pointer.
  EXPECT_FALSE(fs::exists(dir / "p" / "previous"));
  ASSERT_TRUE(install_version("p", "B"));
  EXPECT_EQ(ptr("p", "current"), "B");
  EXPECT_EQ(ptr("p", "previous"), "A");
  // Going back is an ordinary installation: A is unpacked again in place of its old folder, and
  // the pointers trade places.
  ASSERT_TRUE(install_version("p", "A"));
  EXPECT_EQ(ptr("p", "current"), "A");
  EXPECT_EQ(ptr("p", "previous"), "B");
  // The same version again leaves previous alone.
  ASSERT_TRUE(install_version("p", "A"));
  EXPECT_EQ(ptr("p", "previous"), "B");

  // Switching removes neither version's folder, so the previous one stays complete on disk.
  for (std::string v : {"A", "B"}) {
    EXPECT_EQ(slurp(dir / "p" / v / "run"), fmt::format("#!/bin/sh\necho {}\n", v));
    EXPECT_EQ(slurp(dir / "p" / v / "lib" / "notes.txt"), "version " + v);
    EXPECT_EQ(fs::status(dir / "p" / v / "run").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "p" / v / "lib" / "notes.txt").permissions() & fs::perms::all,
              fs::perms(0644))
        << "no Unix mode: 0666 less the umask";
  }
  auto cur = mgr->current("p");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->second, dir / "p" / "A");
  EXPECT_FALSE(fs::exists(dir / "p" / ".tmp-A"));
  EXPECT_FALSE(fs::exists(dir / ".dl-p.zip"));
  umask(old_umask);
}

TEST_F(Install, AFailureAtEachStepKeepsTheOldPair) {
  if (!hub_trusted()) GTEST_SKIP() << "needs the development CA seam";
  // Installing A and then B sets the pair that each failing row must leave as it is: current B,
  // previous A.
  ASSERT_TRUE(install_version("p", "A"));
  ASSERT_TRUE(install_version("p", "B"));
  const fs::path folder = dir / "p";
  auto [good, good_sha] = version_zip("C");
  auto [hostile, hostile_sha] = version_zip("C-bad", {{"../escaped", "x"}});
  const std::string path = "/modules/p-missing.zip";
  hub().on("GET", path, fakehub::Reply::json(404, {{"error", "not_found"}}));

  struct Row {
    std::string name;
    std::function<Manifest()> manifest;
    std::function<std::unique_ptr<Frozen>()> arrange;  // may freeze a folder for the row
    std::string error;  // the whole text, or its end after the folder path when it starts with "/"
  };
  // The returned function copies the path and hash, because it is called after these reference
  // parameters are gone.
  auto local = [&](const fs::path& f, const std::string& sha) {
    return [=] { return signed_manifest("p", "C", "file://" + f.string(), sha); };
  };
  auto none = [] { return std::unique_ptr<Frozen>(); };
  // The rows follow the order of the installation, from the platform check to the last pointer, so
  // each one gets past the steps before its own.
  const std::vector<Row> rows = {
      {"platform",
       [&] {
         Manifest m = local(good, good_sha)();
         // Changing the architecture also breaks the signature, yet the platform error is
         // expected, since that check comes first.
         m.arch = "x86_64";
         return m;
       },
       none, "p is for macos-x86_64"},
      {"names",
       [&] { return signed_manifest("p", "current", "file://" + good.string(), good_sha); }, none,
       "bad id/version"},
      {"signature",
       [&] {
         return signed_manifest("p", "C", "file://" + good.string(), good_sha,
                                fakehub::make_key().seed);
       },
       none, "signature does not match the pinned key"},
      {"download", [&] { return signed_manifest("p", "C", url(path), good_sha); }, none,
       "http 404"},
      {"hash", local(good, sha256_hex("other")), none, "SHA-256 mismatch"},
      {"clearing the unpack folder", local(good, good_sha),
       [&] {
         // The frozen folder's stale file cannot be deleted, so clearing fails. The installation
         // must end there instead of mixing old files into C.
         spit(folder / ".tmp-C" / "stuck" / "old.txt", "stale");
         return std::make_unique<Frozen>(folder / ".tmp-C" / "stuck");
       },
       "/.tmp-C: Operation not permitted"},
      {"unpack", local(hostile, hostile_sha), none, "unsafe path in zip"},
      {"rename", local(good, good_sha),
       [&] {
         // Here the failed removal of the old target is ignored, and the rename then fails because
         // the folder still has content.
         spit(folder / "C" / "sub" / "keep.txt", "in the way");
         return std::make_unique<Frozen>(folder / "C" / "sub");
       },
       "/C: Directory not empty"},
      {"previous pointer", local(good, good_sha),
       [&] {
         // A folder occupying the temporary file's name makes opening it for writing fail before
         // the pointer itself is touched.
         fs::create_directories(folder / ".previous.tmp");
         return std::unique_ptr<Frozen>();
       },
       "/.previous.tmp: Is a directory"},
      {"current pointer", local(good, good_sha),
       [&] {
         // By the time this fails, previous already names B. The check for A below therefore tests
         // that place() puts the old content back.
         fs::create_directories(folder / ".current.tmp");
         return std::unique_ptr<Frozen>();
       },
       "/.current.tmp: Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto frozen = row.arrange();
    // Where the file system cannot freeze a folder the row proves nothing, so it is reported as a
    // failure and the remaining rows still run.
    if (frozen && !frozen->ok()) {
      ADD_FAILURE() << "cannot make a folder immutable here";
      continue;
    }
    auto got = install(row.manifest());
    // Thawed before the checks, since the clean-up at the end of the row must be able to delete
    // the folder.
    frozen.reset();
    ASSERT_FALSE(got);
    // Splits the row's text at the colon: "/.tmp-C: Operation not permitted" gives ".tmp-C", which
    // is put beneath the module's folder, and the rest as the expected tail.
    if (row.error.starts_with("/")) {
      const std::string expected_path =
          (folder / row.error.substr(1, row.error.find(':') - 1)).string();
      std::string tail = row.error.substr(row.error.find(':'));
      // An ordinary user is stopped by the folder's permissions with another error than root gets.
      if (::geteuid() != 0 && tail == ": Operation not permitted") tail = ": Permission denied";
      EXPECT_EQ(got.error(), expected_path + tail);
    } else {
      EXPECT_EQ(got.error(), row.error);
    }
    EXPECT_EQ(ptr("p", "current"), "B");
    EXPECT_EQ(ptr("p", "previous"), "A");
    EXPECT_EQ(slurp(folder / "B" / "run"), "#!/bin/sh\necho B\n");
    EXPECT_EQ(slurp(folder / "A" / "run"), "#!/bin/sh\necho A\n");
    EXPECT_EQ(item("p")->state, "failed");
    std::error_code ec;
    // Clears what this row planted or left, so that the next row fails at its own step and not at
    // this one's.
    for (auto p : {".tmp-C", "C", ".previous.tmp", ".current.tmp"}) fs::remove_all(folder / p, ec);
  }
  // With nothing in the way the same archive installs.
  ASSERT_TRUE(install(local(good, good_sha)()));
  EXPECT_EQ(ptr("p", "current"), "C");
  // B was current until now, so it becomes previous, and the failed attempts in between left no
  // trace in the pair.
  EXPECT_EQ(ptr("p", "previous"), "B");
}

// ---- Hostile archives ----

TEST_F(Install, HostileArchivesWriteNothingOutsideTheUnpackFolder) {
  ASSERT_TRUE(install_version("h", "A"));
  ASSERT_TRUE(install_version("h", "B"));
  // The file that the first row's climbing entry names; its content must survive each archive.
  spit(root / "outside" / "secret.txt", "keep me");
  struct Row {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;  // how the error text ends
    // A row that keeps the default uses the test's ordinary manager; another value makes one with
    // that limit.
    uint64_t max_entries = zip::Limits{}.entries;
  };
  const std::vector<Row> rows = {
      {"climbs out",
       {{"ok.txt", "fine"}, {"../outside/secret.txt", "overwritten"}},
       "unsafe path in zip"},
      {"climbs out from inside", {{"a/../../outside/x", "x"}}, "unsafe path in zip"},
      {"absolute", {{"/tmp/kor-install-abs", "x"}}, "unsafe path in zip"},
      {"drive", {{"C:/x", "x"}}, "unsafe path in zip"},
      {"symlink entry",
       {{"ok.txt", "fine"}, {"l", root.string() + "/outside", 0120777}},
       "symlinks not allowed in modules"},
      {"file then a file beneath it", {{"a", "file"}, {"a/b", "beneath"}}, "a: Not a directory"},
      {"too many entries",
       {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}},
       "zip holds more than 3 entries",
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index goes into the file name, giving v-C-0.zip, v-C-1.zip and so on, so the
    // archives do not overwrite each other.
    auto [file, sha] = version_zip("C-" + std::to_string(&row - rows.data()), row.entries);
    // Taken after the archive is written, so that the archive itself does not show up as a
    // difference.
    const Snapshot before = snapshot(root);
    std::unique_ptr<modules::Manager> limited;
    modules::Manager* m = mgr.get();
    if (row.max_entries != zip::Limits{}.entries) {
      // version_zip() already puts three entries of its own in front, so with a limit of 3 the
      // extra ones are too many.
      limited = make_manager({.entries = row.max_entries});
      m = limited.get();
    }
    auto got = rt::block_on(m->install(signed_manifest("h", "C", "file://" + file.string(), sha)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().ends_with(row.error)) << got.error();
    // What a failed unpack may leave: the unfinished folder and the partial with its tag, which
    // place() drops only after unpacking succeeds.
    const std::vector<std::string> made = {"modules/h/.tmp-C", "modules/.dl-h.zip",
                                           "modules/.dl-h.zip.sha256"};
    // Leftovers of the previous row are in the earlier snapshot too, so the same paths are taken
    // out of both sides.
    EXPECT_EQ(without(snapshot(root), made), without(before, made));
    EXPECT_EQ(ptr("h", "current"), "B");
    EXPECT_EQ(ptr("h", "previous"), "A");
    EXPECT_FALSE(fs::exists("/tmp/kor-install-abs"));
  }

  // A link planted where the unpack folder goes is removed, never followed.
  fs::create_symlink(root / "outside", dir / "h" / ".tmp-D");
  const Snapshot outside = snapshot(root / "outside");
  // The entry has the same name as the file behind the link, so unpacking through the link would
  // replace "keep me".
  auto [file, sha] = version_zip("D", {{"secret.txt", "overwritten"}});
  ASSERT_TRUE(install(signed_manifest("h", "D", "file://" + file.string(), sha)));
  EXPECT_EQ(snapshot(root / "outside"), outside);
  // The version folder must be a real one; renaming a link into its place would satisfy the
  // content check below as well.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "h" / "D")));
  EXPECT_EQ(slurp(dir / "h" / "D" / "secret.txt"), "overwritten");
  EXPECT_EQ(ptr("h", "current"), "D");
  // The refused archives changed no pointer, so the version before D is still B.
  EXPECT_EQ(ptr("h", "previous"), "B");
}

}  // namespace
