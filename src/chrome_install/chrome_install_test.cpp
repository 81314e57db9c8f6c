// The signature check against a stand-in pkgutil under KOR_TEST_ROOT/usr/sbin, a shell script
// that records its arguments and prints what the real one prints for a package.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chrome_install/chrome_install.h"
#include "platform/testhooks.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::string kNotSigned = "the Chrome installer is not signed by Google";

const std::string kStatusDeveloperId =
    "   Status: signed by a developer certificate issued by Apple for distribution\n"
    "   Notarization: trusted by the Apple notary service\n"
    "   Signed with a trusted timestamp on: 2026-11-18 21:04:31 +0000\n";
const std::string kStatusTrusted = "   Status: signed by a certificate trusted by macOS\n";
const std::string kStatusUntrusted = "   Status: signed by untrusted certificate\n";

std::string leaf(const std::string& signer) {
  return "    1. " + signer +
         "\n"
         "       Expires: 2027-02-01 22:12:15 +0000\n"
         "       SHA256 Fingerprint:\n"
         "           40 02 6A 12 D3 8D 61 55 17 0C 5F 1B 8E 42 7A 39 90 C4 AE 51 27 2E 6F\n"
         "           1B 7D 28 3C 66 09 A2 95 04\n"
         "       "
         "------------------------------------------------------------------------\n";
}
const std::string kIntermediateAndRoot =
    "    2. Developer ID Certification Authority\n"
    "       Expires: 2027-02-01 22:12:15 +0000\n"
    "       SHA256 Fingerprint:\n"
    "           7A FC 9D 01 A6 2F 03 A2 DE 96 37 93 6D 4A FE 68 09 0D 2D E1 8D 03 F2 9C\n"
    "           88 CF B0 B1 BA 63 58 7F\n"
    "       ------------------------------------------------------------------------\n"
    "    3. Apple Root CA\n"
    "       Expires: 2035-02-09 21:40:36 +0000\n"
    "       SHA256 Fingerprint:\n"
    "           B0 B1 73 0E CB C7 FF 45 05 14 2C 49 F1 29 5E 6E DA 6B CA ED 7E 2C 68 C5\n"
    "           BE 91 B5 A1 10 01 F0 24\n";

