/*
 * Checks the archive reader and the unpacker against archives from three makers: libzip, the zip
 * program, and a writer here that emits headers field by field. Reader tests list the entries and
 * drain their streams. Unpack tests compare a snapshot of the target with the expected tree, and
 * one of everything beside it with the state taken before the first case. The fixture sets the
 * umask to 022, on which the expected modes rest. The cases of a table share one archive path, so
 * each round removes the leftovers, builds the archive and then, for unpacking, plants what should
 * stand in the target.
 */
#include "platform/zip/zip.h"

#include <iconv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using testsupport::write_zip;
using testsupport::ZipEntry;
using testsupport::ZipMethod;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete for whoever opens it next.
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // An empty file makes this insertion set the failbit of ss, but str() still gives "", the right
  // content.
  ss << in.rdbuf();
  return ss.str();
}

// Everything beneath root, links not followed: path -> kind, permission bits and content.
using Snapshot = std::map<std::string, std::string>;
// Returns an empty map when root is missing and the single key "." when root is itself a link. A
// folder that exists but is empty gives an empty map too, so callers that must tell it from a
// missing one check the status themselves.
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  const auto top = fs::symlink_status(root);
  if (!fs::exists(top)) return out;
  if (fs::is_symlink(top)) return {{".", "link " + fs::read_symlink(root).string()}};
  // By default the iterator does not descend into links to folders, so a link leading outside
  // shows up as one "link" entry and not as the tree behind it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    // Works on the text of the paths alone; fs::relative would resolve links first and could give
    // another key.
    const std::string rel = it->path().lexically_relative(root).string();
    // The mask keeps the set-uid, set-gid and sticky bits, so a file wrongly left at 04755 reads
    // "file 4755" and differs from "file 755".
    const auto perms = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = fmt::format("dir {:o}", perms);
    } else {
      out[rel] = fmt::format("file {:o} {}", perms, read_file(it->path()));
    }
  }
  return out;
}

// What lies outside the folder `inside` (a path relative to root).
Snapshot outside(const fs::path& root, const std::string& inside) {
  Snapshot all = snapshot(root);
  std::erase_if(all, [&](const auto& kv) {
    // The added "/" matters: with inside "out", the sibling "outside/secret.txt" has to stay in
    // the result, and a bare prefix test would drop it.
    return kv.first == inside || kv.first.starts_with(inside + "/");
  });
  return all;
}

// Runs zip in a child process with its arguments passed directly, so no shell splits names that
// hold spaces. A failed assertion here returns from this helper only; the calling test goes on
// with its failure recorded.
void run_zip(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "zip";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  // The pointers are taken once copy has its final size, and copy stays alive until execvp;
  // growing it afterwards could leave argv dangling.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only the child changes folder, so relative paths in the test process keep their meaning.
    // _exit skips the exit handlers and stdio buffers inherited from the parent, and both codes
    // are nonzero, so the check below reports them.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execvp("zip", argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zip failed";
}

