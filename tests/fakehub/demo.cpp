#include "fakehub/demo.h"

#include <openssl/evp.h>
#include <zip.h>

#include <ctime>

#include <fmt/format.h>

#include "fakehub/modsign.h"

namespace fakehub {

namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

// The entries' time, 2026-01-01T00:00:00Z, so equal inputs make equal archives (ZIP keeps it
// as local time: equal under one time zone).
constexpr time_t kEntryTime = 1767225600;

// Pseudo-random bytes (splitmix64) from a seed: incompressible, and the same for the same seed.
std::string pad_bytes(uint64_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed;
  for (uint64_t i = 0; i < n; i += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (uint64_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
  }
  return out;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  return h;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string zip_text(zip_error_t* e) {
  std::string out = zip_error_strerror(e);
  zip_error_fini(e);
  return out;
}

struct File {
  std::string_view name;
  const std::string& data;
  uint32_t mode;  // Unix type and permission bits
};

// A ZIP archive of the files, each stored, with its Unix mode and the fixed time.
Result<std::string> zip_in_memory(std::initializer_list<File> files) {
  zip_error_t err;
  zip_error_init(&err);
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) return fail(fmt::format("zip: {}", zip_text(&err)));
  // The archive frees its source when it closes; the buffer is read back after that.
  zip_source_keep(buffer.get());
  ArchivePtr za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!za) {
    zip_source_free(buffer.get());  // the reference zip_open_from_source did not take
    return fail(fmt::format("zip: {}", zip_text(&err)));
  }
  zip_error_fini(&err);
  for (const File& f : files) {
    zip_source_t* src = zip_source_buffer(za.get(), f.data.data(), f.data.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za.get(), std::string(f.name).c_str(), src,
                                         ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
                          : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      return fail(fmt::format("zip: {}: {}", f.name, zip_strerror(za.get())));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za.get(), i, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, f.mode << 16) != 0 ||
        zip_file_set_mtime(za.get(), i, kEntryTime, 0) != 0)
      return fail(fmt::format("zip: {}: {}", f.name, zip_strerror(za.get())));
  }
  if (zip_close(za.get()) != 0) return fail(fmt::format("zip: {}", zip_strerror(za.get())));
  za.release();  // closed and freed

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(buffer.get()) != 0)
    return fail(fmt::format("zip: {}", zip_error_strerror(zip_source_error(buffer.get()))));
  std::string out(st.size, '\0');
  zip_int64_t got = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return fail("zip: short read");
  return out;
}

}  // namespace

std::string demo_script(std::string_view version, bool healthy) {
  if (!healthy) {
    return fmt::format(
        "#!/bin/sh\n"
        "# The development hub's demo module {0}, broken on purpose: it ends at once, so the\n"
        "# agent finds it not ready and rolls the update back.\n"
        "echo \"demo {0} is broken: exits at once\"\n"
        "exit 1\n",
        version);
  }
  // The module's standard input is /dev/null, so it waits for SIGTERM (the agent's stop),
  // not for the end of its input; sleep is in its process group and gets the signal too.
  return fmt::format(
      "#!/bin/sh\n"
      "# The development hub's demo module {0}: runs until it is stopped or the agent is gone.\n"
      "echo \"demo {0} running\"\n"
      "trap 'echo \"demo {0} stopping\"; exit 0' TERM INT HUP\n"
      "while kill -0 \"$PPID\" 2>/dev/null; do\n"
      "  sleep 1\n"
      "done\n",
      version);
}

Result<DemoModule> make_demo(std::string_view version, bool healthy, uint64_t pad) {
  const std::string script = demo_script(version, healthy);
  const std::string padding = pad_bytes(pad, fnv1a(version) ^ (healthy ? 0 : 1));
  auto archive = zip_in_memory({{kDemoEntry, script, 0100755}, {kDemoPadName, padding, 0100644}});
  if (!archive) return fail(archive.error());

  DemoModule d;
  d.version = std::string(version);
  d.healthy = healthy;
  d.manifest = {{"id", kDemoId},
                {"version", d.version},
                {"os", "macos"},
                {"arch", "aarch64"},
                {"entry", kDemoEntry},
                {"args", nlohmann::json::array()},
                {"sha256", sha256_hex(*archive)},
                {"size", archive->size()}};
  if (auto s = sign_manifest(d.manifest); !s) return fail(s.error());
  d.archive = std::make_shared<const std::string>(std::move(*archive));
  return d;
}

// ---- The sample PC look ------------------------------------------------------------------------

const std::string& dev_look_template() {
  static const std::string text = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2880 1800">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#14202c"/>
      <stop offset="1" stop-color="#24384d"/>
    </linearGradient>
  </defs>
  <rect width="2880" height="1800" fill="url(#sky)"/>
  <g id="theme-north"><rect y="1560" width="2880" height="240" fill="#2e8b57"/></g>
  <g id="theme-south"><rect y="1560" width="2880" height="240" fill="#d2691e"/></g>
  <text x="240" y="760" font-family="Inter" font-size="200" font-weight="700"
        fill="#ffffff">{{PC_NAME}}</text>
  <text x="244" y="920" font-family="Inter" font-size="96" letter-spacing="12"
        fill="#9fb3c8">{{OFFICE}}</text>
  <text x="244" y="1080" font-family="Inter" font-size="64" fill="#d9e2ec">{{ASSIGNED_TO}}</text>
  <text x="244" y="1420" font-family="Inter" font-size="56" fill="#d9e2ec">{{SUPPORT}}</text>
</svg>
)svg";
  return text;
}

nlohmann::json dev_look(std::string_view origin, std::string_view theme) {
  return {{"name", "ORV-MAC-01"},
          {"lockMessage", "This Mac belongs to ORVANTIS. Found it? Call +351 210 000 100."},
          {"wallpaper",
           {{"url", fmt::format("{}{}", origin, kDevLookPath)},
            {"sha256", sha256_hex(dev_look_template())},
            {"tokens",
             {{"OFFICE", "Lisbon"},
              {"OFFICE_THEME", std::string(theme)},
              {"SUPPORT", "IT help: ext. 5100 \u00b7 it@orvantis.com"}}}}}};
}

}  // namespace fakehub
