/*
 * Checks version ordering, the pending marker, bundle lookup, folder copying and the restore
 * against real files in temporary folders. The helpers build a bundle-like folder and flatten a
 * folder into a set of text lines, so a whole tree can be compared with one equality check before
 * and after a call. The restore tests share a rig that holds a backup, a newer bundle and the
 * marker and report paths, and that records the reopening step instead of starting anything. Some
 * tests change the process environment or the umask and put it back or clear it, and others fork
 * children to be waited for or killed.
 */
#include "update/update.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// The folder of p must exist already. A failed ASSERT here leaves only this helper: the failure is
// recorded, but the calling test goes on.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good()) << p;
}

// A file that cannot be opened reads as "", the same as an empty one, so tests that care about the
// difference also ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry under `dir` as "relative path kind detail": file contents and mode, link target
// text, or a folder mark. Links are never followed.
std::set<std::string> tree(const fs::path& dir) {
  // The set sorts its lines, so two trees compare equal whatever order the file system lists them
  // in. Folder modes are not part of a line; only file modes are compared.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = it->path().lexically_relative(dir);
    // symlink_status describes the link itself. With status, a link to a file would be listed as a
    // file and a dangling one would not be seen as a link.
    fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out.insert(rel.string() + " link " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(st)) {
      out.insert(rel.string() + " dir");
    } else {
      // The mode is printed in decimal, so 0640 shows as 416. A FIFO would also land in this
      // branch, and opening one for reading blocks until a writer comes, so tree is not called on
      // a folder that holds one.
      out.insert(rel.string() + " file " + read_file(it->path()) + " " +
                 std::to_string(static_cast<unsigned>(st.permissions())));
    }
  }
  return out;
}

// A bundle-like folder: nested folders, files of several modes, and links as frameworks have.
void make_bundle(const fs::path& b, std::string_view version) {
  // Must be given a place without an earlier bundle: creating the links below throws when their
  // names are taken, which is why callers remove the old folder first.
  fs::create_directories(b / "Contents/MacOS");
  fs::create_directories(b / "Contents/Frameworks/Kit.framework/Versions/A");
  fs::create_directories(b / "Contents/Empty");
  write_file(b / "Contents/MacOS/orvantis-agent", fmt::format("binary {}", version));
  // Set explicitly, because a newly written file gets its mode from the umask and the tests rely
  // on exactly 0777 and 0640.
  fs::permissions(b / "Contents/MacOS/orvantis-agent", fs::perms(0777), fs::perm_options::replace);
  write_file(b / "Contents/Info.plist", fmt::format("plist {}", version));
  fs::permissions(b / "Contents/Info.plist", fs::perms(0640), fs::perm_options::replace);
  write_file(b / "Contents/.hidden", "h");
  write_file(b / "Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit");
  fs::create_directory_symlink("A", b / "Contents/Frameworks/Kit.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Kit", b / "Contents/Frameworks/Kit.framework/Kit");
  // The target does not exist, so a copy that followed links would fail here; one that copies the
  // link's text passes.
  fs::create_symlink("../nowhere/at/all", b / "Contents/dangling");
}

// It lies within the range restore_mode_with probes, so kill is really called, fails at once, and
// the restore starts without a single 100 ms sleep.
constexpr uint32_t kNoSuchPid = 4194305;  // above the kernel's largest pid

}  // namespace

TEST(UpdateVersion, ParseVer) {
  const uint64_t max = UINT64_MAX;
  struct Case {
    const char* text;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"", {0}},
      {"   ", {0}},
      {"1.2", {1, 2}},
      {"1.2.3-beta", {1, 2, 3}},
      {"1.2.", {1, 2, 0}},
      {" 0.2.17\n", {0, 2, 17}},
      {"1.2.3.4", {1, 2, 3}},
      {"1..3", {1, 0, 3}},
      {"1+build.5", {1, 0, 5}},
      {"1-2+3", {1, 2, 3}},
      {"+1", {0, 1}},
      {"-", {0, 0}},
      {"v1.2", {0, 2}},
      {"0x10", {0}},
      {"1 .2", {0, 2}},
      {"007.08", {7, 8}},
      {"18446744073709551615", {max}},
      {"18446744073709551616.1", {0, 1}},
      {"99999999999999999999999.2.3", {0, 2, 3}},
      {"\xef\xbc\x91.2", {0, 2}},  // a full-width digit is no ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(update::parse_ver(c.text), c.want);
  }
}

