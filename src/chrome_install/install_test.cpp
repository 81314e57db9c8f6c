// The download from the test hub, which answers for Google's download host (a pin to its port
// and its CA), and the install sequence through the fake administrator prompt. The test program
// is also the root side: with the prompt's answer "run", the fake osascript runs it with
// "--elevated", and the root step checks its copy with the fake pkgutil and runs the fake
// installer, all under KOR_TEST_ROOT.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "chrome_install/chrome_install.h"
#include "elev/elev.h"
#include "elev/elev_fakes.h"
#include "fakehub/fakehub.h"
#include "platform/crypto/crypto.h"
#include "platform/testhooks.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using chrome_install::kMaxBytes;

namespace {

constexpr const char* kPath = "/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg";
const std::string kNotSigned = "the Chrome installer is not signed by Google";

std::string sha_hex(std::string_view bytes) {
  auto d = crypto::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return crypto::hex(d);
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the test seams";
    ASSERT_TRUE(hub_.start());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    const char* home = std::getenv("HOME");
    old_home_ = home ? home : "";
    setenv("KOR_TEST_ROOT", fakes_.root().c_str(), 1);
    setenv("KOR_DATA_DIR", data().c_str(), 1);
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", fmt::format("dl.google.com:443:127.0.0.1:{}", hub_.port()).c_str(),
           1);
    setenv("HOME", (dir_.path / "home").c_str(), 1);
    setenv("PATH", (fakes_.bin().string() + ":/usr/bin:/bin").c_str(), 1);

    // Signed by Google exactly when the file's SHA-256 is the one the test served.
    const fs::path st = fakes_.state();
    elevtest::script(
        fakes_.root() / "usr/sbin/pkgutil",
        elevtest::record("pkgutil", fakes_.log()) +
            fmt::format("[ \"$1\" = --check-signature ] || exit 64\n"
                        "[ \"$(sha256sum < \"$2\" | cut -d' ' -f1)\" = \"$(cat {0}/good-sha)\" ] "
                        "|| {{ echo 'Status: no signature'; exit 1; }}\n"
                        "printf 'Package \"%s\":\\n   Status: signed by a developer certificate "
                        "issued by Apple for distribution\\n   Certificate Chain:\\n    1. {1}\\n"
                        "    2. Developer ID Certification Authority\\n    3. Apple Root CA\\n' "
                        "\"$(basename \"$2\")\"\n",
                        elevtest::quote(st), chrome_install::kSigner));
    // The installer makes the application when told to.
    elevtest::script(
        fakes_.root() / "usr/sbin/installer",
        elevtest::record("installer", fakes_.log()) +
            fmt::format("printf 'package %s\\n' \"$(sha256sum < \"$2\" | cut -d' ' -f1)\" >> {1}\n"
                        "[ -f {0}/installer-makes-chrome ] && mkdir -p {2}\n"
                        "exit 0\n",
                        elevtest::quote(st), elevtest::quote(fakes_.log()),
                        elevtest::quote(fakes_.root() / "Applications/Google Chrome.app")));
  }
  void TearDown() override {
    for (const char* v :
         {"KOR_TEST_ROOT", "KOR_DATA_DIR", "KOR_TEST_CA", "KOR_TEST_RESOLVE", "KOR_TEST_PROXY"})
      unsetenv(v);
    setenv("PATH", old_path_.c_str(), 1);
    setenv("HOME", old_home_.c_str(), 1);
  }

  fs::path data() const { return dir_.path / "data"; }
  fs::path package() const { return data() / "elev/chrome-installer.pkg"; }

  // The package as the hub serves it, and the only bytes the fake pkgutil takes as Google's.
  void serve(const std::string& body) {
    hub_.on("GET", kPath, fakehub::Reply{.body = body, .content_type = "application/octet-stream"});
    good(body);
  }
  void good(const std::string& body) {
    testsupport::spit(fakes_.state() / "good-sha", sha_hex(body));
  }

  std::optional<setup::Item> row() const {
    for (const auto& item : progress_->view().items)
      if (item.id == "chrome") return item;
    return std::nullopt;
  }
  std::string outcome(const Result<void>& r) const { return r ? "ok" : r.error(); }

  testsupport::TempDir dir_;
  elevtest::Fakes fakes_;
  fakehub::Hub hub_;
  std::shared_ptr<setup::Progress> progress_ = std::make_shared<setup::Progress>();
  std::string old_path_, old_home_;
  const std::string body_ = "xar!" + std::string(300 * 1024, 'p');
};

fakehub::Reply redirect(std::string to) {
  return fakehub::Reply::redirect(std::move(to));
}

}  // namespace

