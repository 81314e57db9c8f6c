// The hub status dispatcher with recording doubles and a session held: for any reply, each
// component is called exactly when the reply's keys ask for it, with what they hold, and the
// process-wide state ends as the rules say. The rules are read here on their own, not through
// the dispatcher's readers. Every reply runs twice: on a PC whose company is not known yet and on
// one whose company is known.
//
// Input: the reply's JSON text (a text that is not JSON is skipped).
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "chrome/chrome.h"
#include "companysetup/companysetup.h"
#include "info/info.h"
#include "main/status.h"
#include "modules/modules.h"
#include "onedoor/onedoor.h"
#include "pclook/pclook.h"
#include "platform/testhooks.h"
#include "posture/posture.h"
#include "scratch.h"
#include "support/status_state.h"

using nlohmann::json;

namespace {

// LLVMFuzzerInitialize() writes this value into the clock file, so the checks on stored times and
// on the lock window can compare exact numbers.
constexpr int64_t kNow = 1'750'000'000;

// Each dependency leaves its trace here. Lists are used where order or content is compared,
// counters where only the number of calls matters; `calls` must stay empty for any reply.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<std::optional<std::string>> ownership;
  std::vector<std::string> stops;
  std::vector<std::string> renames;
  std::vector<std::string> look_persons;
  int chrome = 0, specs = 0, postures = 0, locks = 0, sign_outs = 0, purges = 0, gathers = 0;

  // The lambdas capture `this`, so the Recorder must outlive the returned StatusDeps and anything
  // that copies them.
  agent::StatusDeps deps() {
    agent::StatusDeps d;
    d.has_handle = [] { return true; };
    d.log = [this](const std::string& line) { logs.push_back(line); };
    d.chrome_named = [](const json& r) { return chrome::chrome_named(r); };
    d.start_chrome_pass = [this](hub::Device, std::shared_ptr<modules::Manager>) { ++chrome; };
    // Records the value and also passes it on, since run() checks the process-wide onedoor flags
    // after the dispatch and not just the call.
    d.set_ownership = [this](std::optional<std::string> o) {
      ownership.push_back(o);
      onedoor::set_ownership(o);
    };
    d.gather = [this](const json&) {
      ++gathers;
      return companysetup::Facts{};
    };
    // The plan is always empty, so a call to show_company_setup would be wrong for any reply and
    // shows up in `calls`.
    d.plan = [](const companysetup::Facts&) { return std::vector<companysetup::Step>{}; };
    d.show_company_setup = [this] { calls.push_back("show_company_setup"); };
    d.run = [](const std::string&, const std::vector<std::string>&) {
      return std::optional<std::string>();
    };
    d.stop_module = [this](modules::Manager&, const std::string& id) { stops.push_back(id); };
    d.start_specs_upload = [this](hub::Device) { ++specs; };
    d.start_rename = [this](hub::Device, std::string name) { renames.push_back(name); };
    // Yields no look whatever the reply holds, so a pclook pass has nothing to start with, and the
    // recorded person is the only trace.
    d.parse_look = [this](const json&, const std::string& person) {
      look_persons.push_back(person);
      return std::optional<pclook::Look>();
    };
    d.start_pclook_pass = [this](hub::Device, pclook::Look) { calls.push_back("pclook_pass"); };
    d.start_posture_pass = [this](hub::Device) { ++postures; };
    // Always fails, so each lock attempt must also leave a "lock: lock failed" line in the log.
    d.lock_screen = [this]() -> Result<void> {
      ++locks;
      return fail("lock failed");
    };
    d.epoch_of = [](std::string_view s) { return posture::epoch_of(s); };
    d.sign_out_local = [this](signin::Ctl& c) {
      ++sign_outs;
      c.session_slot.set(std::nullopt);
    };
    d.gate_hit = [this](signin::Ctl&, const std::string&, const std::string&, bool) {
      calls.push_back("gate_hit");
    };
    d.purge_monitor_data = [this](modules::Manager&) { ++purges; };
    d.has_manifest = [](const modules::Manager&, const std::string&) { return true; };
    d.installed = [](const modules::Manager&, const std::string&) { return true; };
    return d;
  }
};