TEST(UpdateVersion, Older) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The comparison is numeric, so 2 is older than 10 although "2" sorts after "10" as text. The
  // empty text parses to [0], which equals "0" but is a prefix of [0, 0, 1] and so older than
  // "0.0.1". A number beyond 64 bits becomes 0 and is therefore older than "1". A fourth piece or
  // a suffix such as "-beta" makes no difference.
  const Case cases[] = {
      {"0.2.9", "0.2.10", true},
      {"0.2.10", "0.2.9", false},
      {"0.2.17", "0.2.17", false},
      {"", "0.0.1", true},
      {"0.0.1", "", false},
      {"", "0", false},
      {"0.2", "0.2.0", true},
      {"0.2.0", "0.2", false},
      {"0.9.9", "1.0.0", true},
      {"1.0.0", "0.9.9", false},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3-beta", false},
      {"1.2.3", "1.2.3.9", false},
      {"0.2.16", " 0.2.17 ", true},
      {"99999999999999999999", "1", true},
      {"2", "10", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(update::older(c.a, c.b), c.want);
  }
}

TEST(UpdatePending, JsonText) {
  // The exact text pins the key order, which comes from ordered_json; the plain json type would
  // sort the keys to boots, from, to. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ((update::Pending{"0.2.16", "0.2.17", 0}.to_json()),
            R"({"from":"0.2.16","to":"0.2.17","boots":0})");
  EXPECT_EQ((update::Pending{"a\"b", "", 4294967295u}.to_json()),
            R"({"from":"a\"b","to":"","boots":4294967295})");
}

