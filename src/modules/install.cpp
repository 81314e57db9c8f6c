// Module installation: the signature check against the pinned key, the resumable download that
// hashes while it writes, the unpack into a fresh folder and the switch of the pointers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "modules/modules.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "setup/setup.h"

#ifndef KOR_MODULE_KEY
#error "KOR_MODULE_KEY must name the module signing key"
#endif

namespace fs = std::filesystem;

namespace modules {

namespace {

constexpr size_t kBlock = 65536;
constexpr int kAttempts = 3;
// A tag holds one hexadecimal digest; anything longer is not a tag.
constexpr size_t kMaxTag = 4096;

bool is_file_url(std::string_view url) {
  return url.size() >= 7 && url.starts_with("file://");
}

// "30 s" for whole seconds, "250 ms" otherwise.
std::string span_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < s.size() && count < n; ++count) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(s.substr(0, at));
}

// An owned descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  if (int err = base::write_all(fd, data); err != 0)
    return fail(e(path, std::error_code(err, std::system_category())));
  return {};
}

Result<size_t> read_some(int fd, std::span<char> buf, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(e(path, std::error_code(errno, std::system_category())));
    return static_cast<size_t>(n);
  }
}

// A small regular file's content; none when it is missing, not a regular file or too long.
std::optional<std::string> read_small(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxTag))
    return std::nullopt;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(f.fd, std::span(out.data() + got, out.size() - got), path);
    if (!n || *n == 0) return std::nullopt;
    got += *n;
  }
  return out;
}

