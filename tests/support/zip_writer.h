// Real ZIP archives written by libzip, for the tests that read and unpack them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// libzip names its archive type "struct zip", which would clash with the namespace zip.
#define zip kor_libzip_archive
#include <zip.h>
#undef zip

namespace testsupport {

enum class ZipMethod { store, deflate, bzip2 };

// One entry; a name ending in "/" is a folder, whose data and method are not used.
struct ZipEntry {
  std::string name;
  std::string data;  // for a symlink, its target
  // Unix file type and permission bits. Without them the entry is made as on DOS, where there
  // are none (libzip itself would give a Unix 0666 file, 0777 folder).
  std::optional<uint32_t> mode;
  ZipMethod method = ZipMethod::store;
};

namespace zipwriter_detail {

struct Discard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FreeSource {
  void operator()(zip_source_t* src) const { zip_source_free(src); }
};

inline zip_int32_t libzip_method(ZipMethod m) {
  switch (m) {
    case ZipMethod::deflate:
      return ZIP_CM_DEFLATE;
    case ZipMethod::bzip2:
      return ZIP_CM_BZIP2;
    case ZipMethod::store:
      break;
  }
  return ZIP_CM_STORE;
}

}  // namespace zipwriter_detail

// Writes the entries, in order and with names as given, to file; the archive's bytes, or empty
// after a failure (reported to the running test).
inline std::string write_zip(const std::filesystem::path& file,
                             const std::vector<ZipEntry>& entries) {
  int err = 0;
  std::unique_ptr<zip_t, zipwriter_detail::Discard> za(
      zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    ADD_FAILURE() << file << ": libzip error " << err;
    return {};
  }
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(za.get(), e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      std::unique_ptr<zip_source_t, zipwriter_detail::FreeSource> src(
          zip_source_buffer(za.get(), e.data.data(), e.data.size(), 0));
      if (!src) {
        ADD_FAILURE() << e.name << ": " << zip_strerror(za.get());
        return {};
      }
      idx = zip_file_add(za.get(), e.name.c_str(), src.get(), ZIP_FL_ENC_UTF_8);
      if (idx >= 0) {
        src.release();  // the archive owns it now
        if (zip_set_file_compression(za.get(), idx, zipwriter_detail::libzip_method(e.method), 0) !=
            0) {
          ADD_FAILURE() << e.name << ": " << zip_strerror(za.get());
          return {};
        }
      }
    }
    if (idx < 0) {
      ADD_FAILURE() << e.name << ": " << zip_strerror(za.get());
      return {};
    }
    if (zip_file_set_external_attributes(za.get(), idx, 0, e.mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                         e.mode ? *e.mode << 16 : 0) != 0) {
      ADD_FAILURE() << e.name << ": " << zip_strerror(za.get());
      return {};
    }
  }
  if (zip_close(za.get()) != 0) {
    ADD_FAILURE() << file << ": " << zip_strerror(za.get());
    return {};  // still open: discarded
  }
  za.release();  // closed and freed by zip_close
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace testsupport