std::string deflate_raw(const std::string& in) {
  z_stream z{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and checksum,
  // which is the form a ZIP entry holds.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH reaches
  // Z_STREAM_END; the string is cut to the real length afterwards.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t crc_of(const std::string& s) {
  // The running value starts at 0, so empty content yields 0, the CRC that folder entries carry.
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// An entry for the raw writer: every field goes into the archive as given, checked or not.
struct Raw {
  std::string name;
  std::string data;  // the bytes as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc = 0;
  // May disagree with data: raw_zip takes the compressed size from data but writes this field as
  // it stands, which is how tests declare false sizes.
  uint32_t size = 0;  // declared uncompressed size
  uint32_t external = 0;
  // Becomes the upper byte of the first version field in the central record, with 20 in the lower
  // one: 3 gives 0x0314.
  uint8_t os = 3;

  Raw& mode(uint32_t m) {
    // The Unix mode sits in the upper half of the external attributes: 0100755 is 0x81ED and
    // becomes 0x81ED0000. An entry on which this is not called keeps 0, which the reader takes as
    // no mode.
    external = m << 16;
    return *this;
  }
};

// Gives a consistent entry whose size and CRC match its data. Tests spoil one field of the result
// afterwards, so a refusal can be put down to that field.
Raw stored(std::string name, std::string content) {
  Raw r{std::move(name), content};
  r.crc = crc_of(content);
  r.size = static_cast<uint32_t>(content.size());
  return r;
}

Raw deflated(std::string name, const std::string& content) {
  // data holds the deflated bytes, while crc and size below describe the content before
  // compression, as ZIP requires.
  Raw r{std::move(name), deflate_raw(content), zip::kDeflate};
  r.crc = crc_of(content);
  r.size = static_cast<uint32_t>(content.size());
  return r;
}

// A ZIP archive written field by field, for what libzip and zip refuse to make.
std::string raw_zip(const std::vector<Raw>& entries) {
  // out collects the local headers with their data while cd collects the matching central records;
  // both are filled in one pass and joined at the end.
  std::string out, cd;
  // Writes the low byte first whatever the host's byte order, and drops the bits above 16. With
  // u32 on top of it, 0x04034b50 comes out as the bytes 50 4b 03 04.
  const auto u16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const Raw& e : entries) {
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte.
    const auto offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, e.flags);
    u16(out, e.method);
    u16(out, 0);     // time
    u16(out, 0x21);  // 1980-01-01
    u32(out, e.crc);
    u32(out, static_cast<uint32_t>(e.data.size()));
    u32(out, e.size);
    u16(out, static_cast<uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;

    // The central record repeats the flags, method, CRC, sizes and name of the local header, so a
    // spoiled field is spoiled alike in both and the two never contradict each other.
    u32(cd, 0x02014b50);
    u16(cd, (uint32_t{e.os} << 8) | 20);
    u16(cd, 20);
    u16(cd, e.flags);
    u16(cd, e.method);
    u16(cd, 0);
    u16(cd, 0x21);
    u32(cd, e.crc);
    u32(cd, static_cast<uint32_t>(e.data.size()));
    u32(cd, e.size);
    u16(cd, static_cast<uint32_t>(e.name.size()));
    u16(cd, 0);  // extra
    u16(cd, 0);  // comment
    u16(cd, 0);  // disk
    u16(cd, 0);  // internal attributes
    u32(cd, e.external);
    u32(cd, offset);
    cd += e.name;
  }
  // Must be read before cd is appended, since it is where the central directory starts.
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += cd;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // The count is written twice, for this disk and for the whole archive; with a single disk the
  // two are equal.
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(cd.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// The whole data of entry i, read in small chunks; the error text when a read fails.
Result<std::string> read_entry(const zip::Reader& r, size_t i) {
  auto s = r.stream(i);
  if (!s) return fail(s.error());
  std::string out;
  // Smaller than the larger test entries, so they take many reads: 200 KiB needs at least 51
  // chunks of 4093 bytes.
  char buf[4093];
  for (;;) {
    auto n = s->read(buf);
    if (!n) return fail(n.error());
    // Reaching the end also means that the size and CRC matched, so the text returned is verified,
    // not merely complete.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A compressible text of about n bytes.
std::string lines(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += fmt::format("line {} of the module's data\n", i);
  return s;
}

class Zip : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is put back in TearDown. Under 022 a
  // file created with 0666 ends as 0644 and a folder created with 0777 as 0755.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  testsupport::TempDir tmp_;
  const fs::path& root() const { return tmp_.path; }
  fs::path archive() const { return root() / "in.zip"; }
  fs::path target() const { return root() / "out"; }
  // The test tree without the target and the archive.
  Snapshot beside_target() const {
    Snapshot s = outside(root(), "out");
    // The archive differs from case to case, so it must not take part in the comparison with the
    // first snapshot.
    s.erase("in.zip");
    return s;
  }
  // A folder beside the target that no archive may touch.
  void plant_outside() const {
    // Call this before taking the snapshot to compare with; otherwise the planted files themselves
    // would count as a change.
    write_file(root() / "outside" / "secret.txt", "keep me");
    fs::create_directories(root() / "outside" / "keep");
  }

 private:
  mode_t old_umask_ = 0;
};

// The tree every maker below is given, in archive order.
struct Expected {
  std::string raw;
  uint64_t size;
  uint16_t method;
  uint32_t mode;
  bool folder;
};

TEST_F(Zip, ListsAndStreamsArchivesOfEveryMaker) {
  const std::string run = "#!/bin/sh\n" + lines(3000);
  const std::string big = lines(200 * 1024);
  const std::string notes = "plain notes\n";
  const std::string uni = "named in UTF-8\n";
  const std::map<std::string, std::string> content = {
      {"bin/run", run}, {"data/big.bin", big}, {"notes.txt", notes}, {"ünï.txt", uni}};
  // One table has to fit the output of each maker. The folder data/ has no entry, as it is not
  // among the names handed to zip, and the .txt files are stored because zip is run with -n .txt.
  const std::vector<Expected> expected = {
      {"bin/", 0, zip::kStore, 040755, true},
      {"bin/run", run.size(), zip::kDeflate, 0100755, false},
      {"data/big.bin", big.size(), zip::kDeflate, 0100644, false},
      {"notes.txt", notes.size(), zip::kStore, 0100644, false},
      {"ünï.txt", uni.size(), zip::kStore, 0100644, false},
  };

  const fs::path src = root() / "src";
  for (const auto& [name, text] : content) write_file(src / name, text);
  // zip records the modes it finds on disk, so they are set here to the values the table expects;
  // write_file alone would leave bin/run without its execute bits.
  fs::permissions(src / "bin", fs::perms(0755));
  fs::permissions(src / "bin/run", fs::perms(0755));
  for (auto n : {"data/big.bin", "notes.txt", "ünï.txt"}) fs::permissions(src / n, fs::perms(0644));
  const std::vector<std::string> names = {"bin/", "bin/run", "data/big.bin", "notes.txt",
                                          "ünï.txt"};

  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> makers = {
      {"libzip",
       [&](const fs::path& out) {
         std::vector<ZipEntry> es;
         for (const auto& e : expected) {
           es.push_back(
               {.name = e.raw,
                .data = e.folder ? "" : content.at(e.raw),
                .mode = e.mode,
                .method = e.method == zip::kDeflate ? ZipMethod::deflate : ZipMethod::store});
         }
         write_zip(out, es);
       }},
      {"zip",
       [&](const fs::path& out) {
         std::vector<std::string> args = {"-q", "-X", "-n", ".txt", out.string()};
         args.insert(args.end(), names.begin(), names.end());
         run_zip(src, args);
       }},
      {"zip -fz",
       [&](const fs::path& out) {
         // -fz makes zip write ZIP64 records even for entries this small, so the 64-bit fields are
         // read without a huge archive.
         std::vector<std::string> args = {"-q", "-X", "-fz", "-n", ".txt", out.string()};
         args.insert(args.end(), names.begin(), names.end());
         run_zip(src, args);
       }},
  };
  for (const auto& [maker, make] : makers) {
    SCOPED_TRACE(maker);
    const fs::path file = root() / (maker + ".zip");
    make(file);
    auto r = zip::Reader::open(file);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const zip::Entry& e = r->entries()[i];
      SCOPED_TRACE(expected[i].raw);
      EXPECT_EQ(e.raw, expected[i].raw);
      EXPECT_EQ(e.name, expected[i].raw);
      EXPECT_EQ(e.size, expected[i].size);
      EXPECT_EQ(e.method, expected[i].method);
      // mode is optional, and an empty one equals no number, so an entry listed without a mode
      // fails here.
      EXPECT_EQ(e.mode, expected[i].mode);
      EXPECT_EQ(e.folder, expected[i].folder);
      EXPECT_FALSE(e.symlink);
      EXPECT_FALSE(e.encrypted);
      if (e.method == zip::kDeflate) {
        EXPECT_LT(e.compressed, e.size);
      }
      if (!e.folder) {
        EXPECT_EQ(read_entry(*r, i), content.at(e.raw));
      }
    }
    // The index equals the number of entries, the first one out of range.
    EXPECT_FALSE(r->stream(expected.size()));
  }
}

TEST(ZipNames, DecodesUtf8AsItIsAndAnythingElseAsCodePage437) {
  // A lone 0x82 is no valid UTF-8, so that whole name is read as code page 437, where it is "é".
  // The literal with \x81 is split because the hex escape would otherwise swallow the "be" that
  // follows. In the last case 0xC3 needs a continuation byte and 0x28 is none, so they become "├"
  // and "(".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/name.txt", "plain/name.txt"},
      {"caf\xC3\xA9/\xE2\x82\xAC.txt", "café/€.txt"},
      {"\x82t\x82.txt", "été.txt"},
      {"dir/\x81"
       "ber\\x",
       "dir/über\\x"},
      {"../\x9C", "../£"},
      {"\xC3\x28", "├("},  // a broken UTF-8 sequence is read byte by byte
  };
  for (const auto& [raw, name] : cases) EXPECT_EQ(zip::decode_name(raw), name) << raw;

  // Every byte of the upper half against the system's own code page 437 table.
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0x80; b <= 0xFF; ++b) {
    // A single byte from 0x80 up at the end of a string is either a stray continuation or an
    // unfinished sequence, never valid UTF-8, so each value takes the code page path.
    std::string in = {'a', static_cast<char>(b)};
    char out[16];
    char* ip = in.data();
    char* op = out;
    size_t il = in.size(), ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << b;
    // iconv moves op past the last byte it wrote, so the range from out to op is the converted
    // text.
    EXPECT_EQ(zip::decode_name(in), std::string(out, op)) << b;
  }
  iconv_close(cd);
}

TEST(ZipNames, SafePathKeepsEveryNameBeneathTheFolder) {
  // No value means the name must be refused. "a/../../x" goes one level down, back to the top and
  // then above it, so it fails although it starts inside. "xy:z" and "1:/x" pass because a drive
  // prefix is exactly one letter before the colon, and "..a" is an ordinary part that merely
  // contains dots.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a/../b", "b"},
      {"./a//b/./c/", "a/b/c"},
      {"a\\b\\c", "a/b/c"},
      {"a/b/../../c", "c"},
      {"a/..", ""},
      {"..a/b..", "..a/b.."},
      {"xy:z", "xy:z"},
      {"1:/x", "1:/x"},
      {"../x", std::nullopt},
      {"..", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/b/../../../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"Z:\\x", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    auto got = zip::safe_path(name);
    if (want) {
      EXPECT_EQ(got, *want) << name;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), "unsafe path in zip") << name;
    }
  }
}

