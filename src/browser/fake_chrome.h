// For tests: a stand-in "Google Chrome" and the folders it lives among. The stand-in is a shell
// script that records its arguments (NUL-separated) and where its standard streams lead, then
// stays alive, with its command line in place, until it is killed. The fixture gives every test
// a fresh test root, home folder and data folder, and kills every stand-in a test started.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fake_chrome {

namespace fs = std::filesystem;

inline const fs::path kInBundle = "Google Chrome.app/Contents/MacOS/Google Chrome";

// One start of the stand-in.
struct Start {
  pid_t pid = 0;
  std::vector<std::string> args;     // its arguments, the program name left out
  std::vector<std::string> streams;  // where descriptors 0, 1 and 2 lead
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A text in single quotes for sh.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An environment variable set for the fixture's life, then put back as it was.
class Env {
 public:
  Env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "browser-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    home_ = dir_ / "home";
    runs_ = dir_ / "runs";
    for (auto& d : {root_, home_, runs_}) fs::create_directories(d);
    env_.emplace_back(std::make_unique<Env>("KOR_TEST_ROOT", root_.string()));
    env_.emplace_back(std::make_unique<Env>("HOME", home_.string()));
    env_.emplace_back(std::make_unique<Env>("KOR_DATA_DIR", (dir_ / "data").string()));
    env_.emplace_back(std::make_unique<Env>("KOR_STORE_FILE", (dir_ / "store").string()));
  }
  void TearDown() override {
    kill_all();
    env_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Puts the stand-in into the Applications folder `apps`; a non-executable one cannot start.
  fs::path install(const fs::path& apps, bool executable = true) {
    fs::path bin = apps / kInBundle;
    fs::create_directories(bin.parent_path());
    const std::string rec = sh_quote(runs_.string()) + "/$$";
    std::ofstream(bin) << "#!/bin/sh\n"
                       << "s0=$(readlink /proc/$$/fd/0)\n"
                       << "s1=$(readlink /proc/$$/fd/1)\n"
                       << "s2=$(readlink /proc/$$/fd/2)\n"
                       << "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > " << rec << ".streams\n"
                       << "printf '%s\\0' \"$@\" > " << rec << ".part\n"
                       << "mv " << rec << ".part " << rec << ".args\n"
                       << "sleep 1000 &\n"
                       << "wait\n";
    fs::permissions(bin, executable ? fs::perms(0755) : fs::perms(0644));
    return bin;
  }

  // The starts recorded so far, by pid.
  std::vector<Start> runs() const {
    std::vector<Start> out;
    for (auto& e : fs::directory_iterator(runs_)) {
      if (e.path().extension() != ".args") continue;
      Start r;
      r.pid = static_cast<pid_t>(std::stol(e.path().stem().string()));
      std::string raw = read_file(e.path());
      for (size_t at = 0; at < raw.size();) {
        size_t nul = raw.find('\0', at);
        r.args.push_back(raw.substr(at, nul - at));
        at = nul + 1;
      }
      std::istringstream streams(read_file(runs_ / (e.path().stem().string() + ".streams")));
      for (std::string line; std::getline(streams, line);) r.streams.push_back(line);
      out.push_back(std::move(r));
    }
    return out;
  }

  // Waits (up to a minute, for slow sanitizer builds) until `n` starts are recorded.
  std::vector<Start> wait_runs(size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (runs().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return runs();
  }

  // Every stand-in started so far: each leads a process group of its own (a new session).
  void kill_all() {
    std::error_code ec;
    if (!fs::exists(runs_, ec)) return;
    for (auto& r : runs()) ::kill(-r.pid, SIGKILL);
  }

  fs::path dir_, root_, home_, runs_;
  std::vector<std::unique_ptr<Env>> env_;
};

}  // namespace fake_chrome