// Replaces the file's content in one step (a hidden temporary file renamed over it).
Result<void> replace_file(const fs::path& path, std::string_view value) {
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.fd < 0) return fail(e(tmp, std::error_code(errno, std::system_category())));
    if (auto w = write_all(f.fd, value, tmp); !w) return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(e(path, std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace

std::string_view pinned_key() {
  return KOR_MODULE_KEY;
}

std::string signature_message(const Manifest& m) {
  return fmt::format("kor-module-v1\n{}\n{}\n{}-{}\n{}", m.id, m.version, m.os, m.arch, m.sha256);
}

std::string e(const fs::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", base::utf8_lossy(path.string()), ec.message());
}

std::string install_message(std::string_view error) {
  auto has = [&](std::string_view word) { return error.find(word) != std::string_view::npos; };
  if (has("SHA-256") || has("signature"))
    return "The download did not pass the safety check and was not installed.";
  if (has("error sending request") || has("dns") || has("connect") || has("timed out"))
    return "No connection. Check the internet and retry.";
  return fmt::format("Could not finish ({})", first_chars(error, 80));
}

// ---- Signature ----

Result<void> Manager::verify_sig(const Manifest& m) const {
  std::string_view key_text = base::trim(opt_.module_key.empty() ? pinned_key() : opt_.module_key);
  auto key = crypto::b64_decode(key_text);
  if (!key) return fail(key.error());
  if (key->size() != crypto::PublicKey{}.size()) return fail("bad pinned key");
  auto sig = crypto::b64_decode(m.sig);
  if (!sig) return fail(sig.error());
  if (sig->size() != crypto::Signature{}.size()) return fail("bad signature length");
  crypto::PublicKey pub;
  std::copy(key->begin(), key->end(), pub.begin());
  const std::string msg = signature_message(m);
  // OpenSSL takes any 32 bytes as a key and refuses a non-canonical S; both end up here.
  if (!crypto::ed25519_verify(pub, crypto::bytes_of(msg), *sig))
    return fail("signature does not match the pinned key");
  return {};
}

// ---- Files ----

fs::path Manager::partial(std::string_view id) const {
  return dir_ / fmt::format(".dl-{}.zip", id);
}

fs::path Manager::partial_tag(std::string_view id) const {
  return dir_ / fmt::format(".dl-{}.zip.sha256", id);
}

void Manager::drop_partial(std::string_view id) const {
  std::error_code ec;
  fs::remove(partial(id), ec);
  fs::remove(partial_tag(id), ec);
}

// Bytes of a partial belong to the build its tag names. A partial without a tag, or tagged for
// another build, is deleted before the tag for this build is written, and the tag is written
// before any byte: whatever the file holds is always of the tagged build.
Result<void> Manager::keep_partial_of(const Manifest& m) const {
  const std::string want = base::ascii_lower(m.sha256);
  const fs::path tag = partial_tag(m.id);
  if (read_small(tag) == want) return {};
  std::error_code ec;
  const fs::path dl = partial(m.id);
  fs::remove(dl, ec);
  if (ec) return fail(e(dl, ec));
  std::error_code mk;
  fs::create_directories(dir_, mk);
  if (mk) return fail(e(dir_, mk));
  return replace_file(tag, want);
}

Result<std::string> Manager::copy_local(const Manifest& m) const {
  const fs::path src = m.url.substr(7);
  const fs::path dl = partial(m.id);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return fail(e(src, std::error_code(errno, std::system_category())));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(e(src, std::error_code(errno, std::system_category())));
  if (S_ISDIR(st.st_mode)) return fail(e(src, std::error_code(EISDIR, std::system_category())));
  // A device or a pipe could be endless (/dev/zero would fill the disk).
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("{}: not a regular file", base::utf8_lossy(src.string())));
  if (auto kept = keep_partial_of(m); !kept) return fail(kept.error());
  Fd out(::open(dl.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail(e(dl, std::error_code(errno, std::system_category())));
  progress_->total(m.id, static_cast<uint64_t>(st.st_size));
  crypto::Sha256 sha;
  std::array<char, kBlock> buf;
  for (;;) {
    auto n = read_some(in.fd, buf, src);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    sha.update(crypto::bytes_of(chunk));
    if (auto w = write_all(out.fd, chunk, dl); !w) return fail(w.error());
    progress_->add_bytes(m.id, *n);
  }
  return crypto::hex(sha.finish());
}

// ---- Download ----

struct Manager::Attempt {
  enum Kind { Done, Again, Stop } kind = Stop;
  std::string text;  // the digest when Done, else the error
};

Manager::Attempt Manager::download_once(const Manifest& m) const {
  const fs::path dl = partial(m.id);
  const std::string& id = m.id;
  std::optional<crypto::Sha256> sha;
  http::Download d{.url = m.url,
                   .to = dl,
                   .resume = true,
                   .stall = opt_.stall,
                   .head_timeout = opt_.head_timeout,
                   .max_declared = MAX_ARCHIVE,
                   .max_size = MAX_ARCHIVE};
  // The head decides before any body byte: a fresh file, or the kept bytes hashed once.
  d.on_head = [&](const http::Head& h) -> std::expected<void, std::string> {
    if (!h.to_file) return {};
    sha.emplace();
    if (h.offset > 0) {
      Fd f(::open(dl.c_str(), O_RDONLY | O_CLOEXEC));
      if (f.fd < 0) return fail(e(dl, std::error_code(errno, std::system_category())));
      std::array<char, kBlock> buf;
      for (uint64_t left = h.offset; left > 0;) {
        auto n = read_some(f.fd, std::span(buf.data(), std::min<uint64_t>(left, buf.size())), dl);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(fmt::format("{}: shorter than {} bytes", dl.string(), h.offset));
        sha->update(crypto::bytes_of(std::string_view(buf.data(), *n)));
        left -= *n;
      }
    }
    progress_->reset_done(id);
    if (h.offset > 0) progress_->add_bytes(id, h.offset);
    if (h.length) progress_->total(id, *h.length + h.offset);
    return {};
  };
  d.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    sha->update(crypto::bytes_of(chunk));
    progress_->add_bytes(id, chunk.size());
    return {};
  };

  auto start_again = [&]() -> Attempt {
    std::error_code ec;
    fs::remove(dl, ec);
    if (ec) return {Attempt::Stop, e(dl, ec)};
    return {Attempt::Again, "range refused, starting again"};
  };

  auto got = client_->download(d);
  if (!got) {
    const http::NetError& err = got.error();
    switch (err.kind) {
      case http::Fail::TooLarge:
        return {Attempt::Stop, "module too large"};
      case http::Fail::NoHead:
        return {Attempt::Again,
                fmt::format("the server did not answer in {}", span_text(opt_.head_timeout))};
      case http::Fail::Stalled:
        return {Attempt::Again, fmt::format("no data for {}", span_text(opt_.stall))};
      case http::Fail::Range:
        // A 206 that does not start where the file ends is refused as a 416 is.
        return start_again();
      case http::Fail::File:
      case http::Fail::Canceled:
        return {Attempt::Stop, err.text};
      default:
        return {Attempt::Again, err.text};
    }
  }
  const uint16_t status = got->status;
  if (status == 200 || status == 206) {
    if (!sha) return {Attempt::Stop, "the download ended without a reply head"};
    return {Attempt::Done, crypto::hex(sha->finish())};
  }
  if (status == 416) return start_again();
  std::string text = fmt::format("http {}", status);
  return {status < 500 ? Attempt::Stop : Attempt::Again, std::move(text)};
}

rt::Task<Result<std::string>> Manager::download(Manifest m) {
  if (!client_) co_return fail("no HTTP client");
  auto prepare = rt::blocking([this](const Manifest& mm) { return keep_partial_of(mm); }, m);
  Result<void> kept = co_await std::move(prepare);
  if (!kept) co_return fail(kept.error());
  std::string last = "download failed";
  for (int attempt = 1;; ++attempt) {
    if (attempt > kAttempts)
      co_return fail(
          fmt::format("{} ({} tries; Retry continues where it stopped)", last, kAttempts));
    if (attempt > 1) {
      const auto wait = opt_.retry_waits[static_cast<size_t>(attempt - 2)];
      log(fmt::format("modules: {}: download attempt {} failed ({}); next in {}", m.id, attempt - 1,
                      last, span_text(wait)));
      co_await rt::sleep(wait);
    }
    auto job = rt::blocking([this](const Manifest& mm) { return download_once(mm); }, m);
    Attempt a = co_await std::move(job);
    if (a.kind == Attempt::Done) co_return std::move(a.text);
    if (a.kind == Attempt::Stop) co_return fail(std::move(a.text));
    last = std::move(a.text);
  }
}

// ---- Unpack and switch ----

Result<void> Manager::place(const Manifest& m, const std::string& digest) const {
  if (digest != base::ascii_lower(m.sha256)) {
    drop_partial(m.id);
    return fail("SHA-256 mismatch");
  }
  progress_->state(m.id, "installing");
  const fs::path folder = dir_ / m.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(e(folder, ec));
  if (!fs::is_directory(fs::symlink_status(folder, ec)))
    return fail(e(folder, std::error_code(ENOTDIR, std::system_category())));

  // A link planted here is removed, not followed. Stale files of an earlier attempt must not mix
  // into this version: a folder that cannot be cleared fails the installation.
  const fs::path tmp = folder / (".tmp-" + m.version);
  fs::remove_all(tmp, ec);
  if (ec) return fail(e(tmp, ec));
  if (auto u = zip::unpack(partial(m.id), tmp, opt_.unpack_limits); !u) return u;
  drop_partial(m.id);

  const fs::path target = folder / m.version;
  std::error_code ignored;
  fs::remove_all(target, ignored);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(e(target, std::error_code(errno, std::system_category())));

  // previous first, current last. Should current fail after previous changed, previous gets its
  // old content back: a failed installation leaves both pointers as they were.
  auto cur = current(m.id);
  if (!cur || cur->first == m.version) return set_ptr(dir_, m.id, "current", m.version);
  const fs::path prev_file = folder / "previous";
  const bool had_prev = fs::exists(fs::symlink_status(prev_file, ignored));
  const std::optional<std::string> old_prev = read_small(prev_file);
  if (auto p = set_ptr(dir_, m.id, "previous", cur->first); !p) return p;
  auto done = set_ptr(dir_, m.id, "current", m.version);
  if (!done) {
    if (old_prev)
      (void)replace_file(prev_file, *old_prev);
    else if (!had_prev)
      fs::remove(prev_file, ignored);
  }
  return done;
}

rt::Task<Result<void>> Manager::install_inner(Manifest m) {
  if (!for_this_pc(m)) co_return fail(fmt::format("{} is for {}-{}", m.id, m.os, m.arch));
  if (auto names = check_names(m.id, m.version); !names) co_return names;
  if (auto sig = verify_sig(m); !sig) co_return sig;

  Result<std::string> digest;
  if (is_file_url(m.url)) {
    auto copy = rt::blocking([this](const Manifest& mm) { return copy_local(mm); }, m);
    digest = co_await std::move(copy);
  } else {
    auto fetch = download(m);
    digest = co_await std::move(fetch);
  }
  if (!digest) co_return fail(digest.error());

  auto job = rt::blocking([this](const Manifest& mm, const std::string& d) { return place(mm, d); },
                          m, *digest);
  co_return co_await std::move(job);
}

rt::Task<Result<void>> Manager::install(Manifest m) {
  progress_->ensure(m.id, expected_size(m));
  progress_->state(m.id, "downloading");
  auto inner = install_inner(m);
  Result<void> r = co_await std::move(inner);
  if (r) {
    progress_->state(m.id, "done");
  } else {
    progress_->fail(m.id, install_message(r.error()));
  }
  co_return r;
}

}  // namespace modules
