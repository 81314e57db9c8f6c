// What the benches that time child processes share: a run to its end under /usr/bin/time, the
// comparison driver's command line, and the figures they print.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace benchsupport {

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

struct Run {
  bool ok = false;
  double secs = 0;
  long max_rss_kib = 0;
  std::string out;  // standard output, when asked for
};

// Runs the program to its end under /usr/bin/time, which reports its peak resident size: a
// child spawned straight from this process would carry this process's own high-water mark into
// its figure (the memory it shares until exec counts as its own), so the small measuring program
// stands between. Standard output goes to capture (when given), standard error through.
inline Run run(const std::vector<std::string>& argv, std::string_view tag,
               const std::filesystem::path* capture = nullptr) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / fmt::format("{}-{}", tag, ::getpid());
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture)
    posix_spawn_file_actions_addopen(&fa, 1, capture->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fmt::print(stderr, "{}: {}\n", args[0], std::strerror(rc));
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ok) fmt::print(stderr, "{} failed (status {})\n", argv[0], status);
  r.max_rss_kib = std::strtol(slurp_file(report).c_str(), nullptr, 10);
  std::filesystem::remove(report);
  if (capture) r.out = slurp_file(*capture);
  return r;
}

// Seconds since t0 on the monotonic clock.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of the values; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The comparison's command line, "<work folder> [rounds]" (5 rounds unless given): runs
// bench(the work folder made absolute, rounds, this program's own path, for its child runs), or
// prints the usage and answers 2.
inline int comparison_main(
    int argc, char** argv,
    const std::function<int(const std::filesystem::path&, int, const std::string&)>& bench) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: {} <work folder> [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 5;
  if (rounds < 1) return 2;
  return bench(std::filesystem::absolute(argv[1]), rounds,
               std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace benchsupport