// What the reader refuses, and the text it gives: at open, or when the entry is read.
TEST_F(Zip, RefusesWhatItCannotReadWithTheReadersText) {
  const std::string text = lines(4000);
  Raw bad_crc = stored("x", text);
  bad_crc.crc ^= 1;
  Raw bomb = deflated("x", std::string(4 << 20, '\0'));
  // Four MiB of zeros hide behind a declared size of 100, so a reader that trusted the deflate
  // stream would hand out far too much.
  bomb.size = 100;
  Raw cut_deflate = deflated("x", text);
  // raw_zip writes the length of the shortened data as the compressed size, so the archive's
  // layout stays valid and it is the deflate stream that ends too early.
  cut_deflate.data.resize(cut_deflate.data.size() / 2);
  Raw short_data = stored("x", text);
  short_data.size += 10;
  Raw encrypted = stored("x", text);
  encrypted.flags = 1;
  Raw zstd = stored("x", text);
  // Only the method number changes and the data stays plain text: the refusal rests on the number
  // and comes before any data is decoded.
  zstd.method = 93;
  Raw xz = stored("x", text);
  xz.method = 95;
  Raw lzma = stored("x", text);
  lzma.method = 14;
  // The end record is 22 bytes long, so the "truncated" case, which drops 10 bytes, leaves 12 of
  // it. The case cut to 100 bytes keeps the 31 bytes of local header and name plus 69 bytes of
  // data, with no central directory.
  const std::string whole = raw_zip({stored("x", text)});

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string open_error;  // empty: opens, and reading entry 0 fails
    std::string read_error;
    uint16_t method = zip::kStore;
    bool encrypted = false;
  };
  const auto raw = [](std::string bytes) {
    // The closure holds its own copy of the bytes, as it runs long after the argument is gone.
    return [bytes](const fs::path& f) { write_file(f, bytes); };
  };
  const std::vector<Case> cases = {
      {"bzip2 made by libzip",
       [&](const fs::path& f) {
         // 0100666 is the mode libzip gives a file of its own accord.
         write_zip(f, {{.name = "x", .data = text, .mode = 0100666, .method = ZipMethod::bzip2}});
       },
       "", "zip: x: Compression method not supported", 12},
      {"xz method", raw(raw_zip({xz})), "", "zip: x: Compression method not supported", 95},
      {"zstd method", raw(raw_zip({zstd})), "", "zip: x: Compression method not supported", 93},
      {"lzma method", raw(raw_zip({lzma})), "", "zip: x: Compression method not supported", 14},
      {"encrypted by zip -P",
       [&](const fs::path& f) {
         write_file(root() / "src" / "x", text);
         run_zip(root() / "src", {"-q", "-X", "-0", "-P", "secret", f.string(), "x"});
       },
       "", "zip: x: Encryption method not supported", zip::kStore, true},
      {"encrypted flag", raw(raw_zip({encrypted})), "", "zip: x: Encryption method not supported",
       zip::kStore, true},
      {"bad CRC", raw(raw_zip({bad_crc})), "", "zip: x: CRC error"},
      {"deflate bomb declaring 100 bytes", raw(raw_zip({bomb})), "",
       "zip: x: Zip archive inconsistent", zip::kDeflate},
      {"deflated data cut short", raw(raw_zip({cut_deflate})), "", "zip: x: CRC error",
       zip::kDeflate},
      {"data shorter than declared", raw(raw_zip({short_data})), "",
       "zip: x: Zip archive inconsistent"},
      {"truncated", raw(whole.substr(0, whole.size() - 10)), "zip: Not a zip archive", ""},
      {"cut in the data", raw(whole.substr(0, 100)), "zip: Not a zip archive", ""},
      {"empty file", raw(""), "zip: Not a zip archive", ""},
      {"missing file", [](const fs::path&) {}, "zip: No such file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = root() / "case.zip";
    // zip would add to an archive already at this path, and the missing-file case needs the path
    // to be vacant.
    fs::remove(file);
    c.make(file);
    auto r = zip::Reader::open(file);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.open_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->entries().size(), 1u);
    EXPECT_EQ(r->entries()[0].method, c.method);
    EXPECT_EQ(r->entries()[0].encrypted, c.encrypted);
    // Chunk by chunk, never more than the declared size before the failure.
    auto s = r->stream(0);
    uint64_t seen = 0;
    std::string error;
    // An unsupported method or encryption is refused when the stream is opened, while damaged data
    // shows only during reading; both texts end up in error.
    if (!s) {
      error = s.error();
    } else {
      char buf[4096];
      for (;;) {
        auto n = s->read(buf);
        if (!n) {
          error = n.error();
          break;
        }
        // A read of 0 bytes would mean the entry was accepted as whole, which none of these cases
        // allows.
        ASSERT_NE(*n, 0u) << "read to the end";
        seen += *n;
      }
    }
    EXPECT_EQ(error, c.read_error);
    // For the bomb this means at most 100 bytes came out before the failure.
    EXPECT_LE(seen, r->entries()[0].size);
  }
}

