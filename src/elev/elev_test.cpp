// Both sides of the elevation in one program: the tests call elev::elevate against a fake
// osascript on PATH, which runs this same program with "--elevated STEP FILE" as the root side
// (main hands that to elev::run_helper), under a fake system root (KOR_TEST_ROOT).
#include "elev/elev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "elev/elev_fakes.h"

namespace fs = std::filesystem;
using elevtest::put;
using elevtest::slurp;

namespace {

// Real system paths a root step could write if a seam were missed. Each test process checks
// that none of them appeared while it ran (CI runs the tests as root).
std::vector<std::string> outside_traces() {
  std::vector<std::string> found;
  for (const char* p :
       {"/Library/Google/Chrome/CloudManagementEnrollmentToken",
        "/Library/Application Support/ORVANTIS Team", "/usr/sbin/scutil", "/usr/sbin/installer"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) found.push_back(p);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec))
    if (e.path().filename().string().starts_with("kor-chrome-")) found.push_back(e.path());
  return found;
}

class NothingOutside : public ::testing::Environment {
 public:
  void SetUp() override { before_ = outside_traces(); }
  void TearDown() override { EXPECT_EQ(outside_traces(), before_); }

 private:
  std::vector<std::string> before_;
};

class Elev : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fakes_.dir() / "data";
    setenv("KOR_TEST_ROOT", fakes_.root().c_str(), 1);
    setenv("KOR_DATA_DIR", data_.c_str(), 1);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (fakes_.bin().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KOR_TEST_ROOT");
    unsetenv("KOR_DATA_DIR");
    setenv("PATH", old_path_.c_str(), 1);
  }

  elevtest::Fakes fakes_;
  fs::path data_;
  std::string old_path_;
};

std::string shown(const Result<int>& r) {
  return r ? std::to_string(*r) : "error " + r.error();
}

TEST(ElevAnswer, OsascriptOutputReadsAsExitStatusOrError) {
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"0", "0"},
      {"0\n", "0"},
      {"  6\n", "6"},
      {"128", "128"},
      {"2147483647", "2147483647"},
      {" -128\n", "error cancelled"},
      {"-128", "error cancelled"},
      {"-60007", "error elevation failed"},
      {"-1", "error elevation failed"},
      {"-2147483648", "error elevation failed"},
      {"", "error elevation failed"},
      {"\n", "error elevation failed"},
      {"0x1", "error elevation failed"},
      {"12abc", "error elevation failed"},
      {"2147483648", "error elevation failed"},
      {"+1", "error elevation failed"},
      {"1 2", "error elevation failed"},
      {"junk", "error elevation failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(elev::read_answer(c.out)), c.want) << c.out;
  }
}

TEST_F(Elev, ElevatePassesScriptAndArgumentsAndAlwaysRemovesThePayload) {
  const std::string payload = "a b\n'\"$x\\\x1f\xff end\n";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string answer;
    std::string step;
    std::string payload;
    std::string want;
  } cases[] = {
      {"0\n", "rename", payload, "0"},
      {"5", "lockmsg", payload, "5"},
      {"128\n", "setup-batch", payload, "128"},
      {" -128\n", "rename", payload, "error cancelled"},
      {"-60007", "rename", payload, "error elevation failed"},
      {"-1", "rename", payload, "error elevation failed"},
      {"junk", "rename", payload, "error elevation failed"},
      {"", "rename", payload, "error elevation failed"},
      {"0x1", "rename", payload, "error elevation failed"},
      {"12abc", "rename", payload, "error elevation failed"},
      {"2147483648", "rename", payload, "error elevation failed"},
      // The root side for real: this program, run by the fake prompt.
      {"run", "chrome-enroll", "  Tok-123456789  \n", "0"},
      {"run", "no-such-step", payload, "2"},
      {"run", "setup-batch", "", "128"},
  };
  for (const auto& c : cases) {
    fakes_.osascript(c.answer);
    EXPECT_EQ(shown(elev::elevate(c.step, c.payload)), c.want) << c.answer;
    ASSERT_EQ(fakes_.arg_count(), 5) << c.answer;
    EXPECT_EQ(fakes_.arg(1), "-e");
    EXPECT_EQ(fakes_.arg(2), elev::kScript);
    EXPECT_EQ(fakes_.arg(3), exe);
    EXPECT_EQ(fakes_.arg(4), c.step);
    EXPECT_EQ(fakes_.arg(5), (data_ / "elev" / fmt::format("p-{}", getpid())).string());
    EXPECT_EQ(slurp(fakes_.osa() / "mode"), "600\n");
    EXPECT_EQ(slurp(fakes_.osa() / "seen"), c.payload);
    EXPECT_FALSE(fs::exists(elev::payload_path())) << c.answer;
  }
  // The enrolment above reached the fake root only, trimmed and without a line break.
  EXPECT_EQ(slurp(fakes_.token_file()), "Tok-123456789");
  EXPECT_EQ(fs::status(fakes_.token_file()).permissions(), fs::perms(0644));
}

