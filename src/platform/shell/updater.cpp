// The updater facility: the check, the download, the signature check, the unpacking beneath a
// hidden folder beside the bundle and the swap.
#include "platform/shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/build.h"
#include "platform/crypto/crypto.h"
#include "platform/testhooks.h"
#include "platform/url/url.h"

#ifndef KOR_UPDATE_KEY
#error "KOR_UPDATE_KEY (base64 of the update signing key's minisign public-key file) is not set"
#endif

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr size_t kMaxReply = 64 << 10;
constexpr size_t kMaxPlist = 1 << 20;

std::string err_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

bool company_https(std::string_view text) {
  Offer probe{"1", std::string(text), ""};
  return check_offer(probe).has_value();
}

Result<crypto::MinisignSig> signature_of(std::string_view text) {
  auto file = crypto::b64_decode(text);
  if (!file) return fail(fmt::format("signature: not base64 ({})", file.error()));
  std::string_view f(reinterpret_cast<const char*>(file->data()), file->size());
  auto sig = crypto::minisign_sig(f);
  if (!sig) return fail(fmt::format("signature: {}", sig.error()));
  return sig;
}

// openat2 on a relative path beneath dir, following no link; the descriptor or -errno.
int open_beneath(int dir, const char* path, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  while (true) {
    long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -errno;
  }
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view p = path.substr(0, slash);
    if (!p.empty() && p != ".") parts.emplace_back(p);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Writes a package's entries beneath one folder. Entry names lose their top folder (the one
// "*.app" folder every entry must be in), so the folder becomes the bundle itself.
class Unpacker {
 public:
  explicit Unpacker(int root) : root_(root) {}

  Result<void> run(int package_fd) {
    Archive a(archive_read_new());
    if (!a) return fail("package: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), package_fd, 64 << 10) != ARCHIVE_OK)
      return fail(fmt::format("package: {}", error_of(a.get())));
    uint64_t count = 0;
    while (true) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(fmt::format("package: {}", error_of(a.get())));
      if (count == 0 &&
          (archive_filter_count(a.get()) != 2 ||
           archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP ||
           (archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR))
        return fail("package: not a gzip'd tar");
      if (++count > kMaxEntries)
        return fail(fmt::format("package holds more than {} entries", kMaxEntries));
      if (auto ok = entry(a.get(), e); !ok) return ok;
    }
    if (top_.empty()) return fail("package is empty");
    return {};
  }

 private:
  static std::string error_of(archive* a) {
    const char* t = archive_error_string(a);
    return t ? t : "unreadable archive";
  }

  Result<void> entry(archive* a, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw || !*raw) return fail("package: an entry without a name");
    const std::string name = raw;
    const std::string what = fmt::format("package: `{}`", name);
    if (name.front() == '/') return fail(what + " is an absolute path");
    auto parts = split(name);
    for (const auto& p : parts)
      if (p == "..") return fail(what + " climbs out with `..`");
    if (archive_entry_hardlink(e)) return fail(what + " is a hard link");
    const auto type = archive_entry_filetype(e);
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
        break;
      case AE_IFIFO:
        return fail(what + " is a FIFO");
      case AE_IFCHR:
      case AE_IFBLK:
        return fail(what + " is a device");
      case AE_IFSOCK:
        return fail(what + " is a socket");
      default:
        return fail(what + " is of an unknown type");
    }
    if (parts.empty()) {
      if (type == AE_IFDIR) return {};  // "./": the archive's own top
      return fail(what + " names no file");
    }
    if (top_.empty()) {
      if (parts[0].size() <= 4 || !parts[0].ends_with(".app"))
        return fail(what + " is not inside one *.app folder");
      top_ = parts[0];
    } else if (parts[0] != top_) {
      return fail(
          fmt::format("package holds more than one top-level folder (`{}`, `{}`)", top_, parts[0]));
    }
    if (parts.size() == 1) {
      if (type != AE_IFDIR) return fail(what + " is not inside one *.app folder");
      return {};
    }
    for (size_t i = 2; i < parts.size(); ++i)
      if (links_.contains(join(parts, 1, i))) return fail(what + " is under a link");
    const std::string rel = join(parts, 1, parts.size());
    if (type != AE_IFDIR && !made_.insert(rel).second) return fail(what + " appears twice");

    auto dir = parent(parts);
    if (!dir) return fail(fmt::format("{}: {}", what, dir.error()));
    const std::string& leaf = parts.back();
    if (type == AE_IFDIR) {
      if (made_.contains(rel)) return fail(what + " appears twice");
      if (mkdirat(*dir, leaf.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(fmt::format("{}: {}", what, err_text(errno)));
      int fd = open_beneath(*dir, leaf.c_str(), O_RDONLY | O_DIRECTORY, 0);
      if (fd < 0) return fail(fmt::format("{}: {}", what, err_text(-fd)));
      close(fd);
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !*target) return fail(what + " is a link to nothing");
      if (!inside(parts, target))
        return fail(fmt::format("{} links outside the bundle (to `{}`)", what, target));
      if (symlinkat(target, *dir, leaf.c_str()) != 0)
        return fail(fmt::format("{}: {}", what, err_text(errno)));
      links_.insert(rel);
      return {};
    }
    return file(a, e, *dir, leaf, what);
  }

  // A link's target stays inside the bundle: relative, with its ".." parts only in front and
  // no more of them than the link is deep. Every link then lands inside wherever the links it
  // passes through land, since those obey the same rule.
  static bool inside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.front() == '/') return false;
    size_t depth = parts.size() - 2;  // folders between the bundle and the link
    bool descending = false;
    for (const auto& p : split(target)) {
      if (p == "..") {
        if (descending || depth == 0) return false;
        --depth;
      } else {
        descending = true;
      }
    }
    return true;
  }

  Result<void> file(archive* a, archive_entry* e, int dir, const std::string& leaf,
                    const std::string& what) {
    int raw_fd = open_beneath(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (raw_fd < 0) return fail(fmt::format("{}: {}", what, err_text(-raw_fd)));
    base::Fd fd(raw_fd);
    std::array<char, 64 << 10> buf;
    while (true) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return fail(fmt::format("{}: {}", what, error_of(a)));
      written_ += static_cast<uint64_t>(n);
      if (written_ > kMaxUnpacked)
        return fail(fmt::format("package unpacks to more than {} MiB", kMaxUnpacked >> 20));
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = write(fd.get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(fmt::format("{}: {}", what, err_text(errno)));
        off += w;
      }
    }
    // Permission bits only: setuid, setgid and sticky bits never come along.
    if (fchmod(fd.get(), archive_entry_perm(e) & 0777) != 0)
      return fail(fmt::format("{}: {}", what, err_text(errno)));
    if (int rc = fd.close(); rc != 0) return fail(fmt::format("{}: {}", what, err_text(rc)));
    return {};
  }

  // The folder that holds the entry, made with its missing parents beneath the root; the last
  // one stays open for the next entry.
  Result<int> parent(const std::vector<std::string>& parts) {
    std::string want = join(parts, 1, parts.size() - 1);
    if (want == cached_ && (want.empty() || cached_fd_))
      return want.empty() ? root_ : cached_fd_.get();
    base::Fd cur;
    int at = root_;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      if (mkdirat(at, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(err_text(errno));
      int fd = open_beneath(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY, 0);
      if (fd < 0) return fail(err_text(-fd));
      cur.reset(fd);
      at = fd;
    }
    cached_ = want;
    cached_fd_ = std::move(cur);
    return want.empty() ? root_ : cached_fd_.get();
  }

  int root_;
  std::string top_;
  std::set<std::string> links_;  // relative paths of the links made
  std::set<std::string> made_;   // relative paths of the files and links made
  uint64_t written_ = 0;
  std::string cached_ = "\n";  // no path
  base::Fd cached_fd_;
};

