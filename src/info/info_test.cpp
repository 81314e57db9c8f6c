// The tool runner, the name rules and the specs, driven by fake macOS tools in real child
// processes.
#include "info/info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>

#include "info/fake_tools.h"
#include "platform/testhooks.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class Info : public ::testing::Test {
 protected:
  // The agent sees the fake tools and nothing else.
  fake::Mac mac_;
  // Declared after mac_ because its initialiser calls mac_.bin(), and members are built in
  // declaration order. Destruction runs the other way round, so path_ is gone before the directory
  // it points at.
  fake::Path path_{mac_.bin().string()};

  // A Wi-Fi key of this test alone, so the process-wide Wi-Fi cache never carries an answer
  // from one test to another.
  static std::string own_key() {
    // GoogleTest's record of the running test supplies the name, so SpecsMonitorsTable gets
    // "tenant-SpecsMonitorsTable". Repeated calls inside one test give the same key, so the cache
    // can still answer between them; a test that needs the tool to run again must move the clock
    // or change the key.
    return std::string("tenant-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

// The clock seam: a file whose number is the current time.
class Clock {
 public:
  // Writes the file before the variable names it, so there is no moment at which the seam points
  // at a missing file.
  explicit Clock(const fake::Mac& mac, int64_t t) : file_(mac.root() / "clock") {
    set(t);
    // The last argument replaces a value already in the environment. The variable belongs to the
    // whole process, so two Clock objects alive at once would share it, and the first one
    // destroyed would unset it for both.
    setenv("KOR_TEST_CLOCK", file_.c_str(), 1);
  }
  // Gives later tests the real time back; they run in the same process and would otherwise inherit
  // a frozen clock.
  ~Clock() { unsetenv("KOR_TEST_CLOCK"); }
  // Rewriting the file is enough to move time: the environment stays as the constructor left it.
  void set(int64_t t) { fake::write_file(file_, std::to_string(t)); }

 private:
  std::filesystem::path file_;
};

// Tells whether a program can be found through the current PATH, so a test can adapt to the
// machine it runs on. An unset PATH counts as empty and gives false, and empty entries are passed
// over.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((std::filesystem::path(d) / name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

// ---- info::run ----

// run gives the output of a success only; run_any gives any output that is not empty, whatever
// the status.
TEST_F(Info, RunGivesTrimmedOutputOfSuccessOnly) {
  // `want` is the answer of run and `any` that of run_any. An empty string and nothing are
  // different results: a tool that succeeds without printing gives "" from run but nothing from
  // run_any, while one that prints and exits with 1 gives nothing from run and its text from
  // run_any.
  struct Case {
    const char* what;
    fake::Answer answer;
    std::optional<std::string> want;
    std::optional<std::string> any;
  } cases[] = {
      {"trimmed", {"x", "  \n\t two words \r\n\n", 0}, "two words", "two words"},
      {"empty output", {"x", "", 0}, "", std::nullopt},
      {"only white space", {"x", " \n\t\n", 0}, "", std::nullopt},
      {"inner lines kept", {"x", "a\n b \nc\n", 0}, "a\n b \nc", "a\n b \nc"},
      {"exit 1 with output",
       {"x", "assessments disabled\n", 1},
       std::nullopt,
       "assessments disabled"},
      {"exit 1, nothing printed", {"x", "", 1}, std::nullopt, std::nullopt},
      {"exit 255", {"x", "x\n", 255}, std::nullopt, "x"},
      {"killed by a signal", {"x", "partial\n", 0, true}, std::nullopt, "partial"},
      {"invalid UTF-8 replaced",
       {"x", "caf\xC3\xA9 \xFF!\n", 0},
       "caf\xC3\xA9 \xEF\xBF\xBD!",
       "caf\xC3\xA9 \xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    // The answer is replaced in each round while the call log keeps growing, which the total after
    // the loop depends on.
    mac_.tool("tool", {c.answer});
    EXPECT_EQ(info::run("tool", {"x"}), c.want) << c.what;
    EXPECT_EQ(info::run_any("tool", {"x"}), c.any) << c.what;
  }
  // One start per call: nine cases asked through two functions make 18 log entries, so a runner
  // that retried after a failure would be noticed.
  EXPECT_EQ(mac_.count("tool x"), 2 * std::size(cases));
}

// The script puts brackets round every argument it receives, so a shell in between would show up:
// "a b" would split into two, $HOME and * would expand, the empty argument would vanish and ";"
// would end the command.
TEST_F(Info, RunPassesArgumentsWithoutAShell) {
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";
  fake::write_file(mac_.bin() / "args", script);
  // write_file leaves the script without execute permission, and run could not start it without
  // this step.
  ASSERT_EQ(chmod((mac_.bin() / "args").c_str(), 0755), 0);
  EXPECT_EQ(info::run("args", {"a b", "$HOME", "*", "", "x;y"}), "[a b][$HOME][*][][x;y]");
}

TEST_F(Info, RunDropsStandardErrorAndGivesEmptyInput) {
  // cat without arguments copies standard input: empty at once, so it ends.
  std::string script = "#!/bin/sh\necho noise >&2\n/bin/cat\necho out\n";
  // The script names /bin/cat in full because PATH holds nothing but the fake tools. If standard
  // input were inherited from a terminal, cat would wait for typing and the test would hang, since
  // run has no time limit.
  fake::write_file(mac_.bin() / "reader", script);
  ASSERT_EQ(chmod((mac_.bin() / "reader").c_str(), 0755), 0);
  // An exact match covers both streams: "noise" from standard error or a stray byte from standard
  // input would appear in front of "out".
  EXPECT_EQ(info::run("reader", {}), "out");
}

TEST_F(Info, RunOfAMissingProgramIsNothing) {
  // Three ways to have no program: a bare name that PATH does not lead to, a path with "/" to a
  // file that does not exist, and an empty name.
  EXPECT_EQ(info::run("no-such-tool", {}), std::nullopt);
  EXPECT_EQ(info::run((mac_.bin() / "absent").string(), {"-a"}), std::nullopt);
  EXPECT_EQ(info::run("", {}), std::nullopt);
  // A file that is not executable cannot be started either.
  fake::write_file(mac_.bin() / "plain", "#!/bin/sh\necho hi\n");
  EXPECT_EQ(info::run("plain", {}), std::nullopt);
  // run_any forgives a bad exit status but not a failed start, so it gives nothing here just as
  // run does. Both the bare name and the explicit path are tried.
  for (const std::string& program :
       std::vector<std::string>{"no-such-tool", (mac_.bin() / "plain").string()})
    EXPECT_EQ(info::run_any(program, {}), std::nullopt) << program;
}

// ---- names and addresses ----

TEST(ValidPcName, Table) {
  // The name is a std::string so that the last case can carry a NUL byte: built with an explicit
  // length of 4 it holds "ma", NUL and "c", whereas a plain literal would end at "ma" and be
  // accepted.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"MAC-01", true},
      {"abcdefghijklmno", true},  // 15
      {"a", true},
      {"1a", true},
      {"a-b-c", true},
      {"Z9", true},
      {"", false},
      {"abcdefghijklmnop", false},  // 16
      {"1234", false},
      {"0", false},
      {"-mac", false},
      {"mac-", false},
      {"-", false},
      {"mac_01", false},
      {"mac 01", false},
      {"mac.local", false},
      {"M\xC3\xA4"
       "c",
       false},  // Mäc
      {"\xC3\xA9t\xC3\xA9", false},
      {std::string("ma\0c", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(info::valid_pc_name(c.name), c.ok) << c.name;
}

// Single digits are padded, so "A:b:C:d:E:f" becomes "0a0b0c0d0e0f". The all-"f" refusal looks at
// the padded form: "f:f:f:f:f:f" is the ordinary address 0f0f0f0f0f0f and passes. White space
// round the whole text is tolerated, but not inside a part, and the two separators may be mixed. A
// part of three digits is refused even when its value would fit, as in "00e".
TEST(NormMac, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"A:b:C:d:E:f", "0a0b0c0d0e0f"},        {"3c:22:fb:9a:11:0e", "3c22fb9a110e"},
      {"3C-22-FB-9A-11-0E", "3c22fb9a110e"},  {"  3c:22:fb:9a:11:0e\n", "3c22fb9a110e"},
      {"3c:22-fb:9a-11:0e", "3c22fb9a110e"},  {"0:0:0:0:0:1", "000000000001"},
      {"00:00:00:00:00:00", std::nullopt},    {"0:0:0:0:0:0", std::nullopt},
      {"ff-ff-ff-ff-ff-ff", std::nullopt},    {"FF:FF:FF:FF:FF:FF", std::nullopt},
      {"f:f:f:f:f:f", "0f0f0f0f0f0f"},        {"3c:22:fb:9a:11", std::nullopt},
      {"3c:22:fb:9a:11:0e:77", std::nullopt}, {"3c:22:fb:9a:11:00e", std::nullopt},
      {"3c:22:fb:9a::0e", std::nullopt},      {"3c:22:fb:9a:11:", std::nullopt},
      {":3c:22:fb:9a:11", std::nullopt},      {"3c:22:fb:9a:11:0g", std::nullopt},
      {"3c 22 fb 9a 11 0e", std::nullopt},    {"3c22fb9a110e", std::nullopt},
      {"3c:22:fb:9a:11: 0e", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(info::norm_mac(c.text), c.want) << c.text;
}

// ---- pc_label ----

TEST_F(Info, PcLabel) {
  // "Ana’s MacBook Pro": the apostrophe is three bytes and one character.
  mac_.ok("scutil", "--get ComputerName", "Ana\xE2\x80\x99s MacBook Pro\n");
  EXPECT_EQ(info::pc_label(), "Ana\xE2\x80\x99s MacBook Pro");

  // 70 characters, the 60th of them a two-byte "é": cut after it, by characters, not bytes.
  std::string long_name = std::string(59, 'x') + "\xC3\xA9" + std::string(10, 'y');
  // The expected label is 60 characters but 61 bytes long; a cut at 60 bytes would leave half of
  // the two-byte letter and invalid UTF-8.
  mac_.ok("scutil", "--get ComputerName", long_name + "\n");
  EXPECT_EQ(info::pc_label(), std::string(59, 'x') + "\xC3\xA9");

  // The tool prints a message and fails. The label must be the fallback and not that message, so
  // the exit status has to be respected here.
  mac_.failing("scutil", "--get ComputerName", "ComputerName: not set\n");
  EXPECT_EQ(info::pc_label(), "PC");

  // A tool that cannot be started leads to the same fallback as one that fails.
  mac_.remove("scutil");
  EXPECT_EQ(info::pc_label(), "PC");
}

// ---- specs ----

TEST_F(Info, SpecsOfAnAppleSiliconMac) {
  fake::good_mac(mac_);
  // A literal key, because the digest expected under "wifi" covers the key as well as the network
  // name. The call list below includes networksetup, so no fresh cache entry for this key may
  // exist when the test starts.
  json s = info::specs("tenant-1");
  // Comparing the dumped text is stricter than comparing JSON values: it fixes the key order and
  // the number types. 16 and 16.0 are equal as JSON values but differ as text, so ramGb must stay
  // a floating-point number and monitors an integer.
  EXPECT_EQ(
      s.dump(),
      R"({"cpu":"Apple M2 Pro","diskFreeGb":155.9,"diskGb":460.4,)"
      R"("hostname":"Anas-MacBook-Pro",)"
      R"("macs":["1A:2B:3C:4D:5E:6F","36:8F:2C:A1:B0:40","3C:22:FB:9A:11:0E","5E:0A:2C:91:3B:7E"],)"
      R"("make":"Apple","model":"MacBook Pro","monitors":2,"os":"macOS","osVersion":"14.5",)"
      R"("ramGb":16.0,"serial":"C02XK1ABJGH5","wifi":"a0e7b47000c91d788a7fb9efa5cd0ec1"})");
  // The data volume answered, so "/" was never asked; each tool ran once.
  EXPECT_EQ(mac_.count("df -k /"), 0u);
  // The whole log is compared in order: eight runs of seven programs, with system_profiler asked
  // twice. Reordering the collection, adding a tool or changing an argument means updating this
  // list.
  EXPECT_EQ(mac_.calls(), (std::vector<std::string>{
                              "system_profiler SPHardwareDataType -json",
                              "system_profiler SPDisplaysDataType -json",
                              "df -k /System/Volumes/Data",
                              "sysctl -n hw.memsize",
                              "ifconfig -a",
                              "scutil --get LocalHostName",
                              "sw_vers -productVersion",
                              "networksetup -getairportnetwork en0",
                          }));
}

TEST_F(Info, SpecsOfAnIntelMacWithTwoGpus) {
  fake::good_mac(mac_);
  // Replaces the answers of system_profiler alone; the other tools keep those of the good Mac.
  mac_.tool("system_profiler", {{"SPHardwareDataType -json", fake::kHardwareIntel},
                                {"SPDisplaysDataType -json", fake::kDisplaysTwoGpus}});
  json s = info::specs(own_key());
  EXPECT_EQ(s["cpu"], "Quad-Core Intel Core i7");
  EXPECT_EQ(s["model"], "MacBook Pro");
  EXPECT_EQ(s["serial"], "C02D1234MD6T");
  EXPECT_EQ(s["monitors"], 3);
}

// Each tool's failure empties only its own keys; the object is always whole.
TEST_F(Info, EachToolFailureGivesItsNull) {
  // Without a clock the test can move, the Wi-Fi answer of the healthy run would still be cached
  // when a case breaks networksetup, and the expected null would not appear.
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  struct Case {
    const char* what;
    std::function<void(fake::Mac&)> breaks;
    // Holds the differences and not a whole object, so a case also claims that the keys it does
    // not list keep their healthy values.
    json changed;  // the keys that differ from the good Mac's answer
  } cases[] = {
      {"hardware fails",
       [](fake::Mac& m) {
         m.tool("system_profiler", {{"SPHardwareDataType -json", "", 1},
                                    {"SPDisplaysDataType -json", fake::kDisplaysM2}});
       },
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"hardware killed",
       [](fake::Mac& m) {
         // The output is complete and valid, yet it must be thrown away because the tool was ended
         // by a signal.
         m.tool("system_profiler", {{"SPHardwareDataType -json", fake::kHardwareM2, 0, true},
                                    {"SPDisplaysDataType -json", fake::kDisplaysM2}});
       },
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"displays fail",
       [](fake::Mac& m) {
         // The text describes two displays but comes with status 1, so the count falls back to 1
         // instead of 2.
         m.tool("system_profiler", {{"SPHardwareDataType -json", fake::kHardwareM2},
                                    {"SPDisplaysDataType -json", fake::kDisplaysM2, 1}});
       },
       {{"monitors", 1}}},
      {"system_profiler absent",
       [](fake::Mac& m) { m.remove("system_profiler"); },
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}, {"monitors", 1}}},
      {"df fails on both volumes",
       [](fake::Mac& m) {
         m.tool("df", {{"-k /System/Volumes/Data",
                        "df: /System/Volumes/Data: No such file or directory\n", 1},
                       {"-k /", "", 1}});
       },
       {{"diskGb", nullptr}, {"diskFreeGb", nullptr}}},
      {"df answers only for /",
       [](fake::Mac& m) {
         // With the data volume unanswered the figures come from "/", which has sizes of its own
         // here, so the result shows which volume was used.
         m.tool("df", {{"-k /System/Volumes/Data", "", 1}, {"-k /", fake::kDfRoot}});
       },
       {{"diskGb", 1863.0}, {"diskFreeGb", 804.2}}},
      {"df gives no second line",
       [](fake::Mac& m) {
         // The tool succeeds but prints its heading alone. A missing second line gives null for
         // both sizes, unlike a second line with too few fields, which gives 0.0 as SpecsDiskTable
         // shows.
         m.ok("df", "-k /System/Volumes/Data",
              "Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on\n");
       },
       {{"diskGb", nullptr}, {"diskFreeGb", nullptr}}},
      {"sysctl fails",
       [](fake::Mac& m) {
         // Memory is the exception among the failed values: it becomes 0.0 and not null.
         m.failing("sysctl", "-n hw.memsize", "sysctl: unknown oid 'hw.memsize'\n");
       },
       {{"ramGb", 0.0}}},
      {"sysctl not a number",
       [](fake::Mac& m) { m.ok("sysctl", "-n hw.memsize", "16 GB\n"); },
       {{"ramGb", 0.0}}},
      {"ifconfig fails",
       [](fake::Mac& m) { m.failing("ifconfig", "-a"); },
       {{"macs", json::array()}}},
      {"scutil fails",
       [](fake::Mac& m) { m.failing("scutil", "--get LocalHostName", "LocalHostName: not set\n"); },
       {{"hostname", nullptr}}},
      {"sw_vers fails",
       [](fake::Mac& m) { m.failing("sw_vers", "-productVersion"); },
       {{"osVersion", nullptr}}},
      {"wifi off",
       [](fake::Mac& m) { m.ok("networksetup", "-getairportnetwork en0", fake::kWifiOff); },
       {{"wifi", nullptr}}},
      {"networksetup fails",
       [](fake::Mac& m) { m.failing("networksetup", "-getairportnetwork en0"); },
       {{"wifi", nullptr}}},
  };
  // Each case a minute after the last, so the Wi-Fi answer is never the cached one.
  int64_t t = 1'767'139'200;
  Clock clock(mac_, t);
  // One key serves all cases, so it is the moving clock and not the key that keeps the cached
  // Wi-Fi answer out.
  const std::string key = own_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the damage of the previous case, which may have replaced or removed a tool.
    fake::good_mac(mac_);
    // The clock moves twice per case, to +60 s for the healthy run and +120 s for the broken one
    // in the first case. An entry is fresh for less than 60 s, so a step of exactly 60 is enough.
    clock.set(t += 60);
    json want = info::specs(key);
    // Stops the test if the healthy run has no Wi-Fi hash: the cases that expect null for it would
    // then prove nothing.
    ASSERT_TRUE(want["wifi"].is_string());
    // Lays the listed differences over the healthy answer, which becomes the complete expected
    // object.
    for (auto& [k, v] : c.changed.items()) want[k] = v;
    c.breaks(mac_);
    clock.set(t += 60);
    // Compares all keys at once, so a failure that spills over into another tool's values is
    // caught too.
    EXPECT_EQ(info::specs(key), want);
  }
}

TEST_F(Info, SpecsWithNoToolAtAll) {
  // No good_mac call comes first, so none of the tools exists. The list of addresses is then empty
  // and not null, the monitor count is 1 and the memory 0.0.
  json s = info::specs(own_key());
  EXPECT_EQ(s, json::parse(R"({"cpu":null,"diskFreeGb":null,"diskGb":null,"hostname":null,
      "macs":[],"make":"Apple","model":null,"monitors":1,"os":"macOS","osVersion":null,
      "ramGb":0.0,"serial":null,"wifi":null})"));
}

// The tools as this machine has them: the macOS ones are missing, and the object still comes.
TEST(InfoHere, SpecsWithThisMachinesTools) {
  // This test does not use the Info fixture, so PATH is the real one and the values depend on the
  // machine. It therefore checks the shape of the object, and exact values just where they do not
  // vary.
  json s = info::specs("tenant-here");
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s.size(), 13u);
  EXPECT_EQ(s["make"], "Apple");
  EXPECT_EQ(s["os"], "macOS");
  EXPECT_TRUE(s["monitors"].is_number_integer());
  EXPECT_GE(s["monitors"].get<int64_t>(), 1);
  EXPECT_TRUE(s["ramGb"].is_number());
  ASSERT_TRUE(s["macs"].is_array());
  EXPECT_LE(s["macs"].size(), 16u);
  for (const auto& m : s["macs"]) EXPECT_TRUE(m.is_string());
  // The nulls are expected only where the tool is absent, which lets the same test pass on a real
  // Mac.
  if (!on_path("system_profiler")) {
    EXPECT_TRUE(s["cpu"].is_null());
    EXPECT_TRUE(s["model"].is_null());
    EXPECT_TRUE(s["serial"].is_null());
    EXPECT_EQ(s["monitors"], 1);
  }
  if (!on_path("scutil")) {
    EXPECT_TRUE(s["hostname"].is_null());
  }
  if (!on_path("sw_vers")) {
    EXPECT_TRUE(s["osVersion"].is_null());
  }
  if (!on_path("networksetup")) {
    EXPECT_TRUE(s["wifi"].is_null());
  }
  // Other systems can have a df of their own, so both a number and null are accepted.
  for (const char* k : {"diskGb", "diskFreeGb"})
    EXPECT_TRUE(s[k].is_null() || s[k].is_number()) << k;
}

TEST_F(Info, SpecsHardwareRecordTable) {
  // chip_type wins over cpu_type and machine_name over machine_model. A value that is not a string
  // counts as missing, and a second record is never used to fill gaps in the first. Lengths are
  // limited in characters, 120 for cpu and model and 80 for serial: 119 letters and the three-byte
  // trade mark sign are exactly 120 characters in 122 bytes, so the sign survives whole.
  struct Case {
    const char* what;
    std::string hardware;
    json want;  // cpu, model, serial
  } cases[] = {
      {"chip before cpu_type",
       R"({"SPHardwareDataType":[{"chip_type":"Apple M1","cpu_type":"x","machine_name":"iMac",
          "machine_model":"iMac21,1","serial_number":"S1"}]})",
       {{"cpu", "Apple M1"}, {"model", "iMac"}, {"serial", "S1"}}},
      {"fall back to cpu_type and machine_model",
       R"({"SPHardwareDataType":[{"cpu_type":"Intel Core i5","machine_model":"Macmini8,1"}]})",
       {{"cpu", "Intel Core i5"}, {"model", "Macmini8,1"}, {"serial", nullptr}}},
      {"only the first record counts",
       R"({"SPHardwareDataType":[{"serial_number":"FIRST"},{"serial_number":"SECOND",
          "chip_type":"Apple M3"}]})",
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", "FIRST"}}},
      {"empty array",
       R"({"SPHardwareDataType":[]})",
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"no such key",
       R"({"SPSoftwareDataType":[{"serial_number":"X"}]})",
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"not JSON",
       "SPHardwareDataType: Hardware Overview:\n",
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"JSON cut short",
       std::string(fake::kHardwareM2).substr(0, 200),
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"non-string values",
       R"({"SPHardwareDataType":[{"chip_type":7,"serial_number":null}]})",
       {{"cpu", nullptr}, {"model", nullptr}, {"serial", nullptr}}},
      {"long values cut by characters",
       R"({"SPHardwareDataType":[{"chip_type":")" + std::string(119, 'c') + "\xE2\x84\xA2" +
           std::string(5, 'c') + R"(","machine_name":")" + std::string(130, 'm') +
           R"(","serial_number":")" + std::string(90, 's') + R"("}]})",
       {{"cpu", std::string(119, 'c') + "\xE2\x84\xA2"},
        {"model", std::string(120, 'm')},
        {"serial", std::string(80, 's')}}},
  };
  fake::good_mac(mac_);
  for (const auto& c : cases) {
    mac_.tool("system_profiler", {{"SPHardwareDataType -json", c.hardware},
                                  {"SPDisplaysDataType -json", fake::kDisplaysM2}});
    json s = info::specs(own_key());
    // Narrows the answer to the three keys that come from the hardware record, so the other tools'
    // values need not be repeated in the table.
    json got = {{"cpu", s["cpu"]}, {"model", s["model"]}, {"serial", s["serial"]}};
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(Info, SpecsMonitorsTable) {
  // The count is the sum of the lengths of the spdisplays_ndrvs arrays over all GPUs, but at least
  // 1. In the last case the arrays give 3 and 1, and the object between them adds nothing although
  // it has a member, so the answer is 4.
  struct Case {
    const char* what;
    std::string displays;
    int want;
  } cases[] = {
      {"two on one GPU, one on another", fake::kDisplaysTwoGpus, 3},
      {"built-in and one external", fake::kDisplaysM2, 2},
      {"one display", R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[{"_name":"Color LCD"}]}]})",
       1},
      // A closed MacBook without a display: the GPU has no display array at all.
      {"no display information", R"({"SPDisplaysDataType":[{"_name":"Apple M1"}]})", 1},
      {"empty display arrays",
       R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[]},{"spdisplays_ndrvs":[]}]})", 1},
      {"no GPU", R"({"SPDisplaysDataType":[]})", 1},
      {"not JSON", "Graphics/Displays:\n", 1},
      {"four across GPUs, one not an array",
       R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[{},{},{}]},{"spdisplays_ndrvs":{"a":1}},
          {"spdisplays_ndrvs":[{}]}]})",
       4},
  };
  fake::good_mac(mac_);
  for (const auto& c : cases) {
    mac_.tool("system_profiler", {{"SPHardwareDataType -json", fake::kHardwareM2},
                                  {"SPDisplaysDataType -json", c.displays}});
    EXPECT_EQ(info::specs(own_key())["monitors"], c.want) << c.what;
  }
}