// Gives a shared null for a non-object or an absent key, so lookups can be chained on a reply of
// any shape: at(at(reply, "lock"), "requestedAt") is null even when the reply is an array.
// Otherwise the reference points into `v`, which must stay alive.
const json& at(const json& v, const char* key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

std::optional<std::string> text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The module list: modules.want when an array, else modules when an array.
std::optional<std::vector<std::string>> ids_of(const json& reply) {
  const json* list = nullptr;
  // An empty array still counts as a list: ASSIGNED then holds an empty vector and ASSIGNED_DIRTY
  // is set, whereas no array at all leaves both unset.
  if (at(at(reply, "modules"), "want").is_array())
    list = &at(at(reply, "modules"), "want");
  else if (at(reply, "modules").is_array())
    list = &at(reply, "modules");
  if (!list) return std::nullopt;
  std::vector<std::string> ids;
  // An entry is a string or an object with a string "id"; others are skipped and duplicates stay.
  // ["sync", {"id": "monitor"}, 7] gives sync and monitor.
  for (const json& e : *list) {
    if (auto t = text(e))
      ids.push_back(*t);
    else if (auto id = text(at(e, "id")))
      ids.push_back(*id);
  }
  return ids;
}

// Reads the request time in seconds from an integer or a date text; other kinds, fractions
// included, give nothing.
std::optional<int64_t> lock_request(const json& reply) {
  const json& v = at(at(reply, "lock"), "requestedAt");
  if (v.is_number_integer()) {
    int64_t n;
    if (v.is_number_unsigned()) {
      // A value of 2^63 or more does not fit int64_t, so it is refused before the cast could turn
      // it negative.
      if (v.get<uint64_t>() >= (uint64_t{1} << 63)) return std::nullopt;
      n = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      n = v.get<int64_t>();
    }
    // Numbers above 100'000'000'000 are taken as milliseconds: 1'750'000'000'000 becomes
    // 1'750'000'000, while 1'750'000'000 stays as it is.
    return n > 100'000'000'000 ? n / 1000 : n;
  }
  // The length test must come first, as it makes the two index reads valid. "2025-06-15T15:06:40"
  // has exactly the 19 characters needed.
  if (auto s = text(v);
      s && s->size() >= 19 && (*s)[4] == '-' && ((*s)[10] == 'T' || (*s)[10] == ' '))
    return posture::epoch_of(*s);
  return std::nullopt;
}

// The limit of 24 counts kept characters, not those read, so dropped ones use up no room: "left at
// 5!" becomes "leftat5". A missing or non-string reason gives an empty text.
std::string reason_of(const json& order) {
  std::string out;
  for (char c : text(at(order, "reason")).value_or("")) {
    if (out.size() == 24) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      out.push_back(c);
  }
  return out;
}

// One App serves every input, so whatever a reply changes in it lasts until run() sets it again.
std::shared_ptr<agent::App> app() {
  static const std::shared_ptr<agent::App> made = [] {
    auto a = std::make_shared<agent::App>();
    auto c = std::make_shared<signin::Ctl>(signin::Hooks{}, settings::Settings{}, std::nullopt,
                                           "0.2.17", signin::kOffline, "qr");
    std::lock_guard lock(a->ctl_mu);
    a->ctl_slot = std::move(c);
    return a;
  }();
  return made;
}

void run(const json& reply, bool known_before) {
  // Both the reset and the new session have to come before the dispatch: the previous run may have
  // changed the globals, and its sign_out_local may have emptied the session slot.
  testsupport::reset_status_state(known_before);
  auto a = app();
  a->ctl_slot->session_slot.set(
      signin::Session{.token = "tok-0123456789", .expires_at = "", .person = "Ann"});
  const hub::Device device{.id = "dev-1",
                           .origin = "https://team.example.com",
                           .tenant = "acme",
                           .person = "Ann",
                           .seed = "c2VlZA=="};
  Recorder rec;
  agent::on_hub_status(a, device, reply, rec.deps());

  const std::optional<std::string> ownership = text(at(at(reply, "device"), "ownership"));
  // Without an ownership text the earlier knowledge stands; with one, only "company" makes it
  // known, so "personal" turns a known company back to unknown.
  const bool known = ownership ? *ownership == "company" : known_before;
  FUZZ_CHECK(onedoor::COMPANY_KNOWN == known);
  FUZZ_CHECK(rec.ownership.size() == 1 && rec.ownership[0] == ownership);
  FUZZ_CHECK(onedoor::PERSONAL == (ownership == std::optional<std::string>("personal")));

  FUZZ_CHECK(rec.chrome == (chrome::chrome_named(reply) ? 1 : 0));
  const json& profile = at(reply, "workProfile");
  FUZZ_CHECK(onedoor::PROFILE.get() ==
             (profile.is_object() ? std::optional<json>(profile) : std::nullopt));
  FUZZ_CHECK(agent::LAST_STATUS.get() == reply);

  // The offer: with an empty plan it only clears the hold.
  FUZZ_CHECK(rec.gathers == (known ? 1 : 0));
  FUZZ_CHECK(!companysetup::HOLD);

  const auto ids = ids_of(reply);
  bool runner = true;
  if (ids) {
    auto named = [&](const char* id) { return std::count(ids->begin(), ids->end(), id) > 0; };
    // The runner is off only when "profiles" is listed with neither "sync" nor "plurio". A reply
    // with no list leaves it on.
    if (!named("sync") && !named("plurio") && named("profiles")) runner = false;
    std::vector<std::string> assigned;
    // Three ids collapse into "sync", other unknown ids are dropped, and the result is sorted
    // without duplicates: ["profiles", "monitor", "sync"] gives ["monitor", "sync"].
    for (const std::string& id : *ids) {
      std::string as = id == "monitor"                                      ? "monitor"
                       : id == "sync" || id == "plurio" || id == "profiles" ? "sync"
                                                                            : "";
      if (!as.empty() && std::count(assigned.begin(), assigned.end(), as) == 0)
        assigned.push_back(as);
    }
    std::sort(assigned.begin(), assigned.end());
    FUZZ_CHECK(agent::ASSIGNED.get() == std::optional(assigned));
  } else {
    FUZZ_CHECK(!agent::ASSIGNED.get().has_value());
  }
  FUZZ_CHECK(agent::ASSIGNED_DIRTY == ids.has_value());
  FUZZ_CHECK(modules::SYNC_RUNNER == runner);
  FUZZ_CHECK(rec.stops == (runner ? std::vector<std::string>{} : std::vector<std::string>{"sync"}));

  FUZZ_CHECK(rec.specs == 1 && info::LAST_SPECS == kNow);

  const auto name = text(at(at(reply, "rename"), "name"));
  const bool rename = name && known && info::valid_pc_name(*name);
  FUZZ_CHECK(rec.renames ==
             (rename ? std::vector<std::string>{*name} : std::vector<std::string>{}));
  // The recording start_rename never finishes a rename, so the busy flag is still up after the
  // dispatch.
  FUZZ_CHECK(companysetup::RENAME_BUSY == rename);

  if (known && !at(reply, "pcLook").is_null()) {
    const std::string person = text(at(at(reply, "person"), "name")).value_or("");
    FUZZ_CHECK(rec.look_persons == std::vector<std::string>{person});
  } else {
    FUZZ_CHECK(rec.look_persons.empty());
  }

  std::vector<std::string> logs;
  int locks = 0;
  const json& collect = at(at(reply, "posture"), "collect");
  // Only a JSON true counts; 1 or "true" starts no posture pass.
  const bool posture = known && collect.is_boolean() && collect.get<bool>();
  FUZZ_CHECK(rec.postures == (posture ? 1 : 0));
  FUZZ_CHECK(posture::LAST_POSTURE == (posture ? kNow : 0));

  const auto t = known ? lock_request(reply) : std::nullopt;
  // Due from 900 seconds before kNow to 60 seconds after it, both ends included. The 128-bit sum
  // keeps `*t + 901` from overflowing when the reply holds a time near the int64_t limit.
  const bool due = t && *t > 0 && static_cast<__int128>(*t) < kNow + 61 &&
                   kNow < static_cast<__int128>(*t) + 901;
  if (due) {
    logs.push_back("lock: screen lock requested by the hub");
    logs.push_back("lock: lock failed");
    ++locks;
  }
  // What is remembered is the request's own time, not the time it was carried out.
  FUZZ_CHECK(agent::LAST_LOCK == (due ? *t : 0));

  const json& order = at(reply, "signout");
  const bool sign_out = known && order.is_object();
  // The logs are compared as a whole, so order counts: a due lock request comes before the
  // sign-out. A reply with both, and "lock": true in the order, gives two lock attempts and four
  // lines.
  if (sign_out) {
    logs.push_back("signout: ordered by the hub (" + reason_of(order) + ")");
    if (at(order, "lock") == json(true)) {
      logs.push_back("lock: lock failed");
      ++locks;
    }
  }
  FUZZ_CHECK(rec.sign_outs == (sign_out ? 1 : 0));
  FUZZ_CHECK(rec.locks == locks);
  FUZZ_CHECK(rec.logs == logs);

  // Only an explicit false purges; an absent key reads as null, which is not equal to false.
  FUZZ_CHECK(rec.purges == (at(at(reply, "modules"), "monitored") == json(false) ? 1 : 0));
  FUZZ_CHECK(rec.calls.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(testhooks::enabled());
  const auto clock = fuzz::scratch() / "clock";
  // The temporary stream closes at the end of this statement, so the time is on disk before the
  // environment variable names the file.
  std::ofstream(clock) << kNow;
  setenv("KOR_TEST_CLOCK", clock.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parsing with exceptions off marks bad text as discarded instead of throwing.
  const json reply = json::parse(fuzz::text_of(data, size), nullptr, false);
  if (reply.is_discarded()) return 0;
  run(reply, false);
  run(reply, true);
  return 0;
}
