// What the update tests share: files, trees, bundle property lists, and minisign keys and
// signatures made by Debian's minisign.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"
#include "support/files.h"

namespace testsupport {

namespace fs = std::filesystem;

// Update fixtures are written with mode 0644 unless a test says otherwise.
inline void spit(const fs::path& p, std::string_view data, fs::perms mode) {
  testsupport::spit(p, data, std::optional<fs::perms>(mode));
}

inline std::string b64(std::string_view s) {
  return crypto::b64_encode(crypto::bytes_of(s));
}

inline std::string unb64(std::string_view s) {
  auto b = crypto::b64_decode(s);
  EXPECT_TRUE(b) << s;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

inline void run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto out = proc::run(program, args);
  ASSERT_TRUE(out) << program << ": " << out.error();
  ASSERT_TRUE(out->status.ok()) << program << ": " << out->err;
}

// Everything beneath a folder: each entry's type, permission bits and content or link target.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto& p = it->path();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode))
      what += fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      what += slurp(p);
    out[p.lexically_relative(root).string()] = what;
  }
  return out;
}

inline std::string plist(std::string_view version) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>orvantis-agent</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>{}</string>\n"
      "</dict>\n</plist>\n",
      version);
}

// A key pair made by minisign, and what the updater is configured with.
struct Key {
  fs::path pub, sec;
  std::string config;  // base64 of the public-key file
};

inline Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pub"), dir / (name + ".key"), ""};
  run_ok("minisign", {"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  k.config = b64(slurp(k.pub));
  return k;
}

// The base64 of a signature file that minisign made for file.
inline std::string sign(const fs::path& file, const Key& key, std::vector<std::string> extra = {}) {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S",          "-s", key.sec.string(), "-m",
                                   file.string(), "-x", sig.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  run_ok("minisign", args);
  return b64(slurp(sig));
}

}  // namespace testsupport