TEST(UpdatePending, ParseTable) {
  using P = update::Pending;
  struct Case {
    const char* name;
    std::string text;
    std::optional<P> want;  // nothing: unreadable
  };
  // The boots cases follow how the JSON library types a number: 1.0 and a value too large for 64
  // bits are read as floating point, so neither passes as an integer, while 4294967296 is an
  // integer but one above the 32-bit limit.
  const Case cases[] = {
      {"object_in_order", R"({"from":"0.2.16","to":"0.2.17","boots":2})", P{"0.2.16", "0.2.17", 2}},
      {"object_any_order", R"({"boots":3,"to":"b","from":"a"})", P{"a", "b", 3}},
      {"extra_keys_skipped", R"({"x":{"y":[1,2]},"from":"a","to":"b","boots":0,"z":null})",
       P{"a", "b", 0}},
      {"white_space", " \n{ \"from\" : \"a\", \"to\":\"b\", \"boots\":1 }\n", P{"a", "b", 1}},
      {"array_form", R"(["a","b",1])", P{"a", "b", 1}},
      {"boots_u32_max", R"({"from":"a","to":"b","boots":4294967295})", P{"a", "b", 4294967295u}},
      {"boots_minus_zero", R"({"from":"a","to":"b","boots":-0})", P{"a", "b", 0}},
      {"array_of_two", R"(["a","b"])", std::nullopt},
      {"array_of_four", R"(["a","b",1,2])", std::nullopt},
      {"array_wrong_order", R"([1,"a","b"])", std::nullopt},
      {"missing_from", R"({"to":"b","boots":0})", std::nullopt},
      {"missing_to", R"({"from":"a","boots":0})", std::nullopt},
      {"missing_boots", R"({"from":"a","to":"b"})", std::nullopt},
      {"from_number", R"({"from":1,"to":"b","boots":0})", std::nullopt},
      {"to_null", R"({"from":"a","to":null,"boots":0})", std::nullopt},
      {"boots_text", R"({"from":"a","to":"b","boots":"3"})", std::nullopt},
      {"boots_negative", R"({"from":"a","to":"b","boots":-1})", std::nullopt},
      {"boots_fraction", R"({"from":"a","to":"b","boots":1.5})", std::nullopt},
      {"boots_float_whole", R"({"from":"a","to":"b","boots":1.0})", std::nullopt},
      {"boots_above_u32", R"({"from":"a","to":"b","boots":4294967296})", std::nullopt},
      {"boots_above_u64", R"({"from":"a","to":"b","boots":99999999999999999999999})", std::nullopt},
      {"garbage", "not json", std::nullopt},
      {"empty", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"text", R"("a")", std::nullopt},
      {"truncated", R"({"from":"a","to":"b","boots":0)", std::nullopt},
      {"trailing_text", R"({"from":"a","to":"b","boots":0} x)", std::nullopt},
      {"invalid_utf8", "{\"from\":\"\xff\",\"to\":\"b\",\"boots\":0}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = P::parse(c.text);
    // This has to be an ASSERT: the lines below dereference got, which holds no value when parsing
    // failed. The message shows whichever side got has, the marker or the error.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->to_json() : got.error());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(UpdatePending, WriteAndReadBack) {
  TempDir dir;
  fs::path file = dir.path / "pending.json";
  update::Pending p{"0.2.16", "0.2.17", 0};
  ASSERT_TRUE(update::write_pending(file, p));
  EXPECT_EQ(read_file(file), R"({"from":"0.2.16","to":"0.2.17","boots":0})");
  p.boots = 3;
  ASSERT_TRUE(update::write_pending(file, p));  // over the old one
  auto back = update::read_pending(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  // No temporary file is left beside the marker.
  std::vector<std::string> names;
  // The listing would also show a hidden temporary file, since directory_iterator leaves out only
  // "." and "..".
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pending.json"});
}

TEST(UpdatePending, Failures) {
  TempDir dir;
  auto w = update::write_pending(dir.path / "missing" / "pending.json", {"a", "b", 0});
  ASSERT_FALSE(w);
  // Opening the temporary file creates the file but not its folder, so the system reports a
  // missing path. The text is compared whole because write_pending returns it without a path in
  // front.
  EXPECT_EQ(w.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path / "missing"));

  EXPECT_FALSE(update::read_pending(dir.path / "pending.json"));  // missing
  EXPECT_FALSE(update::read_pending(dir.path));                   // a folder
  // Cut off before the closing brace, as a half-written marker would be: the file can be read, but
  // its text does not parse.
  write_file(dir.path / "pending.json", "{\"from\":\"a\"");
  EXPECT_FALSE(update::read_pending(dir.path / "pending.json"));
}

TEST(UpdatePaths, InDataFolder) {
  const char* old = std::getenv("KOR_DATA_DIR");
  // Copied into a string before setenv, because the pointer from getenv may no longer be valid
  // once the variable is changed.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("KOR_DATA_DIR", "/some/data", 1);
  EXPECT_EQ(update::root(), fs::path("/some/data/rollback"));
  EXPECT_EQ(update::marker(), fs::path("/some/data/rollback/pending.json"));
  EXPECT_EQ(update::ver_file(), fs::path("/some/data/highest-version"));
  // Later tests in this process read the same environment. The checks above are EXPECTs, so this
  // line is reached even when one of them fails.
  saved ? setenv("KOR_DATA_DIR", saved->c_str(), 1) : unsetenv("KOR_DATA_DIR");
}

TEST(UpdateProven, DropsTheMarkerAndRaisesTheHighestVersion) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  setenv("KOR_DATA_DIR", data.c_str(), 1);
  struct Case {
    std::optional<std::string> recorded;  // none: no file
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "0.2.17"}, {"", "0.2.17"},           {" \n", "0.2.17"},
      {"0.2.9", "0.2.17"},      {"0.2.17", "0.2.17"},     {"0.2.17\n", "0.2.17\n"},
      {"0.3.0", "0.3.0"},       {"0.2.17.1", "0.2.17.1"}, {"garbage", "0.2.17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded.value_or("(none)"));
    fs::remove_all(data);
    // Making the rollback folder also makes the data folder above it, which the marker and the
    // version file need.
    fs::create_directories(update::root());
    write_file(update::marker(), R"({"from":"0.2.16","to":"0.2.17","boots":1})");
    if (c.recorded) write_file(update::ver_file(), *c.recorded);
    update::mark_proven("0.2.17");
    EXPECT_FALSE(fs::exists(update::marker()));
    EXPECT_EQ(read_file(update::ver_file()), c.want);
    // The two entries are the rollback folder and highest-version.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2)
        << "no temporary file is left";
  }
  // A marker of an update started since, to another version, stays; an unreadable one goes.
  write_file(update::marker(), R"({"from":"0.2.17","to":"0.2.18","boots":0})");
  // The marker's target 0.2.18 is not the running 0.2.17, so it has to survive; removing it would
  // lose track of an update that has yet to start.
  update::mark_proven("0.2.17");
  EXPECT_TRUE(fs::exists(update::marker()));
  write_file(update::marker(), "junk");
  update::mark_proven("0.2.17");
  EXPECT_FALSE(fs::exists(update::marker()));
  // Without a data folder it is made; a folder in the file's place is left alone.
  fs::remove_all(data);
  update::mark_proven("0.2.17");
  EXPECT_EQ(read_file(update::ver_file()), "0.2.17");
  fs::remove(update::ver_file());
  // A folder reads as empty text, so mark_proven does try to write the file. Renaming a file over
  // a folder fails, and that error is ignored.
  fs::create_directories(update::ver_file() / "x");
  update::mark_proven("0.2.17");
  EXPECT_TRUE(fs::is_directory(update::ver_file() / "x"));
  unsetenv("KOR_DATA_DIR");
}

TEST(UpdateInstallRoot, Table) {
  TempDir dir;
  fs::path bundle = dir.path / "ORVANTIS Team.app";
  fs::path exe = bundle / "Contents/MacOS/orvantis-agent";
  fs::create_directories(exe.parent_path());
  write_file(exe, "x");
  fs::create_directories(dir.path / "elsewhere");
  fs::create_symlink(exe, dir.path / "elsewhere/agent-link");
  // The result is built from the canonical path, so going through this alias must give the real
  // bundle folder and not alias.app.
  fs::create_directory_symlink(bundle, dir.path / "alias.app");
  write_file(dir.path / "top", "x");
  // Each path fails a different condition: the folder around the executable is not MacOS, the
  // outer folder has no .app extension, or the middle folder is not Contents.
  for (const char* p : {"usr/local/bin/orvantis-agent", "Plain/Contents/MacOS/orvantis-agent",
                        "X.app/Resources/MacOS/orvantis-agent"}) {
    fs::create_directories((dir.path / p).parent_path());
    write_file(dir.path / p, "x");
  }

  // The rows named after a number of ancestors count on this depth: for /tmp/<name>/top the third
  // parent is already the root folder.
  ASSERT_EQ(dir.path.parent_path(), fs::path("/tmp")) << "the table assumes /tmp/<name>";
  struct Case {
    const char* name;
    fs::path exe;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"bundle_executable", exe, bundle},
      {"through_a_file_link", dir.path / "elsewhere/agent-link", bundle},
      {"through_a_folder_link", dir.path / "alias.app/Contents/MacOS/orvantis-agent", bundle},
      {"dot_dot_through_missing_folder", bundle / "Contents/Empty/../MacOS/orvantis-agent",
       std::nullopt},
      {"missing_executable", bundle / "Contents/MacOS/gone", std::nullopt},
      {"empty_path", fs::path(), std::nullopt},
      {"exactly_three_ancestors", dir.path / "top", std::nullopt},
      {"not_in_a_bundle", dir.path / "usr/local/bin/orvantis-agent", std::nullopt},
      {"bundle_without_app", dir.path / "Plain/Contents/MacOS/orvantis-agent", std::nullopt},
      {"other_inner_names", dir.path / "X.app/Resources/MacOS/orvantis-agent", std::nullopt},
      {"two_ancestors", dir.path, std::nullopt},
      {"one_ancestor", "/tmp", std::nullopt},
      {"root", "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update::install_root_of(c.exe), c.want);
  }
  // Once the folder exists, ".." steps out of it as usual.
  fs::create_directories(bundle / "Contents/Empty");
  // The same path gave nothing in the table, because canonicalising goes through Contents/Empty
  // before stepping back and that folder did not exist yet.
  EXPECT_EQ(update::install_root_of(bundle / "Contents/Empty/../MacOS/orvantis-agent"), bundle);
}

TEST(UpdateInstallRoot, RunningExecutable) {
  // This test program does not sit in a bundle.
  EXPECT_EQ(update::install_root(), std::nullopt);
  EXPECT_EQ(update::install_root(), update::install_root_of(fs::canonical("/proc/self/exe")));
}

TEST(UpdateCopyDir, NestedFilesAndLinks) {
  TempDir dir;
  // Fixed so that the mode check means something: under this mask a file created with 0777 would
  // end up 0755, so the copy passes only if the mode is set past the mask.
  mode_t old = umask(022);
  make_bundle(dir.path / "src", "1");
  auto first = update::copy_dir(dir.path / "src", dir.path / "out/deeper/copy");
  // Restored before the first ASSERT, which could otherwise leave the test with the changed mask
  // still set for the whole process.
  umask(old);
  ASSERT_TRUE(first) << first.error();
  fs::path copy = dir.path / "out/deeper/copy";
  EXPECT_EQ(tree(copy), tree(dir.path / "src"));
  EXPECT_TRUE(tree(copy).contains("Contents/MacOS/orvantis-agent file binary 1 511"));  // 0777
  EXPECT_TRUE(tree(copy).contains("Contents/Info.plist file plist 1 416"));             // 0640
  EXPECT_TRUE(fs::is_symlink(copy / "Contents/Frameworks/Kit.framework/Versions/Current"));
  EXPECT_TRUE(tree(copy).contains("Contents/dangling link ../nowhere/at/all"));
  EXPECT_TRUE(fs::is_directory(copy / "Contents/Empty"));

  // Copying a newer tree over the copy replaces files and links.
  fs::remove_all(dir.path / "src");
  make_bundle(dir.path / "src", "2");
  fs::remove(dir.path / "src/Contents/dangling");
  // The link keeps its name but gets another target. Creating a link over an existing name fails,
  // so the second copy succeeds only because copy_dir removes the old entry first.
  fs::create_symlink("elsewhere", dir.path / "src/Contents/dangling");
  auto second = update::copy_dir(dir.path / "src", copy);
  ASSERT_TRUE(second) << second.error();
  // The trees can be equal because both versions use the same names: copy_dir overwrites, but
  // leaves alone what only the target holds.
  EXPECT_EQ(tree(copy), tree(dir.path / "src"));
}

TEST(UpdateCopyDir, Errors) {
  TempDir dir;
  auto missing = update::copy_dir(dir.path / "nope", dir.path / "out");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);

  write_file(dir.path / "file", "x");
  fs::create_directories(dir.path / "src");
  // The target's parent is a regular file, so its folders cannot be made and the copy ends before
  // reading the source.
  EXPECT_FALSE(update::copy_dir(dir.path / "src", dir.path / "file/out"));

  // A special file is no regular file: the copy stops with its error.
  fs::create_directories(dir.path / "src/sub");
  ASSERT_EQ(mkfifo((dir.path / "src/sub/pipe").c_str(), 0600), 0);
  auto special = update::copy_dir(dir.path / "src", dir.path / "out");
  ASSERT_FALSE(special);
  // The error starts with the path of the entry that failed, even when it comes up from a nested
  // call.
  EXPECT_NE(special.error().find("pipe"), std::string::npos) << special.error();
  EXPECT_TRUE(fs::is_directory(dir.path / "out/sub"));  // what was copied stays
}