// Every way a download ends, through prepare: the row's message and state, and no file left
// behind a failure.
TEST_F(Install, DownloadOutcomes) {
  const std::string other = "https://evil.example/dl/chrome/GoogleChrome.pkg";
  const struct {
    const char* why;
    std::vector<std::pair<std::string, fakehub::Reply>> script;  // path -> reply
    std::string want;                                            // "ok" or the row's message
    size_t requests;
  } cases[] = {
      {"the package itself",
       {{kPath, fakehub::Reply{.body = "xar!" + std::string(300 * 1024, 'p')}}},
       "ok",
       1},
      {"one redirect, relative", {{kPath, redirect("/r1/GoogleChrome.pkg")}}, "ok", 2},
      {"two redirects",
       {{kPath, redirect("https://dl.google.com/r1/GoogleChrome.pkg")},
        {"/r1/GoogleChrome.pkg", redirect("/r2/GoogleChrome.pkg")}},
       "ok",
       3},
      {"a third redirect is the answer",
       {{kPath, redirect("/r1/GoogleChrome.pkg")},
        {"/r1/GoogleChrome.pkg", redirect("/r2/GoogleChrome.pkg")},
        {"/r2/GoogleChrome.pkg", redirect("/r3/GoogleChrome.pkg")}},
       kNotSigned,
       3},
      {"another host",
       {{kPath, redirect(other)}},
       "Download failed: installer address not allowed",
       1},
      {"plain http",
       {{kPath, redirect("http://dl.google.com/r1/GoogleChrome.pkg")}},
       "Download failed: installer address not allowed",
       1},
      {"a port",
       {{kPath, redirect("https://dl.google.com:8443/r1/GoogleChrome.pkg")}},
       "Download failed: installer address not allowed",
       1},
      {"user information",
       {{kPath, redirect("https://me@dl.google.com/r1/GoogleChrome.pkg")}},
       "Download failed: installer address not allowed",
       1},
      {"not a package",
       {{kPath, redirect("/r1/GoogleChrome.dmg")}},
       "Download failed: installer address not allowed",
       1},
      {"junk",
       {{kPath, redirect("https://[dl")}},
       "Download failed: installer address not allowed",
       1},
      {"not found",
       {{kPath, fakehub::Reply::json(404, {{"error", "not_found"}})}},
       "Download failed: http 404",
       1},
      {"server error",
       {{kPath, fakehub::Reply{.status = 500, .body = "oops"}}},
       "Download failed: http 500",
       1},
      {"declared too large",
       {{kPath, fakehub::Reply{.declare_only = kMaxBytes + 1}}},
       "Download failed: installer too large",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    hub_.clear_scripts();
    hub_.clear_records();
    good(body_);
    // Where the chain ends, the package itself.
    for (const char* end : {"/r1/GoogleChrome.pkg", "/r2/GoogleChrome.pkg"})
      hub_.on("GET", end, fakehub::Reply{.body = body_});
    for (const auto& [path, reply] : c.script) hub_.on("GET", path, reply);

    auto got = rt::block_on(chrome_install::prepare(progress_));
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.want);
    EXPECT_EQ(hub_.records().size(), c.requests);
    auto r = row();
    ASSERT_TRUE(r);
    if (got) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(r->state, "installing");
      EXPECT_EQ(testsupport::slurp((*got)->path()), body_);
      EXPECT_EQ(r->done, body_.size());
      got->reset();
    } else {
      EXPECT_EQ(r->state, "failed");
      EXPECT_EQ(r->error, c.want);
    }
    EXPECT_FALSE(fs::exists(package()));
  }
}

