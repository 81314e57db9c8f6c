#include "platform/shell/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return args.size() >= n; });
  }
};

// A folder whose full socket path is far too long for a socket address (108 bytes).
fs::path deep_folder(const fs::path& base) {
  fs::path p = base;
  for (int i = 0; i < 4; ++i) p /= std::string(60, static_cast<char>('a' + i));
  fs::create_directories(p);
  return p;
}

// Connects as a client, sends raw bytes, half-closes, and returns the whole answer.
std::string raw_exchange(const fs::path& sock, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

// Standard error (where the instance logs) sent into a file for the object's life.
class CapturedStderr {
 public:
  explicit CapturedStderr(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // What was written since the last call.
  std::string take() {
    std::fflush(stderr);
    std::ifstream in(file_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

 private:
  fs::path file_;
  int saved_ = -1;
  size_t seen_ = 0;
};

std::string framed(const std::string& body, std::optional<uint32_t> claimed = std::nullopt) {
  uint32_t n = claimed.value_or(static_cast<uint32_t>(body.size()));
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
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
  ASSERT_EQ(stat(shell::instance_lock(sock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shell::instance_lock(sock), dir.path / "instance.lock");

  std::vector<std::string> args = {"/x/orvantis-agent", "orvantis-agent://enroll?code=a b",
                                   "\"; rm -rf /\"", std::string("\xff\xfe", 2)};
  auto sent = shell::hand_over(sock, args, "/home/someone");
  EXPECT_TRUE(sent) << sent.error();
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.args[0][1], args[1]);
  EXPECT_EQ(got.args[0][2], args[2]);
  EXPECT_EQ(got.args[0][3], "\xEF\xBF\xBD\xEF\xBF\xBD");  // invalid UTF-8 arrives replaced
  EXPECT_EQ(got.cwds[0], "/home/someone");
}

TEST(Instance, LargeHandOversArriveWholeUpToTheCapAndAreRefusedAboveIt) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  Received got;
  auto server = shell::InstanceServer::listen(sock, got.callback());
  ASSERT_TRUE(server) << server.error();

  std::string mib(1 << 20, 'x');
  for (size_t i = 0; i < mib.size(); i += 997) mib[i] = static_cast<char>('a' + i % 26);
  std::string near_cap(shell::kMaxHandOver - 100, 'y');
  for (const std::string* big : {&mib, &near_cap}) {
    auto sent = shell::hand_over(sock, {"/x/orvantis-agent", *big}, "/w");
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_TRUE(got.args[0][1] == mib) << got.args[0][1].size();
  EXPECT_TRUE(got.args[1][1] == near_cap) << got.args[1][1].size();

  // Above the cap the second start refuses before connecting, and says why.
  auto over = shell::hand_over(sock, {std::string(shell::kMaxHandOver, 'z')}, "/w");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("more than the 16777216 allowed"), std::string::npos) << over.error();
  // The instance refuses a length above the cap without reading on.
  EXPECT_EQ(raw_exchange(sock, framed("{}", shell::kMaxHandOver + 1)), "error: too large\n");
  EXPECT_EQ(got.args.size(), 2u);
}

TEST(Instance, PathsTooLongForASocketAddressWork) {
  TempDir dir;
  fs::path folder = deep_folder(dir.path);
  auto sock = shell::instance_socket(folder);
  ASSERT_GT(sock.string().size(), sizeof(sockaddr_un::sun_path));
  Received got;
  auto server = shell::InstanceServer::listen(sock, got.callback());
  ASSERT_TRUE(server) << server.error();
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(shell::InstanceServer::listen(sock));
  auto again = shell::claim(sock, {"/x/orvantis-agent", "orvantis-work://a"}, "/w");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, nullptr);  // handed over, not a second instance
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.args[0][1], "orvantis-work://a");
  server->reset();
  EXPECT_FALSE(fs::exists(sock));
}

TEST(Instance, NoListenerMeansNoHandOver) {
  TempDir dir;
  auto sent = shell::hand_over(shell::instance_socket(dir.path), {"a"}, "/");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("instance: no agent listens on ")) << sent.error();
}

TEST(Instance, TheLockDecidesAndAStaleSocketIsReplaced) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  Received got;
  {
    auto first = shell::InstanceServer::listen(sock, got.callback());
    ASSERT_TRUE(first);
    auto second = shell::InstanceServer::listen(sock, got.callback());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "instance: another instance is running");
  }
  // A socket file whose owner is gone: bound by hand and never listened on, lock free.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto again = shell::claim(sock, {"prog"}, "/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, nullptr);
  // A later claim now hands over to it.
  auto later = shell::claim(sock, {"prog", "x"}, "/");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, nullptr);
}