TEST(UpdateRestore, FailedPath) {
  struct Case {
    fs::path bundle, want;
  };
  // Only the last extension is replaced, so "a.b.app" keeps "a.b". The leading dot of ".hidden"
  // does not start an extension, so there the new one is appended.
  const Case cases[] = {
      {"/x/ORVANTIS Team.app", "/x/ORVANTIS Team.failed-update"},
      {"/x/App", "/x/App.failed-update"},
      {"/x/a.b.app", "/x/a.b.failed-update"},
      {"/x/.hidden", "/x/.hidden.failed-update"},
  };
  for (const Case& c : cases) EXPECT_EQ(update::failed_path(c.bundle), c.want);
}

namespace {

struct RestoreRig {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration. All of them are ready before the constructor body runs.
  TempDir dir;
  fs::path backup = dir.path / "rollback/0.2.16";
  fs::path bundle = dir.path / "Applications/ORVANTIS Team.app";
  fs::path failed = dir.path / "Applications/ORVANTIS Team.failed-update";
  std::vector<fs::path> reopened;
  RestoreRig() {
    make_bundle(backup, "0.2.16");
    make_bundle(bundle, "0.2.17");
    // The backup has no such file, so a restore that merely copied over the bundle would leave it
    // behind and the tree comparison would fail.
    write_file(bundle / "Contents/new-in-17", "x");
  }
  // The restore puts its lock file in the marker's folder, which exists here because the backup is
  // made inside it.
  fs::path marker = dir.path / "rollback/pending.json";
  fs::path report = dir.path / "rollback/rolled-back.txt";
  int run(const fs::path& b, const fs::path& bk, uint32_t pid = kNoSuchPid) {
    return update::restore_mode_with(
        bk, b, pid, [this](const fs::path& p) { reopened.push_back(p); }, {marker, report});
  }
  // Not part of the constructor, so a test can also run the restore without a marker; it then
  // succeeds but writes no report.
  void mark() { write_file(marker, R"({"from":"0.2.16","to":"0.2.17","boots":3})"); }
  // What the bundle's folder holds besides the bundle: nothing, once a restore has ended.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bundle.parent_path()))
      if (e.path() != bundle) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST(UpdateRestore, PutsTheBackupBackThenReportsAndDropsTheMarker) {
  RestoreRig rig;
  rig.mark();
  // Both leftovers must go: this folder by its failed-update name, and the half copy below before
  // the new copy is made, as old files in it would otherwise be swapped into the bundle.
  fs::create_directories(rig.failed / "old-junk");
  // A half copy of a restore that was stopped earlier.
  fs::create_directories(rig.dir.path / "Applications/.ORVANTIS Team.app.restore/Contents");
  auto want = tree(rig.backup);
  EXPECT_EQ(rig.run(rig.bundle, rig.backup), 0);
  EXPECT_EQ(tree(rig.bundle), want);
  EXPECT_EQ(rig.beside(), std::vector<std::string>{});
  EXPECT_EQ(tree(rig.backup), want);  // the rollback copy stays
  EXPECT_EQ(rig.reopened, std::vector<fs::path>{rig.bundle});
  // The first and last version come from the name of the backup folder, the middle one from the
  // marker.
  EXPECT_EQ(read_file(rig.report), "0.2.16 -> 0.2.17 failed to stay up; restored 0.2.16\n");
  EXPECT_FALSE(fs::exists(rig.marker));
}

TEST(UpdateRestore, TrailingSlashNamesTheBundle) {
  RestoreRig rig;
  // With the slash kept, the path's last name would be empty and its parent the bundle itself, so
  // the staging folder would land inside the bundle.
  EXPECT_EQ(rig.run(rig.bundle.string() + "/", rig.backup), 0);
  EXPECT_EQ(tree(rig.bundle), tree(rig.backup));
  EXPECT_FALSE(fs::exists(rig.bundle / ".failed-update"));
  EXPECT_EQ(rig.reopened, std::vector<fs::path>{rig.bundle});
}

TEST(UpdateRestore, RefusedWithoutTouching) {
  struct Case {
    const char* name;
    std::string bundle;
    bool backup_missing;
    int want;
  };
  // Only lends its paths to the table. Each case runs on a rig of its own, so the loop swaps this
  // rig's folder for the fresh one; the relative, empty and root paths are used as they are.
  RestoreRig probe;
  const Case cases[] = {
      {"backup_missing", probe.bundle.string(), true, 2},
      {"bundle_relative", "Applications/ORVANTIS Team.app", false, 2},
      {"bundle_empty", "", false, 2},
      {"bundle_root", "/", false, 2},
      {"bundle_missing", (probe.dir.path / "Applications/Gone.app").string(), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRig rig;
    auto before = tree(rig.dir.path);
    fs::path backup = c.backup_missing ? rig.dir.path / "rollback/9.9.9" : rig.backup;
    std::string bundle = c.bundle;
    if (bundle.starts_with(probe.dir.path.string()))
      bundle = (rig.dir.path / fs::path(bundle).lexically_relative(probe.dir.path)).string();
    EXPECT_EQ(rig.run(bundle, backup), c.want);
    // Covers the whole temporary folder, so it also shows that these refusals come before the lock
    // file is created.
    EXPECT_EQ(tree(rig.dir.path), before);
    EXPECT_TRUE(rig.reopened.empty());
  }
}

TEST(UpdateRestore, AFailedCopyLeavesTheBundleAndDropsTheMarker) {
  RestoreRig rig;
  rig.mark();
  // copy_dir cannot copy a FIFO, so the restore stops with a partly filled staging folder that it
  // has to clear away.
  ASSERT_EQ(mkfifo((rig.backup / "Contents/pipe").c_str(), 0600), 0);
  auto before = tree(rig.bundle);
  EXPECT_EQ(rig.run(rig.bundle, rig.backup), 1);
  EXPECT_EQ(tree(rig.bundle), before);
  EXPECT_EQ(rig.beside(), std::vector<std::string>{});
  EXPECT_TRUE(rig.reopened.empty());
  EXPECT_FALSE(fs::exists(rig.report));
  EXPECT_FALSE(fs::exists(rig.marker)) << "the failed version keeps running, not rolled back again";
}

TEST(UpdateRestore, ASecondRestorerLeavesEverythingToTheFirst) {
  RestoreRig rig;
  rig.mark();
  int held = ::open((rig.marker.parent_path() / ".restore.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // flock belongs to the opened file, not to the process, so the restore's own open of the same
  // file conflicts with this one even within one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto before = tree(rig.bundle);
  EXPECT_EQ(rig.run(rig.bundle, rig.backup), 1);
  EXPECT_EQ(tree(rig.bundle), before);
  EXPECT_TRUE(fs::exists(rig.marker)) << "the first restorer still needs it";
  EXPECT_EQ(rig.beside(), std::vector<std::string>{});
  ::close(held);
  // Closing the descriptor released the lock. The lock file itself is still there, which does not
  // matter, as only a held lock stops a restore.
  EXPECT_EQ(rig.run(rig.bundle, rig.backup), 0);
  EXPECT_EQ(tree(rig.bundle), tree(rig.backup));
}

TEST(UpdateRestore, StoppedAtAnyPointTheBundleIsWhole) {
  // The restorer is stopped with SIGKILL at growing delays while it copies; whatever it had done,
  // the bundle is one version, whole, and the next restore finishes the job.
  RestoreRig rig;
  fs::create_directories(rig.backup / "Contents/Resources");
  // Four million bytes in 200 files make the copy last long enough for some of the kills to fall
  // in the middle of it.
  for (int i = 0; i < 200; ++i)
    write_file(rig.backup / fmt::format("Contents/Resources/r{}", i), std::string(20000, 'r'));
  const auto v16 = tree(rig.backup), v17 = tree(rig.bundle);
  for (int delay_us : {0, 200, 1000, 3000, 8000}) {
    // Needed in every round, because the completed restore at the end of the previous one removed
    // the marker.
    rig.mark();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips destructors and the test framework's shutdown, so the child does not clean up
    // the rig the parent still uses.
    if (child == 0) _exit(rig.run(rig.bundle, rig.backup));
    usleep(delay_us);
    ::kill(child, SIGKILL);
    // Waits until the child is really gone, which also frees its lock; otherwise the next restore
    // could find it held and return 1.
    waitpid(child, nullptr, 0);
    const auto now = tree(rig.bundle);
    EXPECT_TRUE(now == v16 || now == v17) << delay_us;
    if (now == v17) {
      // On the way to a good restore the marker is dropped only after the swap. While the bundle
      // is still 0.2.17 the marker must therefore be there, or nothing would lead to another
      // attempt.
      EXPECT_TRUE(fs::exists(rig.marker)) << delay_us;
    }
    // Works from either state: leftover staging is cleared first, and a bundle that was already
    // restored is simply replaced by another copy of the backup.
    EXPECT_EQ(rig.run(rig.bundle, rig.backup), 0);
    EXPECT_EQ(tree(rig.bundle), v16);
    EXPECT_EQ(rig.beside(), std::vector<std::string>{});
    // Back to 0.2.17 for the next round.
    fs::remove_all(rig.bundle);
    make_bundle(rig.bundle, "0.2.17");
    write_file(rig.bundle / "Contents/new-in-17", "x");
  }
}

TEST(UpdateRestore, WaitsForTheOldProcess) {
  RestoreRig rig;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(400 * 1000);
    _exit(0);
  }
  // An ended child that nobody has waited for still answers kill with signal 0. Without this
  // thread the restore would see it as running and wait out the full 100 probes of 100 ms.
  std::thread reaper([child] { waitpid(child, nullptr, 0); });
  auto start = std::chrono::steady_clock::now();
  int rc = rig.run(rig.bundle, rig.backup, static_cast<uint32_t>(child));
  auto waited = std::chrono::steady_clock::now() - start;
  reaper.join();
  EXPECT_EQ(rc, 0);
  // Set below the child's 400 ms because part of that sleep may pass before the clock starts. The
  // upper limit of 9 s stays under the 10 s cap, so a restore that merely gave up waiting would
  // fail.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(9));
}