TEST_F(Zip, UnpacksEntriesBeneathTheFolder) {
  plant_outside();
  const std::string body = lines(100 * 1024);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    // Compared as a whole, so a stray extra file fails the case just as a missing one does.
    Snapshot tree;                        // the target afterwards
    std::function<void()> plant = [] {};  // put into the target first
  };
  const auto raw = [](std::vector<Raw> es) {
    return [es](const fs::path& f) { write_file(f, raw_zip(es)); };
  };
  const fs::path secret = root() / "outside" / "secret.txt";
  // The modes case shows two paths. A given mode is applied in full after creation, so 0101777
  // gives 777 even under umask 022, while an entry without one keeps 0666 less the umask, 644. In
  // the last case the folder m is 0700 in the archive yet ends as 755, because modes of folder
  // entries are not applied.
  const std::vector<Case> cases = {
      {"modes: permission bits only, none given is 0666 less the umask",
       raw({stored("run", "r").mode(0100755), stored("suid", "s").mode(0104755),
            stored("sticky", "t").mode(0101777), stored("private", "p").mode(0100600),
            stored("plain", "n")}),
       {{"run", "file 755 r"},
        {"suid", "file 755 s"},
        {"sticky", "file 777 t"},
        {"private", "file 600 p"},
        {"plain", "file 644 n"}}},
      {"a/../b unpacks as b", raw({stored("a/../b", "b")}), {{"b", "file 644 b"}}},
      {"folders, backslashes and deflate",
       raw({stored("d\\", ""), stored("d\\e.txt", "e"), deflated("f/g/h.bin", body),
            stored("empty/", "")}),
       {{"d", "dir 755"},
        {"d/e.txt", "file 644 e"},
        {"f", "dir 755"},
        {"f/g", "dir 755"},
        {"f/g/h.bin", "file 644 " + body},
        {"empty", "dir 755"}}},
      {"duplicate names: the last wins, mode included",
       raw({stored("x", "one").mode(0100755), stored("x", "two")}),
       {{"x", "file 644 two"}}},
      {"NUL in a name reads as a space",
       raw({stored(std::string("a\0b", 3), "n")}),
       {{"a b", "file 644 n"}}},
      {"code page 437 name", raw({stored("\x82t\x82", "e")}), {{"été", "file 644 e"}}},
      {"a link planted at a file's place is removed, never followed",
       raw({stored("x", "new")}),
       {{"x", "file 644 new"}},
       [&] {
         fs::create_directories(target());
         // Writing through this link would change secret.txt, which the comparison of the
         // surroundings would show.
         fs::create_symlink(secret, target() / "x");
       }},
      {"a hard link planted at a file's place is removed, never written through",
       raw({stored("x", "new")}),
       {{"x", "file 644 new"}},
       [&] {
         fs::create_directories(target());
         // A hard link is an ordinary file to open(), so refusing symbolic links does not help
         // here: truncating x would empty secret.txt as well. Unlinking the name first is what
         // keeps the shared content.
         fs::create_hard_link(secret, target() / "x");
       }},
      {"zip -fz with folders",
       [&](const fs::path& f) {
         write_file(root() / "src" / "m" / "run", body);
         fs::permissions(root() / "src" / "m" / "run", fs::perms(0750));
         fs::permissions(root() / "src" / "m", fs::perms(0700));
         run_zip(root() / "src", {"-q", "-X", "-fz", "-r", f.string(), "m"});
         // The sources lie beside the target, so they must be gone before the surroundings are
         // compared with the first snapshot.
         fs::remove_all(root() / "src");
       },
       {{"m", "dir 755"}, {"m/run", "file 750 " + body}}},
  };
  const Snapshot before = beside_target();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target());
    fs::remove(archive());
    c.make(archive());
    // Comes after the target was removed, or the planted links would be deleted again, and before
    // unpack, which must meet them.
    c.plant();
    auto done = zip::unpack(archive(), target());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(snapshot(target()), c.tree);
    EXPECT_EQ(beside_target(), before);
  }
}

