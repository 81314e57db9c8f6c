/*
 * Works out which parts of the company's set-up this Mac still lacks, carries them out behind a
 * single administrator prompt and keeps a view of the progress for the window. gather compares the
 * hub's status with the Mac, plan turns the facts into rows, and run does the work, reports the
 * rename to the hub and records what was applied. The rows live in VIEW, which the commands read
 * and change while a run is under way, so changes to it go through the guard. BUSY admits one run
 * at a time, and the chrome_busy flag in Deps keeps a run and a Chrome pass apart. A rename can
 * also go alone through rename_task, with its own prompt.
 */
#include "companysetup/companysetup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "info/info.h"
#include "logsafe/logsafe.h"
#include "platform/build.h"
#include "platform/crypto/crypto.h"
#include "setup/setup.h"

namespace companysetup {

using nlohmann::json;

// Empty until something is first shown; readers then get a default CView.
signin::Guarded<std::optional<CView>> VIEW;
// Cleared when a run reaches its end. A declined prompt or an empty plan leaves it as it was.
std::atomic<bool> HOLD{false};
std::atomic<bool> DISMISSED{false};
std::atomic<bool> BUSY{false};
// The name the last successful run applied, kept in memory only, so after a restart the name
// scutil gives decides alone.
signin::Guarded<std::string> LAST_RENAMED;
// rename_task clears this but does not set it, so it has to be set before the task starts.
std::atomic<bool> RENAME_BUSY{false};

namespace {

constexpr const char* kScutil = "/usr/sbin/scutil";
constexpr const char* kWindow = "companysetup";
constexpr const char* kTokenPath = "/os/api/agent/chrome-enrollment";
constexpr const char* kRenamePath = "/os/api/agent/rename-result";
constexpr auto kChromeWait = std::chrono::seconds(1);
constexpr auto kRenamePause = std::chrono::seconds(600);

constexpr const char* kNoToken =
    "The company did not give Chrome its connection code. Try again later.";
constexpr const char* kDeclined =
    "This Mac did not get permission, so nothing was changed. Press the button when you are "
    "ready.";

using base::json_at;
using base::json_text_at;

// Case does not count: "Mac-07" and "mac-07" are one name, and no prompt is spent on the
// difference.
bool same_name(std::string_view a, std::string_view b) {
  return base::ascii_lower(a) == base::ascii_lower(b);
}

std::string local_host_name(const Deps& deps) {
  // A failed scutil gives an empty string, which matches no real name, so the rename is then still
  // wanted unless LAST_RENAMED has it. The trim takes off the newline the tool prints.
  return std::string(base::trim(deps.run(kScutil, {"--get", "LocalHostName"}).value_or("")));
}

// The wanted name is on the Mac already, or the last run applied it.
bool name_in_place(const std::string& wanted, const Deps& deps) {
  return same_name(wanted, local_host_name(deps)) || same_name(wanted, LAST_RENAMED.get());
}

std::string sha_hex(std::string_view text) {
  auto d = crypto::sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return crypto::hex(d);
}

// Reads, changes and stores in one hold of the guard, so two updates cannot overwrite each other.
// The callback must not touch VIEW itself.
void update_view(const std::function<void(CView&)>& change) {
  VIEW.with([&](std::optional<CView>& slot) {
    CView v = slot.value_or(CView{});
    change(v);
    slot = std::move(v);
  });
}

// The (step id, message) pairs of a run; the first message of an id is the one shown.
class Failures {
 public:
  void add(const std::string& id, std::string message) {
    list_.emplace_back(id, std::move(message));
  }
  std::optional<std::string> first(std::string_view id) const {
    for (const auto& [i, m] : list_)
      if (i == id) return m;
    return std::nullopt;
  }
  bool has(std::string_view id) const { return first(id).has_value(); }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

bool has_line(const Batch& b, std::string_view step) {
  return std::any_of(b.lines.begin(), b.lines.end(),
                     [&](const Batch::Line& l) { return l.step == step; });
}

// An elevation on the blocking pool: its answer, or the job's own failure as the error of the
// outer value.
rt::Task<std::expected<Result<int>, std::string>> elevate_job(const Deps& deps, std::string step,
                                                              std::string payload) {
  try {
    // deps is captured by reference and used on a pool thread, so it must outlive the job.
    co_return co_await rt::blocking(
        [&deps](std::string s, std::string p) { return deps.elevate(s, p); }, std::move(step),
        std::move(payload));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("the elevation job failed: {}", e.what()));
  }
}

void log_rename_report(const hub::CallResult& r, const Deps& deps) {
  // A report that does not get through is only logged; the rename's own result stands.
  if (!r) deps.log(fmt::format("rename-result: {}", r.error().display()));
}

}  // namespace

CView view() {
  return VIEW.get().value_or(CView{});
}

std::string view_json(const CView& v) {
  nlohmann::ordered_json out;
  out["phase"] = v.phase;
  out["steps"] = nlohmann::ordered_json::array();
  for (const auto& s : v.steps)
    out["steps"].push_back({{"id", s.id}, {"text", s.text}, {"state", s.state}, {"note", s.note}});
  out["next"] = v.next;
  out["guided"] = nlohmann::ordered_json::array();
  for (const auto& g : v.guided)
    out["guided"].push_back({{"id", g.id}, {"text", g.text}, {"button", g.button}});
  out["error"] = v.error;
  out["pc"] = v.pc;
  out["needs_it"] = v.needs_it;
  // Notes and errors can carry text from outside; bytes that are not valid UTF-8 are replaced
  // here, where the default handler would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string get_company_setup_command() {
  return view_json(view());
}

void company_setup_later_command() {
  DISMISSED = true;
  // Only the phase changes, so the planned rows are kept.
  update_view([](CView& v) { v.phase = "idle"; });
}

void company_setup_done_command() {
  VIEW.set(CView{});
}

// Only reads, and sets a fact just where work is left, so an empty Facts means nothing to do. It
// runs a tool and reads state, which is why run calls it on the blocking pool.
Facts gather(const json& status, const Deps& deps) {
  Facts f;
  if (auto wanted = json_text_at(json_at(status, "rename"), "name");
      wanted && info::valid_pc_name(*wanted) && !name_in_place(*wanted, deps))
    f.rename = *wanted;

  if (const json& look = json_at(status, "pcLook"); !look.is_null()) {
    const std::string person = json_text_at(json_at(status, "person"), "name").value_or("");
    if (auto msg = deps.lock_message(look, person); msg && deps.valid_lock_message(*msg)) {
      const json st = deps.read_state();
      const json& applied = json_at(st, "msg");
      // The state holds the digest of the message last applied, not its text. A missing or
      // non-string entry counts as not applied, and any change in the text makes the step due
      // again.
      if (!applied.is_string() || applied.get<std::string>() != sha_hex(*msg)) f.lockmsg = *msg;
    }
  }

  if (deps.chrome_named(status)) {
    f.install_chrome = !deps.chrome_installed();
    // Being enrolled and having the policy written each count as connected, so either one is
    // enough to drop this part.
    f.connect_chrome = deps.chrome_enroll() && !deps.personal() && !deps.chrome_enrolled() &&
                       !deps.chrome_policy_written();
  }
  return f;
}

// Installing and connecting share the one row "chrome", even though they become two lines in the
// batch.
std::vector<Step> plan(const Facts& facts) {
  std::vector<Step> steps;
  auto add = [&](const char* id, std::string text) {
    steps.push_back({.id = id, .text = std::move(text), .state = "todo", .note = ""});
  };
  if (facts.rename) add("rename", fmt::format("Name this PC {}", *facts.rename));
  if (facts.lockmsg) add("lockmsg", "Show the company wallpaper and lock-screen message");
  if (facts.install_chrome && facts.connect_chrome)
    add("chrome", "Install Work Chrome (Google's own installer) and connect it to the company");
  else if (facts.install_chrome)
    add("chrome", "Install Work Chrome (Google's own installer)");
  else if (facts.connect_chrome)
    add("chrome", "Connect Work Chrome to the company");
  return steps;
}

void show_company_setup_window(shell::Shell& sh) {
  // There is one window at most: a second call brings the open one to the front.
  if (sh.has_window(kWindow)) {
    (void)sh.show_window(kWindow);
    (void)sh.focus_window(kWindow);
    return;
  }
  shell::WindowConfig w;
  w.label = kWindow;
  w.url = shell::page_url("company-setup.html");
  w.title = std::string(build::kProduct);
  w.width = 760;
  w.height = 640;
  w.min_width = 640;
  w.min_height = 520;
  w.resizable = true;
  w.centered = true;
  // Like the check-in window, it only ever shows the agent's own pages.
  w.on_navigate = [](const shell::Navigation& nav) { return shell::is_own_page(nav.url); };
  if (!sh.create_window(std::move(w))) return;
  (void)sh.focus_window(kWindow);
}

void close_company_setup(shell::Shell& sh) {
  if (sh.has_window(kWindow)) (void)sh.close_window(kWindow);
}

// ---- The run -----------------------------------------------------------------------------------

std::string Batch::text() const {
  // Writes one line per step, the name, a tab and the payload, with no newline at the end. A
  // newline inside a payload would start a false step, so it travels as the byte 0x1F: the payload
  // "Hi" and "there" on two lines stays one line.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].step;
    out += '\t';
    for (char c : lines[i].payload) out += c == '\n' ? '\x1f' : c;
  }
  return out;
}

