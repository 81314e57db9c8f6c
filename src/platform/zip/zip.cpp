#include "platform/zip/zip.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <utility>

// libzip names its archive type "struct zip", which would clash with this namespace.
#define zip kor_libzip_archive
#include <zip.h>
#undef zip

namespace zip {

namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string code_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

std::string entry_fail(const Entry& e, std::string_view what) {
  return fmt::format("zip: {}: {}", e.raw, what);
}

std::string sys_text(int err) {
  return std::system_category().message(err);
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

using base::Fd;

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// openat2 on one part of a path, relative to dir; the descriptor or -errno.
int open_beneath(int dir, const std::string& part, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = kResolve;
  for (;;) {
    long fd = syscall(SYS_openat2, dir, part.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -errno;
  }
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The folders beneath the unpack folder, made and opened one part at a time. Remembers the last
// folder it opened, since archives list a folder's files together.
class Tree {
 public:
  explicit Tree(Fd root) : root_(std::move(root)) {}

  // The descriptor of the folder at path ("" is the unpack folder), made with its parents.
  Result<int> folder(const std::string& path) {
    if (path.empty()) return root_.get();
    if (path == last_path_ && last_.get() >= 0) return last_.get();
    last_.reset();
    last_path_.clear();
    const auto parts = split(path);
    Fd cur;
    for (size_t i = 0; i < parts.size(); ++i) {
      const int dir = i == 0 ? root_.get() : cur.get();
      if (mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(fmt::format("{}: {}", joined(parts, i + 1), sys_text(errno)));
      }
      const int fd = open_beneath(dir, parts[i], O_RDONLY | O_DIRECTORY, 0);
      if (fd < 0) return fail(fmt::format("{}: {}", joined(parts, i + 1), sys_text(-fd)));
      cur = Fd(fd);
    }
    last_ = std::move(cur);
    last_path_ = path;
    return last_.get();
  }

 private:
  Fd root_;
  Fd last_;
  std::string last_path_;
};

// Creates the file name in dir afresh: what stood there is unlinked, never opened.
Result<Fd> create_file(int dir, const std::string& name, const std::string& path) {
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = open_beneath(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return Fd(fd);
    if (fd != -EEXIST) return fail(fmt::format("{}: {}", path, sys_text(-fd)));
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(fmt::format("{}: {}", path, sys_text(errno)));
    }
  }
  return fail(fmt::format("{}: {}", path, sys_text(EEXIST)));
}

Result<void> write_all(int fd, const char* data, size_t n, const std::string& path) {
  if (int err = base::write_all(fd, std::string_view(data, n)); err != 0)
    return fail(fmt::format("{}: {}", path, sys_text(err)));
  return {};
}

}  // namespace

std::string decode_name(std::string_view raw) {
  if (base::utf8_valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
      continue;
    }
    const char16_t cp = kCp437[b - 0x80];
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

Result<void> readable(const Entry& e) {
  if (e.encrypted) return fail(entry_fail(e, code_text(ZIP_ER_ENCRNOTSUPP)));
  if (e.method != kStore && e.method != kDeflate) {
    return fail(entry_fail(e, code_text(ZIP_ER_COMPNOTSUPP)));
  }
  return {};
}

Result<std::string> safe_path(std::string_view name) {
  const auto unsafe = [] { return fail("unsafe path in zip"); };
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return unsafe();
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return unsafe();
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return unsafe();
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct Stream::Impl {
  std::unique_ptr<zip_file_t, FileCloser> file;
  const Entry* entry = nullptr;
  uint64_t seen = 0;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Result<size_t> Stream::read(std::span<char> buf) {
  const Entry& e = *impl_->entry;
  // One byte more than the declared size may hold is asked for, so that an entry longer than
  // declared is caught at its declared end rather than after the whole of it.
  const uint64_t room = e.size - impl_->seen;
  const size_t want = room < buf.size() ? static_cast<size_t>(room) + 1 : buf.size();
  if (want == 0) return 0;
  const zip_int64_t n = zip_fread(impl_->file.get(), buf.data(), want);
  if (n < 0) return fail(entry_fail(e, zip_file_strerror(impl_->file.get())));
  if (static_cast<uint64_t>(n) > room) return fail(entry_fail(e, code_text(ZIP_ER_INCONS)));
  impl_->seen += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

struct Reader::Impl {
  std::unique_ptr<zip_t, ArchiveCloser> archive;
  std::vector<Entry> entries;
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::filesystem::path& file) {
  zip_error_t err;
  zip_error_init(&err);
  const auto failed = [&err] {
    std::string text = fmt::format("zip: {}", zip_error_strerror(&err));
    zip_error_fini(&err);
    return fail(std::move(text));
  };
  zip_source_t* src = zip_source_file_create(file.c_str(), 0, -1, &err);
  if (!src) return failed();
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return failed();
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->archive.reset(za);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  impl->entries.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    if (!raw || zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0) {
      return fail(fmt::format("zip: {}", zip_strerror(za)));
    }
    Entry e;
    e.raw = raw;
    e.name = decode_name(e.raw);
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    e.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : kStore;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attr >> 16) != 0) {
      e.mode = attr >> 16;
    }
    e.folder = !e.raw.empty() && (e.raw.back() == '/' || e.raw.back() == '\\');
    e.symlink = e.mode && S_ISLNK(*e.mode);
    impl->entries.push_back(std::move(e));
  }
  return Reader(std::move(impl));
}

const std::vector<Entry>& Reader::entries() const {
  return impl_->entries;
}

Result<Stream> Reader::stream(size_t i) const {
  if (i >= impl_->entries.size()) return fail(fmt::format("zip: no entry {}", i));
  const Entry& e = impl_->entries[i];
  if (auto ok = readable(e); !ok) return fail(ok.error());
  zip_file_t* f = zip_fopen_index(impl_->archive.get(), i, 0);
  if (!f) return fail(entry_fail(e, zip_strerror(impl_->archive.get())));
  auto s = std::make_unique<Stream::Impl>();
  s->file.reset(f);
  s->entry = &e;
  return Stream(std::move(s));
}

Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& folder,
                    const Limits& limits) {
  auto reader = Reader::open(archive);
  if (!reader) return fail(reader.error());
  const auto& entries = reader->entries();
  if (entries.size() > limits.entries) {
    return fail(fmt::format("zip holds more than {} entries", limits.entries));
  }

  // The whole directory is checked before anything is made.
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  uint64_t total = 0;
  for (const Entry& e : entries) {
    auto path = safe_path(e.name);
    if (!path) return fail(path.error());
    if (e.symlink) return fail("symlinks not allowed in modules");
    if (!e.folder) {
      if (path->empty()) return fail("unsafe path in zip");
      if (auto ok = readable(e); !ok) return fail(ok.error());
      if (e.size > limits.total_bytes - total) {
        return fail(fmt::format("zip unpacks to more than {} bytes", limits.total_bytes));
      }
      total += e.size;
    }
    paths.push_back(std::move(*path));
  }

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    // A link at the folder's place reads as "not a directory" under O_DIRECTORY; say what it is.
    const int err = errno;
    struct stat st;
    const bool link = lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return fail(fmt::format("{}: {}", folder.string(), sys_text(link ? ELOOP : err)));
  }
  Tree tree{Fd(root)};

  std::vector<char> buf(65536);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string& path = paths[i];
    if (e.folder) {
      if (auto made = tree.folder(path); !made) return fail(made.error());
      continue;
    }
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dir = tree.folder(parent);
    if (!dir) return fail(dir.error());
    auto stream = reader->stream(i);
    if (!stream) return fail(stream.error());
    auto out = create_file(*dir, leaf, path);
    if (!out) return fail(out.error());
    for (;;) {
      auto n = stream->read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto w = write_all(out->get(), buf.data(), *n, path); !w) return fail(w.error());
    }
    // Only the permission bits: no set-id, no sticky bit. A failure here leaves the default.
    if (e.mode) (void)fchmod(out->get(), *e.mode & 0777);
    if (int err = out->close(); err != 0) return fail(fmt::format("{}: {}", path, sys_text(err)));
  }
  return {};
}

}  // namespace zip