TEST_F(Info, SpecsDiskTable) {
  // The heading takes the first line, which is skipped; the figures are read from the second.
  const std::string head =
      "Filesystem     1024-blocks      Used Available Capacity iused      ifree %iused  Mounted "
      "on\n";
  // Size is the second field and free space the fourth, in units of 1,024 bytes, divided by
  // 1,048,576 and rounded to one decimal: 482,797,652 gives 460.43 and so 460.4. A half goes up:
  // 262,144 is exactly 0.25 and gives 0.3, where rounding to even would give 0.2, while 262,143
  // gives 0.2. A field that is missing or not a number counts as 0.
  struct Case {
    const char* what;
    std::string line;
    json disk, free;
  } cases[] = {
      {"real line", "/dev/disk3s5 482797652 301345624 163459068 65% 1839521 1634590680 0% /", 460.4,
       155.9},
      {"only two fields", "/dev/disk3s5 482797652", 460.4, 0.0},
      {"one field", "/dev/disk3s5", 0.0, 0.0},
      {"not numbers", "/dev/disk3s5 - 12 lots 1% 1 1 0% /", 0.0, 0.0},
      {"exact tie rounds up", "map 262144 0 786432", 0.3, 0.8},
      {"just below the tie", "map 262143 0 104857", 0.2, 0.1},
      {"tabs between fields", "map\t1048576\t0\t524288", 1.0, 0.5},
  };
  fake::good_mac(mac_);
  for (const auto& c : cases) {
    mac_.ok("df", "-k /System/Volumes/Data", head + c.line + "\n");
    json s = info::specs(own_key());
    EXPECT_EQ(s["diskGb"], c.disk) << c.what;
    EXPECT_EQ(s["diskFreeGb"], c.free) << c.what;
  }
}

