// A folder frozen for a test's time, so that creating or removing entries in it fails.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace testsupport {

// A folder whose entries cannot be removed or added while this lives: immutable for root (who
// passes every permission check), read-only for anyone else.
class Frozen {
 public:
  explicit Frozen(std::filesystem::path p) : path_(std::move(p)) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(path_, std::filesystem::perms(0555));
      ok_ = true;
      return;
    }
    ok_ = set(true);
  }
  ~Frozen() {
    if (!ok_) return;
    if (::geteuid() != 0)
      std::filesystem::permissions(path_, std::filesystem::perms(0755));
    else
      set(false);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace testsupport