// The size cap holds before the file is made and while the body arrives.
TEST_F(Install, TheSizeCap) {
  const fs::path to = dir_.path / "pkg";
  const std::string url = chrome_install::package_url();

  hub_.on("GET", kPath, fakehub::Reply{.declare_only = kMaxBytes + 1});
  auto r = rt::block_on(chrome_install::download(url, to, progress_));
  EXPECT_EQ(outcome(r), "installer too large");
  EXPECT_FALSE(fs::exists(to));

  // The declared size at the cap is taken; its body then stops early.
  hub_.clear_scripts();
  hub_.on("GET", kPath, fakehub::Reply{.declare_only = kMaxBytes});
  progress_->register_item("chrome", chrome_install::kExpectBytes);
  r = rt::block_on(chrome_install::download(url, to, progress_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "installer too large");
  EXPECT_EQ(row()->total, kMaxBytes);

  // The declared size at the cap, cut after 1 KiB: the cut's own error.
  hub_.clear_scripts();
  fakehub::Reply cut = fakehub::Reply::bytes(kMaxBytes);
  cut.cut_at = 1024;
  hub_.on("GET", kPath, cut);
  r = rt::block_on(chrome_install::download(url, to, progress_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cut"), std::string::npos) << r.error();
  EXPECT_EQ(fs::file_size(to), 1024u);

  // No declared size: the byte past the cap stops the body, unwritten.
  hub_.clear_scripts();
  fakehub::Reply endless = fakehub::Reply::bytes(kMaxBytes + 1);
  endless.unsized = true;
  hub_.on("GET", kPath, endless);
  r = rt::block_on(chrome_install::download(url, to, progress_));
  EXPECT_EQ(outcome(r), "installer too large");
  EXPECT_LE(fs::file_size(to), kMaxBytes);

  // Refused before any request.
  hub_.clear_records();
  r = rt::block_on(chrome_install::download("https://dl.google.com/x.dmg", to, progress_));
  EXPECT_EQ(outcome(r), "installer address not allowed");
  EXPECT_TRUE(hub_.records().empty());
}

// What the person and the root side answer, and what the row says after each.
TEST_F(Install, ElevationOutcomes) {
  const struct {
    const char* answer;  // the fake prompt's output; "run" runs the root side
    bool installer_makes_chrome;
    std::string want;
  } cases[] = {
      {"run", true, "ok"},
      {"run", false, "Chrome did not finish installing."},
      {"-128", false, "The installation was not allowed. Try again when you are ready."},
      {"execution error: no user interaction allowed", false, "elevation failed"},
      {"0", true, "Chrome did not finish installing."},  // the prompt's word only: nothing ran
      {"4", false, "The installer did not pass the signature check and was not run."},
      {"2", false, "Chrome setup stopped (code 2)."},
      {"-1", false, "elevation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove_all(fakes_.root() / "Applications");
    testsupport::spit(fakes_.log(), "");
    fs::remove(fakes_.state() / "installer-makes-chrome");
    if (c.installer_makes_chrome) testsupport::spit(fakes_.state() / "installer-makes-chrome", "");
    fakes_.osascript(c.answer);
    serve(body_);

    auto r = rt::block_on(chrome_install::ensure_installed(progress_));
    EXPECT_EQ(outcome(r), c.want);
    EXPECT_EQ(fakes_.arg(4), "chrome-install");
    EXPECT_EQ(testsupport::slurp(fakes_.osa() / "seen"), package().string());
    auto item = row();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, r ? "done" : "failed");
    if (!r) {
      EXPECT_EQ(item->error, c.want);
    }
    EXPECT_FALSE(fs::exists(package()));
    if (std::string_view(c.answer) == "run") {
      // The root side installed a copy of exactly the bytes served.
      EXPECT_NE(fakes_.calls().find("package " + sha_hex(body_)), std::string::npos)
          << fakes_.calls();
    }
  }
}

// As the development set-up reaches Google's host: through the hub's relay, no pin.
TEST_F(Install, ThroughTheRelay) {
  unsetenv("KOR_TEST_RESOLVE");
  setenv("KOR_TEST_PROXY", hub_.proxy().c_str(), 1);
  serve(body_);
  auto got = rt::block_on(chrome_install::prepare(progress_));
  unsetenv("KOR_TEST_PROXY");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(testsupport::slurp((*got)->path()), body_);
  EXPECT_EQ(hub_.relay_targets(), std::vector<std::string>{"dl.google.com:443"});
  EXPECT_EQ(hub_.records("GET", kPath).at(0).header("host").value_or(""), "dl.google.com");
}

TEST_F(Install, NothingWhenChromeIsThere) {
  fs::create_directories(dir_.path / "home/Applications/Google Chrome.app");
  fakes_.osascript("run");
  serve(body_);
  EXPECT_EQ(outcome(rt::block_on(chrome_install::ensure_installed(progress_))), "ok");
  EXPECT_FALSE(row());
  EXPECT_TRUE(hub_.records().empty());
  EXPECT_EQ(fakes_.arg_count(), 0);
}

// A second installer waits for the first one's package and then finds Chrome in place.
TEST_F(Install, OneDownloadAtATime) {
  fakes_.osascript("run");
  testsupport::spit(fakes_.state() / "installer-makes-chrome", "");
  serve(body_);
  auto first = rt::block_on(chrome_install::prepare(progress_));
  ASSERT_TRUE(first && *first);

  std::atomic<bool> done{false};
  Result<void> second = fail("not ended");
  auto wait_second = [](std::shared_ptr<setup::Progress> p, Result<void>* out,
                        std::atomic<bool>* flag) -> rt::Task<void> {
    *out = co_await chrome_install::ensure_installed(p);
    *flag = true;
  };
  rt::spawn(wait_second(progress_, &second, &done));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);

  // The first caller's install goes through as the company setup's would; then its package goes.
  EXPECT_EQ(elev::elevate("chrome-install", (*first)->path().string()).value_or(-1), 0);
  first->reset();
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(done);
  EXPECT_EQ(outcome(second), "ok");
  EXPECT_EQ(hub_.records("GET", kPath).size(), 1u);
}

int main(int argc, char** argv) {
  // The root side, as the fake administrator prompt runs it.
  if (argc == 4 && std::string_view(argv[1]) == "--elevated")
    return elev::run_helper(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