std::string report(const std::string& status, const std::string& chain) {
  return "Package \"chrome-installer.pkg\":\n" + status + "   Certificate Chain:\n" + chain;
}
const std::string kGoogle(chrome_install::kSigner);
const std::string kGood = report(kStatusDeveloperId, leaf(kGoogle) + kIntermediateAndRoot);

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p.parent_path() / ("." + p.filename().string());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(tmp, mode);
  fs::rename(tmp, p);
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled() && !allow_release_) GTEST_SKIP() << "needs the system-path seam";
    setenv("KOR_TEST_ROOT", root().c_str(), 1);
    write(pkg_, "xar!", fs::perms(0644));
  }
  void TearDown() override { unsetenv("KOR_TEST_ROOT"); }

  fs::path root() const { return dir_.path / "root"; }
  fs::path args_file() const { return dir_.path / "args"; }

  // A pkgutil at dir that prints out and ends with status.
  void pkgutil(const fs::path& dir, const std::string& out, int status) {
    write(dir / "pkgutil",
          "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + quoted(args_file().string()) + "\nprintf '%s' " +
              quoted(out) + "\nexit " + std::to_string(status) + "\n",
          fs::perms(0755));
    fs::remove(args_file());
  }
  void pkgutil(const std::string& out, int status = 0) {
    pkgutil(root() / "usr/sbin", out, status);
  }

  std::vector<std::string> args() const {
    std::ifstream in(args_file(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (size_t start = 0, nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(all.substr(start, nul - start));
    return out;
  }

  bool allow_release_ = false;
  testsupport::TempDir dir_;
  fs::path pkg_ = dir_.path / "kor-chrome-1" / "chrome-installer.pkg";
};

std::string error_of(const Result<void>& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace

TEST_F(Verify, AcceptsGooglesSignatureTrustedByApple) {
  ASSERT_EQ(kGoogle.size(), 47u);
  for (const std::string& status : {kStatusDeveloperId, kStatusTrusted}) {
    pkgutil(report(status, leaf(kGoogle) + kIntermediateAndRoot));
    EXPECT_EQ(error_of(chrome_install::verify(pkg_)), "ok") << status;
    EXPECT_EQ(args(), (std::vector<std::string>{"--check-signature", pkg_.string()}));
  }
  // Lines ended by CRLF read the same.
  std::string crlf;
  for (char c : kGood) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  pkgutil(crlf);
  EXPECT_EQ(error_of(chrome_install::verify(pkg_)), "ok");
}

TEST_F(Verify, RefusesEverythingElse) {
  const struct {
    std::string why;
    std::string out;
    int status;
  } cases[] = {
      {"another signer",
       report(kStatusDeveloperId,
              leaf("Developer ID Installer: Example Soft Inc (ABCDE12345)") + kIntermediateAndRoot),
       0},
      {"Google's name inside another signer's",
       report(kStatusDeveloperId, leaf(kGoogle + " (ABCDE12345)") + kIntermediateAndRoot), 0},
      {"Google's certificate not the package's own",
       report(kStatusDeveloperId, leaf("Developer ID Installer: Example Soft Inc (ABCDE12345)") +
                                      "    2. " + kGoogle + "\n" + kIntermediateAndRoot),
       0},
      {"untrusted", report(kStatusUntrusted, leaf(kGoogle) + kIntermediateAndRoot), 0},
      {"no status line", report("", leaf(kGoogle) + kIntermediateAndRoot), 0},
      {"unsigned", "Package \"chrome-installer.pkg\":\n   Status: no signature\n", 1},
      {"unsigned, status 0", "Package \"chrome-installer.pkg\":\n   Status: no signature\n", 0},
      {"a good report but a failing run", kGood, 1},
      {"no output", "", 0},
      {"white space only", "\n  \n", 0},
  };
  for (const auto& c : cases) {
    pkgutil(c.out, c.status);
    EXPECT_EQ(error_of(chrome_install::verify(pkg_)), kNotSigned) << c.why;
    EXPECT_EQ(args().size(), 2u) << c.why;
  }
}

TEST_F(Verify, RunsOnlyPkgutilAtItsSystemPath) {
  // A pkgutil on PATH that would pass is never asked.
  fs::path bin = dir_.path / "bin";
  pkgutil(bin, kGood, 0);
  const char* old = std::getenv("PATH");
  std::string old_path = old ? old : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  Result<void> r = chrome_install::verify(pkg_);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(error_of(r), kNotSigned);
  EXPECT_TRUE(args().empty());

  // One that is there but cannot be run.
  pkgutil(kGood);
  fs::permissions(root() / "usr/sbin/pkgutil", fs::perms(0644));
  EXPECT_EQ(error_of(chrome_install::verify(pkg_)), kNotSigned);
}

TEST_F(Verify, PathsThatAreNotUtf8OrLookLikeOptions) {
  pkgutil(kGood);
  EXPECT_EQ(error_of(chrome_install::verify(dir_.path / "chrome-installer-\xff.pkg")), "bad path");
  EXPECT_TRUE(args().empty());

  EXPECT_EQ(error_of(chrome_install::verify("-chrome-installer.pkg")), "ok");
  EXPECT_EQ(args(), (std::vector<std::string>{"--check-signature", "./-chrome-installer.pkg"}));
}

class VerifyRelease : public Verify {
 protected:
  VerifyRelease() { allow_release_ = true; }
};

TEST_F(VerifyRelease, TheRootSeamIsIgnoredWithoutTestHooks) {
  if (testhooks::enabled()) GTEST_SKIP() << "a release build only";
  pkgutil(kGood);
  EXPECT_EQ(error_of(chrome_install::verify(pkg_)), kNotSigned);
  EXPECT_TRUE(args().empty());
}

TEST(UrlAllowed, OnlyHttpsPackagesOnGooglesDownloadHost) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://dl.google.com/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg", true},
      {"https://dl.google.com/chrome/install/GoogleChromeStandaloneEnterprise64.msi", true},
      {"https://DL.Google.COM/x/GoogleChrome.pkg", true},      // the host's case is normalised
      {"https://dl.google.com:443/x/GoogleChrome.pkg", true},  // the scheme's own port
      {"https://dl.google.com/x/GoogleChrome.pkg?alt=1", true},
      {"https://dl.google.com/x/GoogleChrome.pkg#top", true},
      {"http://dl.google.com/x/GoogleChrome.pkg", false},
      {"ftp://dl.google.com/x/GoogleChrome.pkg", false},
      {"https://dl.google.com./x/GoogleChrome.pkg", false},
      {"https://dl.google.com.example/x/GoogleChrome.pkg", false},
      {"https://example.com/dl.google.com/GoogleChrome.pkg", false},
      {"https://evil.dl.google.com/x/GoogleChrome.pkg", false},
      {"https://dl.google.com:8443/x/GoogleChrome.pkg", false},
      {"https://user@dl.google.com/x/GoogleChrome.pkg", false},
      {"https://user:pw@dl.google.com/x/GoogleChrome.pkg", false},
      {"https://:pw@dl.google.com/x/GoogleChrome.pkg", false},
      {"https://dl.google.com/x/GoogleChrome.PKG", false},
      {"https://dl.google.com/x/GoogleChrome.dmg", false},
      {"https://dl.google.com/x/GoogleChrome.pkg/", false},
      {"https://dl.google.com/x?file=GoogleChrome.pkg", false},
      {"https://dl.google.com/x%2Epkg", false},
      {"https://dl.google.com", false},
      {"dl.google.com/x/GoogleChrome.pkg", false},
      {"/x/GoogleChrome.pkg", false},
      {"", false},
      {"https://[::1]/x.pkg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chrome_install::url_allowed(c.url), c.allowed) << c.url;
  EXPECT_TRUE(chrome_install::url_allowed(chrome_install::package_url()));
  EXPECT_EQ(chrome_install::package_url(),
            "https://dl.google.com/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg");
}

TEST_F(Verify, InstalledInApplicationsOrTheHomeFolder) {
  testsupport::TempDir home;
  const char* old = std::getenv("HOME");
  std::string old_home = old ? old : "";
  setenv("HOME", home.path.c_str(), 1);
  EXPECT_FALSE(chrome_install::installed());
  fs::create_directories(home.path / "Applications/Google Chrome.app");
  EXPECT_TRUE(chrome_install::installed());
  fs::remove_all(home.path / "Applications");
  fs::create_directories(root() / "Applications/Google Chrome.app");
  EXPECT_TRUE(chrome_install::installed());
  fs::remove_all(root() / "Applications");
  // A file of that name in the home folder counts too: the test is whether it exists.
  write(home.path / "Applications/Google Chrome.app", "", fs::perms(0644));
  EXPECT_TRUE(chrome_install::installed());
  unsetenv("HOME");
  EXPECT_FALSE(chrome_install::installed());
  setenv("HOME", old_home.c_str(), 1);
}