TEST_F(Zip, RefusesHostileArchivesAndWritesNothingOutside) {
  plant_outside();
  const std::string outside_abs = (root() / "outside" / "x").string();
  Raw bad_crc = stored("bad", lines(1000));
  bad_crc.crc ^= 0xFFFF;
  Raw huge = stored("huge", "tiny");
  // This is one below 0xFFFFFFFF, the value ZIP reserves to say that the real size is in a ZIP64
  // field, so it counts as a plain size of 4294967294 bytes, above the default total of
  // 2147483648.
  huge.size = 0xFFFFFFFE;
  Raw bomb = deflated("bomb", std::string(8 << 20, '\0'));
  bomb.size = 100;
  const std::string whole = raw_zip({stored("a", "a"), stored("b", "b")});

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string error;
    // Listed in sorted order, not archive order, because snapshot returns a map: "bad" stands
    // before "good" although good is unpacked first.
    std::optional<std::vector<std::string>> made;  // paths in the target; none: not created
    zip::Limits limits = {};
    std::function<void()> plant = [] {};
  };
  const auto raw = [](std::vector<Raw> es) {
    return [es](const fs::path& f) { write_file(f, raw_zip(es)); };
  };
  const std::string unsafe = "unsafe path in zip";
  const std::string symlinks = "symlinks not allowed in modules";
  // Where no paths are given, the refusal must come from the check made before writing: "ok"
  // precedes "../x" and still must not appear. In the total case each file of 600 bytes fits the
  // limit of 1000 and only their sum, 1200, exceeds it. Failures found while writing leave the
  // earlier entries, and the failing file itself for a bad CRC or a bomb.
  const std::vector<Case> cases = {
      {"../x", raw({stored("ok", "1"), stored("../x", "x")}), unsafe, std::nullopt},
      {"a/../../x", raw({stored("a/../../x", "x")}), unsafe, std::nullopt},
      {"NUL before ..", raw({stored(std::string("a\0/../../x", 10), "x")}), unsafe, std::nullopt},
      {"absolute", raw({stored(outside_abs, "x")}), unsafe, std::nullopt},
      {"C:/x", raw({stored("C:/x", "x")}), unsafe, std::nullopt},
      {"..\\x", raw({stored("..\\x", "x")}), unsafe, std::nullopt},
      {"a file naming the folder itself", raw({stored("a/..", "x")}), unsafe, std::nullopt},
      {"symlink made by zip -y",
       [&](const fs::path& f) {
         fs::create_directories(root() / "src");
         fs::create_symlink("../outside", root() / "src" / "l");
         run_zip(root() / "src", {"-q", "-X", "-y", f.string(), "l"});
         fs::remove_all(root() / "src");
       },
       symlinks, std::nullopt},
      {"symlink l, then l/p", raw({stored("l", "../outside").mode(0120777), stored("l/p", "x")}),
       symlinks, std::nullopt},
      {"bzip2",
       [&](const fs::path& f) {
         write_zip(
             f, {{.name = "x", .data = lines(1000), .mode = 0100666, .method = ZipMethod::bzip2}});
       },
       "zip: x: Compression method not supported", std::nullopt},
      {"encrypted",
       [&](const fs::path& f) {
         write_file(root() / "src" / "x", "hidden");
         run_zip(root() / "src", {"-q", "-X", "-P", "pw", f.string(), "x"});
         fs::remove_all(root() / "src");
       },
       "zip: x: Encryption method not supported", std::nullopt},
      {"truncated", [&](const fs::path& f) { write_file(f, whole.substr(0, whole.size() / 2)); },
       "zip: Not a zip archive", std::nullopt},
      {"bad CRC after a good entry", raw({stored("good", "g"), bad_crc}), "zip: bad: CRC error",
       std::vector<std::string>{"bad", "good"}},
      {"file a, then a/b", raw({stored("a", "a"), stored("a/b", "b")}), "a: Not a directory",
       std::vector<std::string>{"a"}},
      {"folder a, then file a", raw({stored("a/", ""), stored("a", "a")}), "a: Is a directory",
       std::vector<std::string>{"a"}},
      {"too many entries",
       raw({stored("1", ""), stored("2", ""), stored("3", "")}),
       "zip holds more than 2 entries",
       std::nullopt,
       {.entries = 2}},
      {"huge declared size", raw({huge}), "zip unpacks to more than 2147483648 bytes",
       std::nullopt},
      {"declared sizes past the total",
       raw({stored("a", std::string(600, 'a')), stored("b", std::string(600, 'b'))}),
       "zip unpacks to more than 1000 bytes",
       std::nullopt,
       {.total_bytes = 1000}},
      {"deflate bomb declaring 100 bytes", raw({bomb}), "zip: bomb: Zip archive inconsistent",
       std::vector<std::string>{"bomb"}},
      {"a link planted at a parent folder is not followed",
       raw({stored("d/y", "y")}),
       "d: Too many levels of symbolic links",
       std::vector<std::string>{"d"},
       {},
       [&] {
         fs::create_directories(target());
         fs::create_directory_symlink(root() / "outside", target() / "d");
       }},
      {"the folder itself a link",
       raw({stored("y", "y")}),
       target().string() + ": Too many levels of symbolic links",
       std::vector<std::string>{"."},
       {},
       [&] { fs::create_directory_symlink(root() / "outside", target()); }},
  };
  const Snapshot before = beside_target();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // When the target is a link left by a case, remove_all deletes the link and not the folder it
    // leads to, so the planted files outlast it.
    fs::remove_all(target());
    fs::remove(archive());
    c.make(archive());
    c.plant();
    // Taken after planting and before unpacking; it is empty where the case plants nothing, as the
    // target does not exist then.
    const Snapshot planted = snapshot(target());
    auto done = zip::unpack(archive(), target(), c.limits);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(beside_target(), before);
    if (!c.made) {
      // symlink_status looks at the place itself, so even a dangling link there would count as
      // something created.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
      continue;
    }
    std::vector<std::string> made;
    uint64_t bytes = 0;
    for (const auto& [path, what] : snapshot(target())) {
      made.push_back(path);
      // Partly written files count as well, such as the one a failed bomb leaves behind.
      if (what.starts_with("file ")) bytes += fs::file_size(target() / path);
    }
    EXPECT_EQ(made, *c.made);
    // Nothing beyond the declared sizes reached the disk.
    uint64_t declared = 0;
    const auto listed = zip::Reader::open(archive());
    ASSERT_TRUE(listed);
    // Adds up the sizes the archive claims, not the real ones: for the bomb that is 100, so the 8
    // MiB behind it may not show up on disk.
    for (const auto& e : listed->entries()) declared += e.size;
    EXPECT_LE(bytes, declared);
    if (!planted.empty()) {
      // The planted link must still be there with the same destination, neither replaced by a
      // folder nor joined by new entries.
      EXPECT_EQ(snapshot(target()), planted);
    }
  }
}

}  // namespace