TEST_F(Info, SpecsMemoryTable) {
  // Bytes are divided by 2^30 and rounded to one decimal with halves going up, so 268,435,456 is
  // 0.25 and gives 0.3. The text must be a plain unsigned number, or the result is 0.0. The last
  // case is the largest 64-bit value, which a signed parse could not hold.
  struct Case {
    std::string out;
    double want;
  } cases[] = {
      {"17179869184", 16.0},
      {"8589934592", 8.0},
      {"25769803776", 24.0},
      {"268435456", 0.3},
      {"268435455", 0.2},
      {"0", 0.0},
      {"-1", 0.0},
      {"1.5e10", 0.0},
      {"", 0.0},
      {"18446744073709551615", 17179869184.0},
  };
  fake::good_mac(mac_);
  for (const auto& c : cases) {
    mac_.ok("sysctl", "-n hw.memsize", c.out + "\n");
    EXPECT_EQ(info::specs(own_key())["ramGb"], c.want) << c.out;
  }
}

TEST_F(Info, SpecsMacsTable) {
  fake::good_mac(mac_);
  // Seventeen distinct addresses, given in descending order, with duplicates and look-alikes.
  std::string out;
  // Descending order shows that sorting comes before the limit of 16: cutting first would keep
  // 02:00:00:00:00:10 and lose the address ending in 00. The last part is hexadecimal, so 10 is
  // written "0a" and 16 is written "10".
  for (int i = 16; i >= 0; --i)
    out += fmt::format("en{}: flags=8863<UP> mtu 1500\n\tether 02:00:00:00:00:{:02x} \n", i, i);
  // Addresses that differ only in case are one address. Counted twice, this one would take a place
  // in the list and push out the one ending in 0F.
  out += "en99: flags=8863<UP> mtu 1500\n\tether 02:00:00:00:00:0A\n";  // same as 0a
  out += "\tinet 10.0.0.1 netmask 0xff000000\nethernet: not an address line\n";
  out += "\tether\n";  // no space after the tag: not an address line
  mac_.ok("ifconfig", "-a", out);
  json want = json::array();
  // Ends at 0F: the seventeenth address, ending in 10, falls to the limit. The result is in upper
  // case although the tool printed lower case.
  for (int i = 0; i < 16; ++i) want.push_back(fmt::format("02:00:00:00:00:{:02X}", i));
  EXPECT_EQ(info::specs(own_key())["macs"], want);
}

