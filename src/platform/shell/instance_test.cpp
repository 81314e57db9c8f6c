#include "platform/shell/instance.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;
  shell::InstanceCallback callback() {
    return [this](const std::vector<std::string>& a, const std::string& c) {
      std::lock_guard lock(mu);
      args.push_back(a);
      cwds.push_back(c);
      cv.notify_all();
    };
  }
};

// Sends raw bytes as a client and returns the answer line.
std::string raw_exchange(const fs::path& sock, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(Instance, SecondStartHandsOverArgumentsVerbatim) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  Received got;
  auto server = shell::InstanceServer::listen(sock, got.callback());
  ASSERT_TRUE(server) << server.error();

  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> args = {"/x/orvantis-agent", "orvantis-agent://enroll?code=a b",
                                   "\"; rm -rf /\"", std::string("\xff\xfe", 2)};
  EXPECT_TRUE(shell::hand_over(sock, args, "/home/someone"));
  std::unique_lock lock(got.mu);
  ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.args.empty(); }));
  EXPECT_EQ(got.args[0][1], args[1]);
  EXPECT_EQ(got.args[0][2], args[2]);
  EXPECT_EQ(got.args[0][3], "\xEF\xBF\xBD\xEF\xBF\xBD");  // invalid UTF-8 arrives replaced
  EXPECT_EQ(got.cwds[0], "/home/someone");
}

TEST(Instance, NoListenerMeansNoHandOver) {
  TempDir dir;
  EXPECT_FALSE(shell::hand_over(shell::instance_socket(dir.path), {"a"}, "/"));
}

TEST(Instance, LiveInstanceRefusesASecondListenerAndStaleSocketIsReplaced) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  Received got;
  {
    auto first = shell::InstanceServer::listen(sock, got.callback());
    ASSERT_TRUE(first);
    auto second = shell::InstanceServer::listen(sock, got.callback());
    EXPECT_FALSE(second);
  }
  // A socket file whose owner is gone: bound by hand and never listened on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto again = shell::InstanceServer::listen(sock, got.callback());
  EXPECT_TRUE(again) << (again ? "" : again.error());
}

TEST(Instance, JunkMessagesAreAnsweredWithAnErrorAndNeverDelivered) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  Received got;
  auto server = shell::InstanceServer::listen(sock, got.callback());
  ASSERT_TRUE(server);
  for (std::string junk : {"not json\n", "{\"args\": 5}\n", "{\"args\": [1, 2]}\n", "[]\n"})
    EXPECT_EQ(raw_exchange(sock, junk), "error\n") << junk;
  // Still serving after the junk.
  EXPECT_TRUE(shell::hand_over(sock, {"prog"}, "/"));
  std::unique_lock lock(got.mu);
  ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.args.empty(); }));
  EXPECT_EQ(got.args.size(), 1u);
}