TEST_F(Elev, ElevationScriptIsTheFixedText) {
  EXPECT_EQ(elev::kScript,
            "on run argv\n try\n do shell script (quoted form of (item 1 of argv)) & \" "
            "--elevated \" & (quoted form of (item 2 of argv)) & \" \" & (quoted form of (item 3 "
            "of argv)) with administrator privileges\n return 0\n on error number n\n return "
            "n\n end try\nend run");
}

TEST_F(Elev, MissingOsascriptOrDataFolderIsAnErrorAndLeavesNoPayload) {
  // No osascript on PATH.
  setenv("PATH", fakes_.bin().c_str(), 1);
  auto r = elev::elevate("rename", "MAC-01");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(elev::payload_path()));
  EXPECT_TRUE(fs::is_directory(data_ / "elev"));

  // The data folder cannot be made: a file stands in its place. osascript is never asked.
  fakes_.osascript("0");
  fs::remove_all(data_);
  put(data_, "not a folder");
  r = elev::elevate("rename", "MAC-01");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(fakes_.osa() / "seq"));
}

TEST_F(Elev, PayloadIsNeverWrittenThroughALeftoverFileOrLink) {
  fakes_.osascript("0");
  fs::path file = elev::payload_path();
  fs::create_directories(file.parent_path());
  fs::path target = fakes_.dir() / "victim";
  put(target, "keep");
  fs::create_symlink(target, file);
  ASSERT_EQ(shown(elev::elevate("rename", "MAC-01")), "0");
  EXPECT_EQ(slurp(fakes_.osa() / "seen"), "MAC-01");
  EXPECT_EQ(slurp(fakes_.osa() / "mode"), "600\n");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST_F(Elev, ElevationsOfOneProcessNeverOverlap) {
  fakes_.osascript("0");
  put(fakes_.osa() / "slow", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2; ++i) {
        auto r = elev::elevate("lockmsg", fmt::format("thread-{}-{}", t, i));
        EXPECT_TRUE(r && *r == 0) << shown(r);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(fs::exists(fakes_.osa() / "overlap"));
  // Each prompt saw its own payload from start to end: start X, end X, start Y, end Y...
  std::istringstream seq(slurp(fakes_.osa() / "seq"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(seq, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 12u);
  std::set<std::string> payloads;
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].starts_with("start thread-")) << lines[i];
    EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6));
    payloads.insert(lines[i].substr(6));
  }
  EXPECT_EQ(payloads.size(), 6u);
  EXPECT_FALSE(fs::exists(elev::payload_path()));
}

TEST_F(Elev, RootReadsOnlyARegularPayloadFileAndRemovesIt) {
  const std::string token = "abcdefgh-1234";
  fs::path dir = fakes_.dir() / "payloads";
  fs::create_directories(dir);
  fs::path real = dir / "real";
  put(real, token);

  struct Case {
    std::string name;
    int want;
  } cases[] = {{"regular", 0}, {"link", 2}, {"fifo", 2}, {"folder", 2}, {"missing", 2}};
  for (const auto& c : cases) {
    fakes_.reset();
    fs::path f = dir / c.name;
    if (c.name == "regular") put(f, token);
    if (c.name == "link") fs::create_symlink(real, f);
    if (c.name == "fifo") {
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    }
    if (c.name == "folder") fs::create_directories(f);
    EXPECT_EQ(elev::run_helper("chrome-enroll", f.string()), c.want) << c.name;
    EXPECT_EQ(fs::exists(fakes_.token_file()), c.want == 0) << c.name;
    if (c.name != "folder") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << c.name;
    }
  }
  EXPECT_EQ(slurp(real), token);  // a link's target is neither read nor removed
}

}  // namespace

int main(int argc, char** argv) {
  // The root side, as the fake administrator prompt runs it.
  if (argc == 4 && std::string_view(argv[1]) == "--elevated")
    return elev::run_helper(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new NothingOutside);
  return RUN_ALL_TESTS();
}