// Bit i of the code stands for line i, and bit 7 fails every line. With the lines rename, lockmsg,
// chrome-install and chrome-enroll, code 5 (bits 0 and 2) gives rename and chrome; code 12 (bits 2
// and 3) gives chrome once, as both lines share that id. Code 0 gives an empty list.
std::vector<std::string> Batch::failed_steps(uint32_t code) const {
  std::vector<std::string> ids;
  auto add = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // run builds four lines at most, so no line reaches bit 7; the modulo only keeps the shift
  // within the width of the code.
  for (size_t i = 0; i < lines.size(); ++i)
    if ((code >> (i % 32)) & 1u) add(lines[i].id);
  if (code & 128u)
    for (const auto& l : lines) add(l.id);
  return ids;
}

// Counts code points, not bytes, by skipping UTF-8 continuation bytes, so the cut never splits a
// character. For "héllo" and n = 2 it stops at the first l, at byte 3, and returns the three bytes
// of "hé".
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

rt::Task<void> run(hub::Device device, json status, std::shared_ptr<modules::Manager> manager,
                   const Deps& deps) {
  // The exchange tests and claims the flag in one step, so of two runs started together one
  // returns at once.
  if (BUSY.exchange(true)) co_return;

  // A Chrome pass writes the same package and asks for its own prompt: wait until it ends, then
  // keep its flag so that none starts until this run's own pass.
  std::optional<CView> before;
  while (deps.chrome_busy->exchange(true)) {
    if (!before) {
      // Taken on the first turn only, before the rows change; later turns would save the "working"
      // view instead.
      before = view();
      update_view([](CView& v) {
        v.phase = "working";
        for (auto& s : v.steps) s.state = "working";
      });
    }
    co_await deps.sleep(kChromeWait);
  }
  // Both flags are held from here on, and every return below has to call this first, or no later
  // run can start.
  auto release = [&] {
    deps.chrome_busy->store(false);
    BUSY = false;
  };

  // Gathered after the wait, because the Chrome pass may have installed or connected Chrome in the
  // meantime.
  const Facts f = co_await rt::blocking([&deps, &status] { return gather(status, deps); });
  std::vector<Step> steps = plan(f);
  if (steps.empty()) {
    // Nothing is left (a Chrome pass may have done it): the view shown before the wait is back.
    if (before) VIEW.set(*before);
    release();
    co_return;
  }
  for (auto& s : steps) s.state = "working";
  update_view([&](CView& v) {
    v.phase = "working";
    v.steps = steps;
    v.error.clear();
  });

  // The order of the lines matters: the helper's exit code names failed steps by their place in
  // this list.
  Batch batch;
  Failures fails;
  if (f.rename) batch.lines.push_back({"rename", "rename", *f.rename});
  if (f.lockmsg) batch.lines.push_back({"lockmsg", "lockmsg", *f.lockmsg});

  std::shared_ptr<setup::Progress> progress = manager->progress();
  std::optional<Package> package;
  if (f.install_chrome) {
    // An empty optional means Chrome is already there: no line is added, and the step counts as
    // done unless connecting fails.
    Result<std::optional<Package>> prepared = co_await deps.prepare_chrome(progress);
    if (!prepared) {
      fails.add("chrome", prepared.error());
    } else if (*prepared) {
      package = std::move(**prepared);
      // The line carries only the path, so package has to stay alive until the elevated step has
      // answered.
      batch.lines.push_back({"chrome", "chrome-install", package->path});
    }
  }

  // Without Chrome there is nothing to connect, so a failed preparation also skips the token
  // request.
  if (f.connect_chrome && !fails.has("chrome")) {
    hub::CallResult reply = co_await deps.call(device, kTokenPath, std::nullopt);
    std::string why;
    if (!reply) {
      why = fmt::format("token request: {}", reply.error().display());
    } else {
      const json& t = json_at(reply->value, "token");
      std::string token = t.is_string() ? t.get<std::string>() : "";
      // Registered before anything below can log, so that the token is masked if it turns up in a
      // message.
      if (!token.empty()) logsafe::add_secret(token);
      if (deps.usable_token(token))
        batch.lines.push_back({"chrome", "chrome-enroll", std::move(token)});
      else
        why = "hub returned no usable token";
    }
    if (!why.empty()) {
      deps.log(fmt::format("company setup: {}", why));
      // The person sees this fixed text and the cause goes to the log. An install line already in
      // the batch still runs, but the shared row shows this message, as the first one for an id
      // wins.
      fails.add("chrome", kNoToken);
    }
  }

  bool declined = false;
  if (!batch.lines.empty()) {
    // The answer has layers: the outer error is the job's own failure, the inner one a prompt that
    // was cancelled or could not be shown, and the value is the helper's exit code.
    auto answer = co_await elevate_job(deps, "setup-batch", batch.text());
    if (!answer) {
      for (const auto& l : batch.lines) fails.add(l.id, answer.error());
    } else if (!*answer && answer->error() == "cancelled") {
      declined = true;
    } else if (!*answer) {
      for (const auto& l : batch.lines)
        fails.add(l.id, fmt::format("Could not ask for permission: {}", answer->error()));
    } else {
      const int code = **answer;
      // The cast keeps the bits of a negative code: -1 has all of them set and so fails every
      // line.
      for (const auto& id : batch.failed_steps(static_cast<uint32_t>(code)))
        fails.add(id, fmt::format("This step did not finish (code {}).", code));
    }
  }
  // Noted now because the reset below empties the optional, while the row still needs its final
  // state.
  const bool had_package = package.has_value();
  package.reset();  // the file goes, whatever the outcome

  if (declined) {
    update_view([](CView& v) {
      v.phase = "offer";
      for (auto& s : v.steps) s.state = "todo";
      v.error = kDeclined;
    });
    if (had_package) progress->fail("chrome", kDeclined);
    release();
    co_return;
  }

  if (f.rename) {
    std::optional<json> body;
    if (auto m = fails.first("rename")) {
      // Made valid UTF-8 before the cut, since first_chars counts characters by their lead bytes.
      body = json{{"state", "failed"}, {"error", first_chars(base::utf8_lossy(*m), kReportChars)}};
    } else if (has_line(batch, "rename")) {
      // From now on name_in_place holds for this name even if scutil should still give the old
      // one.
      LAST_RENAMED.set(*f.rename);
      body = json{{"state", "applied"}};
    }
    if (body) log_rename_report(co_await deps.call(device, kRenamePath, std::move(body)), deps);
  }

  // Recorded only after the step went through. When it failed, or when this write does, the digest
  // still differs and the next gather offers the message again.
  if (f.lockmsg && has_line(batch, "lockmsg") && !fails.has("lockmsg")) {
    if (auto w = deps.set_state("msg", sha_hex(*f.lockmsg)); !w)
      deps.log(fmt::format("company setup: lock message not recorded: {}", w.error()));
  }

  if (had_package) {
    if (auto m = fails.first("chrome"))
      progress->fail("chrome", *m);
    else
      progress->state("chrome", "done");
  }

  update_view([&](CView& v) {
    // The phase says that the run is over, not that all went well; failures stand in the rows.
    v.phase = "allset";
    for (auto& s : v.steps) {
      if (auto m = fails.first(s.id)) {
        s.state = "failed";
        s.note = first_chars(base::utf8_lossy(*m), kNoteChars);
      } else {
        s.state = "done";
      }
    }
    v.guided.clear();
  });

  HOLD = false;
  // The flags go before the pass is awaited, so that it finds chrome_busy free.
  release();
  if (f.install_chrome || f.connect_chrome) co_await deps.chrome_pass(device, manager);
}