TEST_F(Info, SpecsTextsCutToTheirLengths) {
  fake::good_mac(mac_);
  mac_.ok("scutil", "--get LocalHostName", std::string(100, 'h') + "\n");
  // The leading spaces are trimmed before the cut and do not use up any of the 60 characters. The
  // 59 letters and the two-byte letter after them fill the limit, and "zz" is dropped.
  mac_.ok("sw_vers", "-productVersion", "  " + std::string(59, 'v') + "\xC3\xB6" + "zz\n");
  json s = info::specs(own_key());
  EXPECT_EQ(s["hostname"], std::string(80, 'h'));
  EXPECT_EQ(s["osVersion"], std::string(59, 'v') + "\xC3\xB6");
}

// ---- Wi-Fi hash ----

TEST_F(Info, WifiHashTable) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  struct Case {
    const char* what;
    fake::Answer answer;
    // A hash is expected only when the tool succeeds and its text starts with the exact prefix
    // followed by a name that is not empty. A name containing "redacted" anywhere counts as
    // withheld: hashing it would give all Macs with a hidden name the same apparent network.
    std::optional<std::string> want;  // for the key "orvantis"
  } cases[] = {
      {"joined",
       {"-getairportnetwork en0", "Current Wi-Fi Network: OfficeNet\n"},
       "7c90a8e09d68d5fd8d174d0757357aa5"},
      {"name with spaces, padded",
       {"-getairportnetwork en0", "Current Wi-Fi Network:   Office Net  \n"},
       "d4b60b35b2efd23cdf1174c17007649e"},
      {"non-ASCII name",
       {"-getairportnetwork en0", "Current Wi-Fi Network: Caf\xC3\xA9 Wi-Fi\n"},
       "2ee2c457bf4eaf450eb44e766e54c369"},
      {"not joined", {"-getairportnetwork en0", fake::kWifiOff}, std::nullopt},
      {"Wi-Fi off",
       {"-getairportnetwork en0",
        "You are not associated with an AirPort network.\nWi-Fi power is currently off.\n"},
       std::nullopt},
      {"not a Wi-Fi interface",
       {"-getairportnetwork en0",
        "en0 is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n"},
       std::nullopt},
      {"name withheld",
       {"-getairportnetwork en0", "Current Wi-Fi Network: <redacted>\n"},
       std::nullopt},
      {"name withheld inside",
       {"-getairportnetwork en0", "Current Wi-Fi Network: xredactedx\n"},
       std::nullopt},
      {"empty name", {"-getairportnetwork en0", "Current Wi-Fi Network: \n"}, std::nullopt},
      {"prefix in the wrong case",
       {"-getairportnetwork en0", "current wi-fi network: OfficeNet\n"},
       std::nullopt},
      {"prefix later in the text",
       {"-getairportnetwork en0", "Note\nCurrent Wi-Fi Network: OfficeNet\n"},
       std::nullopt},
      {"tool fails",
       {"-getairportnetwork en0", "Current Wi-Fi Network: OfficeNet\n", 4},
       std::nullopt},
  };
  Clock clock(mac_, 1'767'139'200);
  int64_t t = 1'767'139'200;
  for (const auto& c : cases) {
    // Each case a minute later, so the cache never answers.
    clock.set(t += 60);
    mac_.tool("networksetup", {c.answer});
    EXPECT_EQ(info::wifi_hash("orvantis"), c.want) << c.what;
  }
}