TEST(Instance, ALockHolderThatCannotBeReachedIsNeverJoinedBySecondInstance) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  // Another process's lock on the folder, with no one listening: a stale socket file is there.
  int lock = open(shell::instance_lock(sock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  auto r = shell::claim(sock, {"prog"}, "/", 200ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("another agent holds " + shell::instance_lock(sock).string() +
                           " but cannot be reached"),
            std::string::npos)
      << r.error();
  EXPECT_TRUE(fs::exists(sock));  // not the claimant's to remove
  close(lock);
  auto now_free = shell::claim(sock, {"prog"}, "/", 200ms);
  ASSERT_TRUE(now_free) << now_free.error();
  EXPECT_NE(*now_free, nullptr);
}

TEST(Instance, HandOversBeforeTheCallbackAreKeptAndDeliveredInOrder) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  auto server = shell::claim(sock, {"first"}, "/");
  ASSERT_TRUE(server && *server);
  for (const char* a : {"one", "two", "three"}) {
    auto sent = shell::hand_over(sock, {"prog", a}, std::string("/") + a);
    ASSERT_TRUE(sent) << sent.error();
  }
  Received got;
  (*server)->set_callback(got.callback());
  ASSERT_TRUE(got.wait_for(3));
  EXPECT_EQ(got.args[0][1], "one");
  EXPECT_EQ(got.args[1][1], "two");
  EXPECT_EQ(got.args[2][1], "three");
  EXPECT_EQ(got.cwds[2], "/three");
  ASSERT_TRUE(shell::hand_over(sock, {"prog", "four"}, "/"));
  ASSERT_TRUE(got.wait_for(4));
  EXPECT_EQ(got.args[3][1], "four");
}

TEST(Instance, JunkMessagesAreAnsweredWithAnErrorLoggedAndNeverDelivered) {
  TempDir dir;
  auto sock = shell::instance_socket(dir.path);
  CapturedStderr err(dir.path / "stderr");
  Received got;
  auto server = shell::InstanceServer::listen(sock, got.callback());
  ASSERT_TRUE(server);
  const std::string malformed = "instance: refused a malformed hand-over: ";
  const std::string broke_off =
      "instance: a hand-over broke off: the peer closed the connection early\n";
  struct Case {
    std::string bytes;
    std::string answer;
    std::string logged;  // the start of the one line logged
  } cases[] = {
      {framed("not json"), "error: malformed\n", malformed},
      {framed(R"({"args": 5})"), "error: malformed\n", malformed},
      {framed(R"({"args": [1, 2]})"), "error: malformed\n", malformed},
      {framed("[]"), "error: malformed\n", malformed},
      {framed(R"({"args": ["a"], "cwd": 7})"), "error: malformed\n", malformed},
      {framed(""), "error: malformed\n", malformed},
      // The old line format reads as a huge length.
      {"not json\n", "error: too large\n",
       "instance: refused a hand-over of 1852797984 bytes, more than the 16777216 allowed\n"},
      {framed(R"({"args": ["a"]})", 100), "", broke_off},  // ends early: no answer
      {std::string("\0\0", 2), "", broke_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(raw_exchange(sock, c.bytes), c.answer);
    // Logged before the answer or the close that the exchange waited for.
    std::string line = err.take();
    EXPECT_TRUE(line.starts_with(c.logged)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  // Still serving after the junk, and a hand-over taken is logged with its size.
  EXPECT_TRUE(shell::hand_over(sock, {"prog"}, "/"));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.args.size(), 1u);
  EXPECT_EQ(err.take(), "instance: a later start handed over 1 arguments (27 bytes)\n");
}