// ---- PC rename ---------------------------------------------------------------------------------

rt::Task<void> rename_task(hub::Device device, std::string name, const Deps& deps) {
  // A name the Mac has already needs no prompt.
  const bool in_place =
      co_await rt::blocking([&deps](std::string n) { return name_in_place(n, deps); }, name);
  // Stays empty for a name already in place too, so the hub hears "applied" without a prompt.
  std::string error;
  if (!in_place) {
    auto answer = co_await elevate_job(deps, "rename", name);
    if (!answer)
      error = answer.error();
    else if (!*answer)
      error =
          answer->error() == "cancelled" ? "The person did not allow the change" : answer->error();
    else if (**answer != 0)
      error = fmt::format("helper exit {}", **answer);
  }
  json body = error.empty() ? json{{"state", "applied"}}
                            : json{{"state", "failed"},
                                   {"error", first_chars(base::utf8_lossy(error), kReportChars)}};
  log_rename_report(co_await deps.call(device, kRenamePath, std::move(body)), deps);
  // RENAME_BUSY stays set through this pause, whatever the outcome, which keeps a refused or
  // failed rename from prompting again at once. deps must live until the pause is over.
  co_await deps.sleep(kRenamePause);
  RENAME_BUSY = false;
}

}  // namespace companysetup