TEST_F(Info, WifiHashDependsOnTheKey) {
  mac_.ok("networksetup", "-getairportnetwork en0", fake::kWifiOn);
  auto a = info::wifi_hash("tenant-1");
  // Follows at once on the same network, so the key is the sole difference. The cache holds the
  // other key's answer at this point and must not give it out.
  auto b = info::wifi_hash("orvantis");
  EXPECT_EQ(a, "a0e7b47000c91d788a7fb9efa5cd0ec1");
  EXPECT_EQ(b, "7c90a8e09d68d5fd8d174d0757357aa5");
}

TEST_F(Info, WifiHashCacheInVirtualTime) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  const std::string call = "networksetup -getairportnetwork en0";
  mac_.ok("networksetup", "-getairportnetwork en0", fake::kWifiOn);
  const int64_t t0 = 1'767'139'200;
  Clock clock(mac_, t0);
  const std::string a = own_key() + "-a", b = own_key() + "-b";

  auto first = info::wifi_hash(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(mac_.count(call), 1u);

  // The same key within 60 s: the stored answer, even though the network has changed since.
  mac_.ok("networksetup", "-getairportnetwork en0", "Current Wi-Fi Network: Elsewhere\n");
  // 59 s is the last whole second at which the entry is fresh.
  clock.set(t0 + 59);
  EXPECT_EQ(info::wifi_hash(a), first);
  EXPECT_EQ(mac_.count(call), 1u);

  // Another key runs the tool and takes the cache over.
  auto other = info::wifi_hash(b);
  EXPECT_EQ(mac_.count(call), 2u);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_EQ(info::wifi_hash(b), other);
  EXPECT_EQ(mac_.count(call), 2u);

  // Back to the first key: its entry was replaced, so the tool runs again.
  auto again = info::wifi_hash(a);
  // The cache has room for one key, so two callers taking turns with different keys run the tool
  // every time.
  EXPECT_EQ(mac_.count(call), 3u);
  EXPECT_NE(again, first);  // the network it now sees

  // 60 s after that entry was made it is no longer fresh.
  clock.set(t0 + 59 + 59);
  // The entry was made at t0 + 59, so its age here is 59 s, counted from when the tool ran and not
  // from the first call of the test.
  EXPECT_EQ(info::wifi_hash(a), again);
  EXPECT_EQ(mac_.count(call), 3u);
  clock.set(t0 + 59 + 60);
  EXPECT_EQ(info::wifi_hash(a), again);
  // The network has not changed since, so the answer is the same as before; the call count alone
  // shows that the tool ran again at an age of 60 s.
  EXPECT_EQ(mac_.count(call), 4u);

  // A clock that went back does not make an entry fresh.
  clock.set(t0);
  // The entry dates from t0 + 119, which makes its age -119 s. A plain "less than 60" test would
  // take it as fresh until the clock caught up, so a negative age must count as stale.
  info::wifi_hash(a);
  EXPECT_EQ(mac_.count(call), 5u);

  // A fresh entry no longer answers once the cache was emptied.
  info::wifi_hash(a);
  // Confirms that the entry just stored at t0 does answer, so the extra run after forget_wifi_hash
  // can come from nothing but the emptying.
  EXPECT_EQ(mac_.count(call), 5u);
  info::forget_wifi_hash();
  info::wifi_hash(a);
  EXPECT_EQ(mac_.count(call), 6u);
}

