// Test support for both sides of the elevation: a fake system root (KOR_TEST_ROOT) with
// stand-ins for the macOS tools the root steps run, and a fake osascript on PATH that plays the
// administrator prompt. Every stand-in is a /bin/sh script that appends one record per call to
// calls.log in the fake root: the tool's name and each argument in brackets, byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace elevtest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ASSERT_TRUE(out.good()) << p;
}

inline std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes an executable script (aside, then renamed, so no writer is open when it runs).
inline void script(const fs::path& p, const std::string& body) {
  fs::path tmp = p.parent_path() / ("." + p.filename().string());
  put(tmp, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
  fs::rename(tmp, p);
}

// The shell text that appends "name [arg] [arg]..." and a line feed to the log.
inline std::string record(std::string_view name, const fs::path& log) {
  return fmt::format(
      "{{ printf '%s' '{}'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; }} "
      ">> {}\n",
      name, quote(log));
}

// Real system paths a root step could write if a seam were missed: those of them that exist.
// Tests compare them before and after (CI runs the tests as root).
inline std::vector<std::string> outside_traces() {
  std::vector<std::string> found;
  for (const char* p : {"/Library/Google/Chrome/CloudManagementEnrollmentToken",
                        "/Library/Application Support/ORVANTIS Team", "/usr/sbin/scutil",
                        "/usr/sbin/installer", "/usr/sbin/pkgutil"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) found.push_back(p);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec))
    if (e.path().filename().string().starts_with("kor-chrome-")) found.push_back(e.path());
  return found;
}

// A throwaway folder: the fake system root under "root", the fake osascript's folder under "bin"
// and its records under "osa". The stand-ins:
//   usr/sbin/scutil     stateful: --get KEY prints state/KEY (fails when absent), --set KEY V
//                       stores V (fails when state/fail-KEY exists)
//   usr/bin/defaults    records; exits with the number in state/defaults-status (0 when absent)
//   usr/sbin/installer  records, and adds a "package" record: the mode of the package's folder
//                       and the package's SHA-256; exits with state/installer-status (or 0)
//   usr/sbin/pkgutil    records; --check-signature answers as for Google's package when the
//                       package's text begins with "signed-by-google", else fails
//   usr/bin/dscl, usr/sbin/sysadminctl  record and fail: no root step may run them
class Fakes {
 public:
  Fakes() {
    char tmpl[] = "/tmp/kor-elev-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made ? fs::path(made) : fs::path();
    fs::create_directories(root() / "tmp");
    fs::create_directories(bin());
    fs::create_directories(osa());
    reset();
  }
  ~Fakes() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Fakes(const Fakes&) = delete;
  Fakes& operator=(const Fakes&) = delete;

