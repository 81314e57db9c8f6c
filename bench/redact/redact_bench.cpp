// Redaction throughput on 8 KiB log lines with 64 live secrets, beside `grep -F -f` looking for
// the same 64 secrets in the same lines (one file, page-cached). Both rates are bytes of log per
// second of wall time; grep runs as a child process over the file on every iteration.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "logsafe/logsafe.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr size_t LINES = 4096;
constexpr size_t LINE_BYTES = 8192;  // with its line feed

struct Data {
  fs::path dir, log, secrets;
  std::vector<std::string> lines;   // without line feeds, as the pump hands them to redact
  std::vector<std::string> tokens;  // the 64 secrets
  size_t bytes = 0;                 // size of the log file
  size_t leaked = 0;                // lines that carry one of the secrets

  ~Data() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Data make() {
  Data d;
  std::string tmpl = (fs::temp_directory_path() / "bench-redact-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  d.dir = tmpl;
  d.log = d.dir / "data.log";
  d.secrets = d.dir / "secrets.txt";

  std::mt19937_64 rng(2024);
  auto pick = [&](std::string_view alphabet, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  auto num = [&](uint64_t below) { return std::to_string(rng() % below); };
  const std::string b64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string hex = "0123456789abcdef";
  for (int i = 0; i < 64; ++i) d.tokens.push_back(pick(b64url, 43));

  // What the agent's own log is made of; a few fragments carry something to redact.
  auto fragment = [&]() -> std::string {
    switch (rng() % 16) {
      case 0:
        return "hub: POST /os/api/agent/status 200 in " + num(900) + " ms";
      case 1:
        return "signin: tick phase online next in 5 s";
      case 2:
        return "modules: notes 1." + num(20) + "." + num(9) + " running pid " + num(99999);
      case 3:
        return "update: feed https://hub.orvantis.example/os/api/agent/feed checked";
      case 4:
        return "attendance: state In since 17671" + num(99999);
      case 5:
        return "http: retry " + num(3) + " of 3 after a timeout of 10 s";
      case 6:
        return "posture: disk encryption on, firewall on, screen lock after 300 s";
      case 7:
        return "store: read device entry, 412 bytes";
      case 8:
        return "shell: window app shown at 1280x800 on display 1";
      case 9:
        return "modules: downloaded 48213 bytes, sha256 " + pick(hex, 64);
      case 10:
        return "hub: GET /os/api/agent/session?t=" + pick(b64url, 22) + " 200";
      case 11:
        return "signin: pairing code is " + num(999999);
      case 12:
        return "companysetup: step wallpaper done, 3 of 9, about 40 s left";
      case 13:
        return "chrome: policy written to /Library/Managed Preferences/com.google.Chrome";
      case 14:
        return "modules: monitor exited with status 0 after 3600 s, restarting";
      default:
        return "work: window opened https://apps.orvantis.example/desk?tab=" + num(7);
    }
  };

  std::ofstream out(d.log, std::ios::binary);
  for (size_t i = 0; i < LINES; ++i) {
    std::string line;
    bool leak = rng() % 64 == 0;
    size_t leak_at = rng() % (LINE_BYTES - 200);
    while (line.size() < LINE_BYTES - 1) {
      if (leak && line.size() >= leak_at) {
        line += "session " + d.tokens[rng() % d.tokens.size()] + " ";
        leak = false;
        ++d.leaked;
      }
      line += fragment() + " ";
    }
    line.resize(LINE_BYTES - 1);
    out << line << '\n';
    d.lines.push_back(std::move(line));
  }
  std::ofstream sec(d.secrets, std::ios::binary);
  for (auto& t : d.tokens) sec << t << '\n';
  d.bytes = LINES * LINE_BYTES;
  return d;
}

const Data& data() {
  static const Data d = make();
  return d;
}

void register_secrets() {
  for (auto& t : data().tokens) logsafe::add_secret(t);
}

void BM_Redact(benchmark::State& state) {
  const Data& d = data();
  if (state.range(0) == 0 && !logsafe::SECRETS.list().empty()) {
    state.SkipWithError("secrets already registered; run the 0-secret case first");
    return;
  }
  if (state.range(0) > 0) {
    register_secrets();
    // The work is real only if every leaked secret is masked.
    for (auto& line : d.lines)
      for (auto& t : d.tokens)
        if (logsafe::redact(line).find(t) != std::string::npos) {
          state.SkipWithError("a secret was left in a line");
          return;
        }
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = d.lines[i++ % d.lines.size()];
    std::string out = logsafe::redact(line);
    benchmark::DoNotOptimize(out.data());
    bytes += line.size() + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["secrets"] = static_cast<double>(logsafe::SECRETS.list().size());
}
BENCHMARK(BM_Redact)->Arg(0)->Arg(64)->UseRealTime();

// Hostile and odd texts beside plain log text of the same size, with the 64 secrets listed as in
// a running agent. Lines from the pump are at most 8 KiB; longer texts reach redact through the
// JSON walk and the recent-error list. The figure to compare is per_byte, the time per byte: every
// shape should stay within 3 times that of "plain" at the same size (run.sh prints the ratios).
std::string shape(std::string_view name, size_t size) {
  std::mt19937_64 rng(77);
  auto random = [&](std::string_view alphabet) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  auto repeat = [&](std::string_view unit) {
    std::string s;
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
  };
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string letters = lower + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (name == "plain") {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += data().lines[i % data().lines.size()] + ' ';
    s.resize(size);
    return s;
  }
  // One word run in which a key name recurs and no digit ever comes.
  if (name == "key") return repeat("key");
  if (name == "spinning") return repeat("spinning");
  if (name == "pin_dash") return repeat("pin-");
  if (name == "key_is") return repeat("keyis ");
  // Every key name in one run without a digit: each key pass has a name at its start.
  if (name == "key_names") return repeat("pincodetokensecretpasscodepasswordotpseedkey");
  // The same as words of 45 bytes, and two names to a short word.
  if (name == "key_names_words") return repeat("pincodetokensecretpasscodepasswordotpseedkey ");
  if (name == "key_pin_words") return repeat("keypin ");
  // Key names now and then inside long runs of random letters: one case, then both cases (a blob).
  if (name == "lower_letters") return random(lower);
  if (name == "mixed_letters") return random(letters);
  // Base64 without digits, and a URL-safe token alphabet with them.
  if (name == "base64_no_digit") return random(letters + "+/=");
  if (name == "base64url") return random(letters + "0123456789-_");
  // Runs with many inner slashes, split into pieces.
  if (name == "slashes") return repeat("a/");
  // Markers and headers over and over.
  if (name == "markers") return repeat("#t=n=t=");
  if (name == "bearer") return repeat("bearer ");
  if (name == "separators") return repeat("pin:\"[(-_=key is ");
  // '=' with and without a marker letter before it, and values masked close together.
  if (name == "equals") return repeat("=");
  if (name == "n_equals") return repeat("n=");
  if (name == "key_values") return repeat("pin1234 ");
  if (name == "headers") return repeat("x-kor-");
  // Pieces between slashes that are blobs, each masked on its own.
  if (name == "blob_pieces") return repeat("abcdefghijklmnopqrstuvwxyzabcde1/");
  // The listed secrets themselves, back to back.
  if (name == "secrets") {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += data().tokens[i % data().tokens.size()] + ' ';
    s.resize(size);
    return s;
  }
  std::abort();
}

void BM_Shape(benchmark::State& state, const char* name) {
  register_secrets();
  const std::string text = shape(name, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = logsafe::redact(text);
    benchmark::DoNotOptimize(out.data());
  }
  const auto bytes = static_cast<double>(state.iterations() * text.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["per_byte"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#define SHAPE(name) \
  BENCHMARK_CAPTURE(BM_Shape, name, #name)->Arg(8 << 10)->Arg(512 << 10)->UseRealTime()
SHAPE(plain);
SHAPE(key);
SHAPE(spinning);
SHAPE(pin_dash);
SHAPE(key_is);
SHAPE(key_names);
SHAPE(key_names_words);
SHAPE(key_pin_words);
SHAPE(lower_letters);
SHAPE(mixed_letters);
SHAPE(base64_no_digit);
SHAPE(base64url);
SHAPE(slashes);
SHAPE(markers);
SHAPE(bearer);
SHAPE(separators);
SHAPE(equals);
SHAPE(n_equals);
SHAPE(key_values);
SHAPE(headers);
SHAPE(blob_pieces);
SHAPE(secrets);

// One grep over the whole file per iteration; its count is checked so the run is known to be real.
void BM_GrepF(benchmark::State& state) {
  const Data& d = data();
  // Not /dev/null: grep treats that as -q and would stop at the first match.
  const fs::path out = d.dir / "grep.out";
  const std::string log = d.log.string(), secrets = d.secrets.string();
  const char* argv[] = {"grep", "-F", "-c", "-f", secrets.c_str(), log.c_str(), nullptr};
  char lc_all[] = "LC_ALL=C";
  std::vector<char*> env{lc_all};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "LC_ALL=") env.push_back(*e);
  env.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "grep", &fa, nullptr, const_cast<char**>(argv), env.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid) {
      state.SkipWithError("grep could not run");
      return;
    }
  }
  std::ifstream in(out);
  size_t count = 0;
  in >> count;
  if (count != d.leaked) state.SkipWithError("grep found another number of lines");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
  state.counters["lines_matched"] = static_cast<double>(count);
}
BENCHMARK(BM_GrepF)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
