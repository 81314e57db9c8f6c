// Module archives: a reader of ZIP files (ZIP64 included) and an unpacker that writes an
// archive's entries beneath one folder and nowhere else.
//
// Only what a module archive needs is accepted: entries stored or deflated, none encrypted. The
// central directory is the archive's word on names, sizes and modes. Texts of the reader start
// with "zip: "; file-system failures of the unpacker name the entry's path inside the folder and
// the system's text ("a: Not a directory"). A Reader and its Streams belong to one thread at a
// time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"

namespace zip {

inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;

// One entry of the central directory, in archive order.
struct Entry {
  std::string raw;               // the name's bytes as stored, a NUL byte read as a space
  std::string name;              // raw when it is UTF-8, otherwise raw read as code page 437
  uint64_t size = 0;             // declared uncompressed size
  uint64_t compressed = 0;       // declared compressed size
  uint16_t method = 0;           // compression method number as stored
  bool encrypted = false;        // any kind of encryption
  std::optional<uint32_t> mode;  // Unix file type and permission bits, when made on Unix (not 0)
  bool folder = false;           // raw ends with "/" or "\"
  bool symlink = false;          // mode marks a symbolic link
};

// The entry's name as UTF-8: raw itself when it is well-formed UTF-8, otherwise each byte read
// as code page 437 (bytes below 0x80 stay as they are, so separators and dots never change).
std::string decode_name(std::string_view raw);

// Nothing when the entry's data can be read (stored or deflated, not encrypted); otherwise
// "zip: <raw name>: Compression method not supported" or "... Encryption method not supported".
Result<void> readable(const Entry& e);

// The place a name stands for beneath a folder, as a relative path: "/" and "\" separate parts,
// empty and "." parts are dropped, ".." takes back the part before it; "" is the folder itself.
// Fails with "unsafe path in zip" for a name that begins with a separator (a root) or with a
// drive prefix (an ASCII letter and ":", as "C:x"), or whose ".." climbs above the top.
Result<std::string> safe_path(std::string_view name);

// The uncompressed data of one entry, read in chunks. It never yields more than the entry's
// declared size: the first byte beyond it fails the read. The end (a read of 0 bytes) comes
// only after the data matched the declared size and CRC-32. Needs its Reader alive.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Fills the front of buf (not empty); the number of bytes, 0 at the end, or the reader's text
  // ("zip: <raw name>: CRC error", "... Zip archive inconsistent", ...).
  Result<size_t> read(std::span<char> buf);

 private:
  friend class Reader;
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Opens an archive file read-only and lists its central directory. A file that is not a ZIP
  // archive, a truncated one or one that cannot be read fails with the reader's text
  // ("zip: Not a zip archive", "zip: Can't open file: No such file or directory", ...).
  static Result<Reader> open(const std::filesystem::path& file);

  const std::vector<Entry>& entries() const;

  // Opens entry i's data; fails for an index past the end and for an entry readable() refuses.
  Result<Stream> stream(size_t i) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bounds on what one archive may unpack to. Both are checked on the declared sizes before
// anything is written; the bytes written are then held to each entry's declared size.
struct Limits {
  uint64_t total_bytes = uint64_t{2} << 30;  // sum of the files' uncompressed sizes
  uint64_t entries = 20000;                  // entries in the central directory
};

// Writes every entry of the archive beneath folder, in archive order. First the whole central
// directory is checked, in order, and the first failure is returned before anything is made:
// "zip holds more than <n> entries", "unsafe path in zip" (see safe_path; also a file entry
// that names the folder itself), "symlinks not allowed in modules", an entry readable()
// refuses, "zip unpacks to more than <n> bytes". Then folder is made when missing (with its
// parents) and opened without following a link at its place; every folder and file beneath it
// is opened with openat2 under RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, one part at a time,
// following no link. A folder entry (raw ending with a separator) and
// the parents of a file are made with mode 0777 before the umask. A file is created afresh
// with mode 0666 before the umask: whatever stood at its place is unlinked first (a link there
// is removed, never followed; a folder there is an error), so of two entries with one name the
// last wins. A file with a Unix mode then gets that mode's permission bits (04755 -> 0755).
// A failure midway leaves what was written so far.
Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& folder,
                    const Limits& limits = {});

}  // namespace zip