  fs::path dir() const { return dir_; }
  fs::path root() const { return dir_ / "root"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path osa() const { return dir_ / "osa"; }
  fs::path state() const { return root() / "state"; }
  fs::path log() const { return root() / "calls.log"; }
  std::string calls() const { return slurp(log()); }
  fs::path journal() const {
    return root() / "Library/Application Support/ORVANTIS Team/company-setup-undo.txt";
  }
  fs::path token_file() const {
    return root() / "Library/Google/Chrome/CloudManagementEnrollmentToken";
  }

  // A fresh Mac named Janes-MacBook-Pro: no journal, no token, no records.
  void reset() {
    std::error_code ec;
    for (const char* sub : {"Library", "state", "usr"}) fs::remove_all(root() / sub, ec);
    fs::remove(log(), ec);
    put(log(), "");
    put(state() / "LocalHostName", "Janes-MacBook-Pro");
    put(state() / "ComputerName", "Jane's MacBook Pro");
    put(state() / "HostName", "Janes-MacBook-Pro.local");
    const fs::path st = state();
    script(root() / "usr/sbin/scutil",
           record("scutil", log()) +
               fmt::format("S={}\n"
                           "case \"$1\" in\n"
                           "  --get) [ -f \"$S/$2\" ] || exit 1; cat \"$S/$2\"; echo;;\n"
                           "  --set) [ -f \"$S/fail-$2\" ] && exit 1; printf '%s' \"$3\" > "
                           "\"$S/$2\";;\n"
                           "  *) exit 64;;\n"
                           "esac\n",
                           quote(st)));
    script(
        root() / "usr/bin/defaults",
        record("defaults", log()) +
            fmt::format("[ -f {0}/defaults-status ] && exit $(cat {0}/defaults-status)\nexit 0\n",
                        quote(st)));
    script(root() / "usr/sbin/installer",
           record("installer", log()) +
               fmt::format("printf 'package %s %s\\n' \"$(stat -c %a \"$(dirname \"$2\")\")\" "
                           "\"$(sha256sum < \"$2\" | cut -d' ' -f1)\" >> {1}\n"
                           "[ -f {0}/installer-status ] && exit $(cat {0}/installer-status)\n"
                           "exit 0\n",
                           quote(st), quote(log())));
    // Trusted and signed by Google only when the package's text begins with "signed-by-google".
    script(root() / "usr/sbin/pkgutil",
           record("pkgutil", log()) +
               "[ \"$1\" = --check-signature ] || exit 64\n"
               "head -c 16 \"$2\" | grep -qx signed-by-google || exit 1\n"
               "printf 'Package \"%s\":\\n   Status: signed by a developer certificate issued "
               "by Apple for distribution\\n   Certificate Chain:\\n    1. Developer ID "
               "Installer: Google LLC (EQHXZ8M8AV)\\n' \"$(basename \"$2\")\"\n");
    for (const char* forbidden : {"usr/bin/dscl", "usr/sbin/sysadminctl"})
      script(root() / forbidden,
             record(fs::path(forbidden).filename().string(), log()) + "exit 1\n");
  }

  // The fake osascript. The answer file decides what it does: "run" runs item 1 of the script's
  // arguments with "--elevated", item 2 and item 3 as do shell script does and prints 0 or the
  // exit status; any other text is printed as it is. It keeps each argument in osa/arg.N, the
  // payload's mode and content as it found them (osa/mode, osa/seen), and appends
  // "start PAYLOAD" and "end PAYLOAD" lines to osa/seq; with osa/slow present it waits a little
  // between the two, and a second copy running at the same time appends to osa/overlap.
  void osascript(std::string_view answer) {
    put(osa() / "answer", answer);
    const fs::path o = osa();
    script(bin() / "osascript",
           fmt::format(
               "O={0}\n"
               "mkdir \"$O/busy\" 2>/dev/null || echo overlap >> \"$O/overlap\"\n"
               "rm -f \"$O\"/arg.*\n"
               "i=0; for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"$O/arg.$i\"; done\n"
               "stat -c %a \"$5\" > \"$O/mode\" 2>/dev/null\n"
               "cat \"$5\" > \"$O/seen\" 2>/dev/null\n"
               "printf 'start %s\\n' \"$(cat \"$5\")\" >> \"$O/seq\"\n"
               "[ -f \"$O/slow\" ] && sleep 0.2\n"
               "printf 'end %s\\n' \"$(cat \"$5\")\" >> \"$O/seq\"\n"
               "rmdir \"$O/busy\"\n"
               "if [ \"$(cat \"$O/answer\")\" = run ]; then\n"
               "  \"$3\" --elevated \"$4\" \"$5\" > /dev/null 2> \"$O/root.err\"\n"
               "  echo $?\n"
               "else\n"
               "  cat \"$O/answer\"\n"
               "fi\n",
               quote(o)));
  }
  std::string arg(int n) const { return slurp(osa() / fmt::format("arg.{}", n)); }
  int arg_count() const {
    int n = 0;
    while (fs::exists(osa() / fmt::format("arg.{}", n + 1))) ++n;
    return n;
  }

 private:
  fs::path dir_;
};

}  // namespace elevtest
