// The module archive reader and unpacker on any bytes. Whatever the reader opens lists
// consistently: every name is UTF-8 and is its raw bytes decoded, the folder and link marks
// follow from the raw name and the mode, and a stream yields no more than the declared size and
// the same bytes (or the same failure) each time it is read. An unpack into a scratch folder
// makes nothing outside it, no link inside it, and nothing but the entries' own paths and their
// parent folders.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "check.h"
#include "platform/zip/zip.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// At most this much of an entry is read back: a declared size may be anything.
constexpr size_t kReadCap = 1 << 20;

struct Read {
  std::string data;
  std::string error;
  bool operator==(const Read&) const = default;
};

Read read_entry(const zip::Reader& r, size_t i) {
  Read out;
  auto s = r.stream(i);
  if (!s) {
    out.error = s.error();
    return out;
  }
  char buf[4096];
  while (out.data.size() < kReadCap) {
    auto n = s->read(buf);
    if (!n) {
      out.error = n.error();
      break;
    }
    if (*n == 0) break;
    out.data.append(buf, *n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path file = fuzz::scratch() / "in.zip";
  static const fs::path folder = fuzz::scratch() / "out";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  // Every path the unpack may make: the entries' safe paths and their parents.
  std::set<std::string> allowed;
  if (auto r = zip::Reader::open(file)) {
    for (size_t i = 0; i < r->entries().size(); ++i) {
      const zip::Entry& e = r->entries()[i];
      FUZZ_CHECK(e.raw.find('\0') == std::string::npos);
      FUZZ_CHECK(fuzz::valid_utf8(e.name));
      FUZZ_CHECK(e.name == zip::decode_name(e.raw));
      FUZZ_CHECK(e.folder == (!e.raw.empty() && (e.raw.back() == '/' || e.raw.back() == '\\')));
      FUZZ_CHECK(e.symlink == (e.mode && S_ISLNK(*e.mode)));
      const Read first = read_entry(*r, i);
      FUZZ_CHECK(first.data.size() <= e.size);
      FUZZ_CHECK(zip::readable(e) || first.error == zip::readable(e).error());
      FUZZ_CHECK(read_entry(*r, i) == first);
      if (auto p = zip::safe_path(e.name)) {
        // Plain parts only, and each leading run of them is a folder the unpack may make.
        size_t start = 0;
        while (!p->empty() && start <= p->size()) {
          size_t end = p->find('/', start);
          if (end == std::string::npos) end = p->size();
          const std::string part = p->substr(start, end - start);
          FUZZ_CHECK(!part.empty() && part != "." && part != ".." &&
                     part.find('\\') == std::string::npos);
          allowed.insert(p->substr(0, end));
          start = end + 1;
        }
      }
    }
  }

  const auto done = zip::unpack(file, folder, {.total_bytes = 1 << 20, .entries = 256});
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(fuzz::scratch())) {
    const std::string name = item.path().filename().string();
    FUZZ_CHECK(name == "in.zip" || name == "out");
  }
  FUZZ_CHECK(!done || fs::is_directory(fs::symlink_status(folder)));
  if (fs::exists(fs::symlink_status(folder))) {
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
      FUZZ_CHECK(!it->is_symlink());
      FUZZ_CHECK(allowed.contains(it->path().lexically_relative(folder).string()));
    }
  }
  fs::remove_all(folder, ec);
  return 0;
}