// The made bundle holds an executable and an Info.plist of the offered version.
Result<void> check_bundle(int root, const std::string& version) {
  std::string exe(kBundleExecutable);
  int fd = open_beneath(root, exe.c_str(), O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return fail(fmt::format("package: no executable {}", exe));
  base::Fd exe_fd(fd);
  struct stat st {};
  if (fstat(exe_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(fmt::format("package: {} is not an executable file", exe));

  std::string info(kBundleInfo);
  fd = open_beneath(root, info.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return fail(fmt::format("package: no {}", info));
  base::Fd info_fd(fd);
  if (fstat(info_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxPlist)
    return fail(fmt::format("package: {} is not a file of at most 1 MiB", info));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(info_fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("package: {}: cannot be read", info));
    got += static_cast<size_t>(n);
  }
  auto v = plist_short_version(text);
  if (!v) return fail(fmt::format("package: {}", v.error()));
  if (*v != version)
    return fail(fmt::format("package: its Info.plist says version `{}`, the offer {}",
                            v->substr(0, 64), version));
  return {};
}

// Removes the hidden folder and the download unless the install got through.
struct Leftovers {
  fs::path folder, download;
  ~Leftovers() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    if (!download.empty()) fs::remove(download, ec);
  }
};

}  // namespace

UpdaterConfig updater_config() {
  UpdaterConfig c;
  c.endpoint = fmt::format(
      "{}/os/api/agent/core/{{{{target}}}}-{{{{arch}}}}/{{{{current_version}}}}", build::kHubBase);
  c.pubkey = testhooks::update_key().value_or(KOR_UPDATE_KEY);
  return c;
}

struct Updater::Impl {
  std::string endpoint;
  crypto::MinisignKey key;
  http::Headers headers;
  http::Client client;

  Impl(std::string e, crypto::MinisignKey k, http::Headers h)
      : endpoint(std::move(e)), key(k), headers(std::move(h)), client(options()) {}

  static http::Options options() {
    http::Options o;
    o.connect_timeout = 10s;
    o.total_timeout = 30s;
    o.max_body = kMaxReply;
    o.pool = 2;
    return o;
  }
};

Updater::Updater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;
Updater::~Updater() = default;

Result<Updater> Updater::create(UpdaterConfig config) {
  std::string endpoint = replace_all(config.endpoint, "{{target}}", build::kModuleOs);
  endpoint = replace_all(endpoint, "{{arch}}", build::kModuleArch);
  endpoint = replace_all(endpoint, "{{current_version}}", build::version());
  if (!company_https(endpoint))
    return fail(fmt::format("endpoint `{}` is not https on {}", endpoint, build::kCompanyDomain));

  auto file = crypto::b64_decode(base::trim(config.pubkey));
  if (!file) return fail(fmt::format("update key: not base64 ({})", file.error()));
  auto key = crypto::minisign_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!key) return fail(fmt::format("update key: {}", key.error()));

  for (const auto& h : config.headers) {
    bool token = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    if (!token) return fail(fmt::format("header `{}`: not a header name", h.name));
    bool clean = std::none_of(h.value.begin(), h.value.end(),
                              [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    if (!clean) return fail(fmt::format("header `{}`: a line break or NUL in its value", h.name));
  }
  return Updater(std::make_unique<Impl>(std::move(endpoint), *key, std::move(config.headers)));
}

Result<std::optional<Offer>> Updater::check() const {
  http::Request req;
  req.url = impl_->endpoint;
  req.headers = impl_->headers;
  auto out = impl_->client.send(req);
  if (!out) {
    if (out.error().kind == http::Fail::TooLarge)
      return fail(fmt::format("reply larger than {} KiB", kMaxReply >> 10));
    return fail(fmt::format("network: {}", out.error().text));
  }
  if (out->status == 204) return std::optional<Offer>();
  if (out->status != 200) return fail(fmt::format("http {}", out->status));
  auto offer = read_offer(out->body);
  if (!offer) return fail(offer.error());
  if (auto ok = check_offer(*offer); !ok) return fail(ok.error());
  if (auto sig = signature_of(offer->signature); !sig) return fail(sig.error());
  if (!newer(offer->version, build::version())) return std::optional<Offer>();
  return std::optional<Offer>(std::move(*offer));
}

Result<void> Updater::download_and_install(const Offer& offer, const fs::path& bundle) const {
  if (auto ok = check_offer(offer); !ok) return fail(ok.error());
  auto sig = signature_of(offer.signature);
  if (!sig) return fail(sig.error());
  if (!bundle.is_absolute() || !bundle.has_parent_path() || bundle.filename().empty())
    return fail(fmt::format("bundle {} is not an absolute path", bundle.string()));
  struct stat st {};
  if (lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("bundle {} is not a folder", bundle.string()));
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();

  // The hidden folder is made before the download: it is the proof that the install folder
  // takes new entries.
  Leftovers left;
  const fs::path folder = parent / fmt::format(".{}.update", name);
  const fs::path download = parent / fmt::format(".{}.download", name);
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::remove(download, ec);
  if (access(parent.c_str(), W_OK) != 0 || mkdir(folder.c_str(), 0755) != 0)
    return fail(
        fmt::format("install folder {} is not writable: {}", parent.string(), err_text(errno)));
  left.folder = folder;
  left.download = download;

  http::Download dl;
  dl.url = offer.url;
  dl.headers = impl_->headers;
  dl.to = download;
  dl.resume = false;
  dl.stall = 30s;
  dl.head_timeout = 30s;
  dl.max_declared = kMaxPackage;
  dl.max_size = kMaxPackage;
  dl.follow_redirects = true;
  auto got = impl_->client.download(dl);
  if (!got) {
    if (got.error().kind == http::Fail::TooLarge)
      return fail(fmt::format("package is larger than {} MiB", kMaxPackage >> 20));
    return fail(fmt::format("package download: {}", got.error().text));
  }
  if (got->status != 200) return fail(fmt::format("package download: http {}", got->status));
  testhooks::stop_point("download");

  base::Fd pkg(open(download.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!pkg) return fail(fmt::format("package: {}", err_text(errno)));
  crypto::Blake2b512 hash;
  std::array<uint8_t, 64 << 10> buf;
  while (true) {
    ssize_t n = read(pkg.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("package: {}", err_text(errno)));
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  if (auto ok = crypto::minisign_verify(impl_->key, *sig, hash.finish()); !ok)
    return fail(fmt::format("signature: {}", ok.error()));
  testhooks::stop_point("verify");
  if (lseek(pkg.get(), 0, SEEK_SET) != 0) return fail(fmt::format("package: {}", err_text(errno)));

  base::Fd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(fmt::format("install folder {}: {}", folder.string(), err_text(errno)));
  if (auto ok = Unpacker(root.get()).run(pkg.get()); !ok) return ok;
  if (auto ok = check_bundle(root.get(), offer.version); !ok) return ok;
  testhooks::stop_point("unpack");

  if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("swap: {}", err_text(errno)));
  testhooks::stop_point("swap");
  // The old bundle now stands at the hidden folder's place, which Leftovers removes.
  return {};
}

}  // namespace shell