TEST_F(Info, WifiHashCachesNothingToo) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  const std::string call = "networksetup -getairportnetwork en0";
  mac_.ok("networksetup", "-getairportnetwork en0", fake::kWifiOff);
  Clock clock(mac_, 1'767'139'200);
  const std::string key = own_key();
  EXPECT_EQ(info::wifi_hash(key), std::nullopt);
  mac_.ok("networksetup", "-getairportnetwork en0", fake::kWifiOn);
  clock.set(1'767'139'200 + 30);
  // The Mac has joined a network in the meantime, but the stored "nothing" still stands. A cache
  // that took nothing for "no entry" would run the tool here.
  EXPECT_EQ(info::wifi_hash(key), std::nullopt);
  EXPECT_EQ(mac_.count(call), 1u);
  clock.set(1'767'139'200 + 60);
  EXPECT_TRUE(info::wifi_hash(key));
  EXPECT_EQ(mac_.count(call), 2u);
}

TEST_F(Info, SpecsUseTheWifiCache) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  fake::good_mac(mac_);
  Clock clock(mac_, 1'767'139'200);
  const std::string key = own_key();
  // Fills the cache. The clock then stands still, so the entry cannot expire before specs asks
  // with the same key.
  auto h = info::wifi_hash(key);
  ASSERT_TRUE(h);
  EXPECT_EQ(info::specs(key)["wifi"], *h);
  // One run for both calls: specs takes its value through the same cache as wifi_hash instead of
  // asking the tool itself.
  EXPECT_EQ(mac_.count("networksetup -getairportnetwork en0"), 1u);
}
