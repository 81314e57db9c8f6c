/*
 * Plays the server side of the agent's API on a fake hub: the constructor registers handlers for
 * pairing, status, check-in, sessions, specs, Chrome enrolment and the module feed. They share one
 * State object, held by shared pointer in their closures and guarded by its mutex. A request that
 * breaks a rule gets a 400 and leaves a line in the fault list that tests read. Pairings and
 * check-ins start as waiting; a test call or a /dev page then plays the phone or the head and
 * changes their step, and the agent's next poll picks the result up. serve_dev adds those /dev
 * pages and publishes a demo module.
 */
#include "fakehub/agent.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "fakehub/pin.h"
#include "fakehub/shapes.h"

namespace fakehub {

namespace {

using nlohmann::json;

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUpperAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kMixedAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The parameters of a query text in order ("a=1&b=2" gives (a,1), (b,2)); no decoding, as the
// agent never encodes these values.
std::vector<std::pair<std::string, std::string>> params(std::string_view query) {
  // A part without "=" becomes a name with an empty value, and just the first "=" splits:
  // "a=b=c&d" gives (a,"b=c"), (d,""). A trailing "&" adds nothing, while a leading one gives an
  // empty pair, which the strict callers then refuse.
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // With no "&" left, amp is npos and substr takes the whole rest; the loop has to stop on it
    // below, since npos + 1 would wrap to 0 and the same part would be read for ever.
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(part), "");
    } else {
      out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// A target without "?" and one that ends in "?" both give an empty text, so status() treats
// "/status?" as a plain request too.
std::string query_of(const Record& r) {
  size_t q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// An empty text passes, so a caller that needs at least one character checks the length itself.
bool all_of(std::string_view s, std::string_view alphabet) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Upper-case digits fail. The length is the exact number of characters, not of bytes: 32 here
// means a 16-byte hash.
bool lower_hex(std::string_view s, size_t n) {
  return s.size() == n && all_of(s, "0123456789abcdef");
}

// Registered for seven methods in the constructor, so that a request with the wrong method reaches
// chrome_enrollment and is recorded as a fault.
constexpr const char* kChromeEnrollPath = "/os/api/agent/chrome-enrollment";

Reply chrome_not_found() {
  return Reply::json(404, {{"error", "not_found"}});
}

// ---- Posture ----------------------------------------------------------------------------------

// The posture keys a specs body may carry on top of the PC's facts, each with its shape:
// encrypted and gatekeeper booleans, xprotect 1 to 20 of A-Z, a-z, 0-9, "." and "-", lastUpdate
// YYYY-MM-DD. The broken rule, or nothing.
std::optional<std::string> posture_fault(const std::string& key, const json& v) {
  // Each branch returns for its key, so the last return is met just by a key that has no branch.
  if (key == "encrypted" || key == "gatekeeper") {
    if (!v.is_boolean()) return key + " is not a boolean";
    return std::nullopt;
  }
  if (key == "xprotect") {
    constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
    if (!v.is_string()) return key + " is not a text";
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty() || t.size() > 20 || !all_of(t, allowed)) return key + " is not a version";
    return std::nullopt;
  }
  if (key == "lastUpdate") {
    if (!v.is_string()) return key + " is not a text";
    const auto& t = v.get_ref<const std::string&>();
    bool date = t.size() == 10;
    // The loop stops at the first wrong character because date is part of its condition. It checks
    // the shape alone: "2024-05-01" passes, "2024-5-01" already fails on its length, and month and
    // day ranges are not looked at. The cast matters, as isdigit is undefined for negative char
    // values.
    for (size_t i = 0; date && i < t.size(); ++i)
      date = (i == 4 || i == 7) ? t[i] == '-' : std::isdigit(static_cast<unsigned char>(t[i]));
    if (!date) return key + " is not YYYY-MM-DD";
    return std::nullopt;
  }
  return "unknown key " + key;
}

// specs_upload asks this before posture_fault, so the two lists must stay equal: a key added only
// here would be refused as unknown, and one added only there would never get to its check.
bool is_posture_key(const std::string& key) {
  return key == "encrypted" || key == "gatekeeper" || key == "xprotect" || key == "lastUpdate";
}

Reply text_reply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

}  // namespace

// Turns Unix seconds into UTC text by integer arithmetic alone, without the C library's time
// functions and their shared buffers or time zone.
std::string iso_time(int64_t t) {
  int64_t days = t / 86400, sod = t % 86400;
  // Division rounds towards zero, so a time before 1970 needs a step down to the day it belongs
  // to: -1 gives day 0 and second -1, corrected to day -1 and second 86399, which prints as
  // 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Days are now counted from 1 March of year 0, which puts the leap day at the end of a counted
  // year. An era is 400 years, or 146097 days, after which the calendar repeats. For t = 0: z =
  // 719468, era = 4, doe = 135080.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For t = 0: (135080 - 92 + 3 - 0) / 365 = 369,
  // and doy = 135080 - 134774 = 306, the day within the year that began on 1 March.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on always hold 153 days, hence the factors. For doy = 306: mp = 1532 /
  // 153 = 10, d = 306 - 306 + 1 = 1 and m = 1, that is 1 January.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the counted year but belong to the next calendar year: 369 + 1600 +
  // 1 = 1970.
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod % 3600 / 60,
                     sod % 60);
}

// Everything the handlers remember. The closures registered on the hub hold it by shared pointer,
// so it stays alive for them even when the Agent itself is gone.
struct Agent::State {
  // Not owned. The constructor sets it before it registers the first handler, and the methods use
  // it without a null check.
  Hub* hub = nullptr;

  // Shared by pairings and check-ins; only a check-in ever becomes Collected. No timer moves
  // anything to Expired: whoever next looks at a waiting entry past its time changes it then.
  enum class Step { Waiting, Approved, Refused, Expired, Collected };

  // One pairing attempt, from the agent's start request to the answer its polls get. Entries are
  // never removed, so old codes keep their outcome.
  struct Round {
    std::string code;
    std::string public_key;  // raw 32 bytes
    std::string tenant;
    std::string label;
    // 0 to 99, sent to the agent as a JSON number without padding.
    int number = 0;
    // Unix seconds. The last valid second is included, as expiry is tested with now > expires.
    int64_t expires = 0;
    Step step = Step::Waiting;
    std::string error;  // refused with it
    // Empty until the round is approved.
    std::string device_id;
    PairApproval approval;
  };
  // The defaults describe a device that reached the hub without a pairing: its entry is made on
  // first use, not pending and with no approval to report.
  struct Pc {
    std::string person = "Ana Lima";
    std::string person_id = "p-1";
    // Kept apart from approval: decline_pc changes the approval text and leaves this as it is, so
    // a declined PC is still refused sessions as pending.
    bool pending = false;
    std::string approval;  // "", "pending", "approved", "declined" or "expired"
    std::string asked_name, asked_role, decided_by;
    bool checked_in = false;
    // Empty for a PC that was not paired here; claim_start then accepts whatever code is sent.
    std::string pair_code;  // the claim this PC may make
  };
  // One QR check-in. The device is stored so that just the PC that started it can poll its code.
  struct Checkin {
    std::string code;
    std::string device;
    int64_t expires = 0;
    Step step = Step::Waiting;
    std::string reason;
  };

  // Guards every value below.
  mutable std::mutex mu;
  // Its extra member is merged over each status reply, and the /dev switches work by writing into
  // it.
  Policy policy;
  // Served as it stands, without a check that it is JSON; set_feed may put anything here.
  std::string feed = R"({"modules":[]})";
  // The demo module in the feed, when feed_is_demo (the feed is then made from it per request,
  // with the hub's origin in its url).
  DevOptions dev;
  std::optional<DemoModule> demo;
  bool feed_is_demo = false;
  int demo_published = 0;  // versions made so far: the next is "1.{demo_published}"
  Claim claim = Claim::Waiting;
  std::string claim_by = "Bo Head";
  std::vector<Round> rounds;
  std::map<std::string, Pc> pcs;
  std::vector<Checkin> checkins;
  std::vector<std::string> tokens;
  // One line per refused request, as "METHOD path: rule".
  std::vector<std::string> faults;
  size_t ended = 0;
  size_t plain_asks = 0;              // status requests without a query
  std::optional<Reply> plain_answer;  // their standing answer; none: the status reply
  // The newest accepted report only; each upload replaces the one before.
  std::optional<json> specs;
  Reply chrome_answer = chrome_not_found();
  size_t chrome_requests = 0;
  std::vector<json> rename_results;  // bodies of the rename reports that met the rules
  bool chrome_wanted = false;
  bool chrome_route = false;  // the package path's standing reply is installed
  int next_device = 1;
  std::string newest_device;     // the device of the newest approved pairing
  std::set<std::string> proven;  // devices whose next session request has a proof (a right PIN)
  // Seeded afresh in each process, so codes and tokens differ between runs. It is not
  // synchronised, so random_text has to be called with mu held.
  std::mt19937_64 rng{std::random_device{}()};
  // Serialises publications, so versions reach the feed in the order of their numbers.
  std::mutex publish_mu;

  std::string random_text(std::string_view alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  }

  // With mu held.
  Reply bad(const Record& r, const std::string& rule) {
    // The same rule goes to the test, through faults(), and to the agent, in the reply. Callers
    // return the result at once, so the first broken rule is the one that is named.
    faults.push_back(fmt::format("{} {}: {}", r.method, r.path, rule));
    return Reply::json(400, {{"error", "bad_request"}, {"rule", rule}});
  }

  // With mu held. The PC of a device; a device the hub was given directly counts as approved.
  Pc& pc(const std::string& id) { return pcs[id]; }

  // With mu held: a new session for the device's person.
  json session(const std::string& device, int64_t now) {
    // Every call makes another token and nothing takes an old one out of the list, so its size
    // counts the sessions ever started.
    std::string token = "tok-" + random_text(kMixedAlnum, 24);
    tokens.push_back(token);
    return {{"session", {{"token", token}, {"expiresAt", iso_time(now + policy.session_ttl)}}},
            {"person", {{"name", pc(device).person}}},
            {"ownership", "company"}};
  }

  // Needs mu. Walks from the newest round back, expiring overdue ones on the way and stopping at
  // the first that still waits. With A waiting until 100 and a newer B approved, a call at 101
  // skips B, expires A and returns null. The pointer goes into the vector, so it must not be kept
  // past the lock or a new round.
  Round* newest_waiting_round(int64_t now) {
    for (auto it = rounds.rbegin(); it != rounds.rend(); ++it) {
      if (it->step == Step::Waiting && now > it->expires) it->step = Step::Expired;
      if (it->step == Step::Waiting) return &*it;
    }
    return nullptr;
  }
  // The same walk for check-ins, with the same limits on the pointer. It looks at all devices
  // together, so with two PCs waiting the one that asked last is chosen.
  Checkin* newest_waiting_checkin(int64_t now) {
    for (auto it = checkins.rbegin(); it != checkins.rend(); ++it) {
      if (it->step == Step::Waiting && now > it->expires) it->step = Step::Expired;
      if (it->step == Step::Waiting) return &*it;
    }
    return nullptr;
  }

  // Used both to register the archive's route and to write its address into the feed, so the two
  // cannot drift apart.
  static std::string demo_path(const std::string& version) {
    return fmt::format("/dev/modules/{}-{}.zip", kDemoId, version);
  }

  // With mu held: the feed as it is served now.
  std::string feed_text() const {
    // set_feed clears the flag but leaves demo in place, so both have to be tested.
    if (!feed_is_demo || !demo) return feed;
    // A copy, so the address made for this request does not end up in the stored manifest.
    json m = demo->manifest;
    m["url"] = hub->origin() + demo_path(demo->version);
    return json{{"modules", json::array({m})}}.dump();
  }

  // Makes the next demo version and puts it into the feed. publish_mu is held throughout and taken
  // before mu, never the other way round; mu itself is held only to read the settings and to store
  // the result, so other requests are answered while the archive is built.
  Result<std::string> publish_demo(bool healthy) {
    std::lock_guard serial(publish_mu);
    int n;
    uint64_t pad, rate;
    {
      std::lock_guard g(mu);
      // The number is used up only on success: the first version is "1.0", and if making it fails
      // the next attempt is "1.0" again.
      n = demo_published;
      pad = dev.demo_pad;
      rate = dev.demo_rate;
    }
    auto d = make_demo(fmt::format("1.{}", n), healthy, pad);
    if (!d) return fail(d.error());
    // The route has to exist before the feed names it, or an agent that reads the feed in between
    // would be sent to an address with no archive. The handler holds its own pointer to the
    // archive, so a later publication does not change what this version's address serves.
    hub->on("GET", demo_path(d->version), [archive = d->archive, rate](const Record&) {
      Reply r;
      r.content_type = "application/zip";
      r.body = *archive;
      // A rate of 0 keeps the reply's own default.
      if (rate > 0) r.rate = rate;
      return r;
    });
    std::lock_guard g(mu);
    // n is still current here, because publish_mu kept other publications out while mu was free.
    demo_published = n + 1;
    demo = std::move(*d);
    feed_is_demo = true;
    return demo->version;
  }

  // ---- Endpoints ----------------------------------------------------------------------------

  Reply pair_start(const Record& r) {
    int64_t now = hub->now();
    std::string origin = hub->origin();
    std::lock_guard g(mu);
    // A PC that is still pairing has no device id yet, so a signed request at this point is a
    // mistake of the agent.
    if (has_signature_headers(r)) return bad(r, "pairing is not signed");
    if (r.header("content-type") != "application/json") return bad(r, "content-type");
    auto body = canonical_object(r.body);
    if (!body) return bad(r, "body is not a compact object with ascending keys");
    if (!keys_are(*body, {"agentVersion", "label", "platform", "publicKey", "tenant"}))
      return bad(r, "keys");
    // Once this loop has passed, the typed reads below cannot throw on a value that is not a text.
    for (auto& [k, v] : body->items())
      if (!v.is_string()) return bad(r, k + " is not a text");
    if ((*body)["platform"] != "mac") return bad(r, "platform");
    // Decoded here and stored raw, the form in which approve_pairing hands it to the hub.
    auto key = unbase64((*body)["publicKey"].get<std::string>());
    if (!key || key->size() != 32) return bad(r, "publicKey");

    Round round;
    round.code = random_text(kAlnum, 10);
    round.public_key = *key;
    round.tenant = (*body)["tenant"];
    round.label = (*body)["label"];
    round.number = static_cast<int>(rng() % 100);
    round.expires = now + policy.pair_ttl;
    // Built before the round is moved into the list; afterwards round.code could be empty.
    json reply = {{"code", round.code},
                  {"url", fmt::format("{}/os/auth/device?pair={}", origin, round.code)},
                  {"expiresAt", iso_time(round.expires)},
                  {"number", round.number}};
    rounds.push_back(std::move(round));
    return Reply::json(201, reply);
  }

  // Answers the agent's poll for one code. Polling changes nothing but an overdue round, so an
  // approved pairing gives the same answer each time it is asked.
  Reply pair_status(const Record& r) {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    if (has_signature_headers(r)) return bad(r, "pairing is not signed");
    if (!r.body.empty() || r.header("content-type")) return bad(r, "a poll has no body");
    auto q = params(query_of(r));
    // The code has to be the only parameter; an extra one is a fault even when the code is right.
    if (q.size() != 1 || q[0].first != "code") return bad(r, "query is code=...");
    auto it = std::find_if(rounds.begin(), rounds.end(),
                           [&](const Round& x) { return x.code == q[0].second; });
    if (it == rounds.end()) return Reply::json(404, {{"error", "unknown_code"}});
    // With a round that expires at 1300, a poll at 1300 still says waiting and one at 1301 says
    // expired.
    if (it->step == Step::Waiting && now > it->expires) it->step = Step::Expired;
    switch (it->step) {
      case Step::Waiting:
        return Reply::json(200, {{"state", "waiting"}});
      case Step::Expired:
        return Reply::json(410, {{"state", "expired"}});
      case Step::Refused:
        return Reply::json(403, {{"error", it->error}});
      // Approved is what is left, since rounds are never marked Collected.
      default:
        break;
    }
    // Read from the round and not from the PC's entry, so a later decision of the head shows in
    // the status reply but not here.
    const PairApproval& a = it->approval;
    return Reply::json(200, {{"state", "approved"},
                             {"deviceId", it->device_id},
                             {"person", {{"name", a.person}}},
                             {"asked", {{"name", a.asked_name}, {"role", a.asked_role}}},
                             {"deviceState", a.pending ? "pending" : "active"}});
  }

  // Checks the query strictly, then builds the reply from the PC's entry and the policy, with the
  // policy's extra fields laid over it.
  Reply status(const Record& r) {
    std::lock_guard g(mu);
    if (!r.body.empty()) return bad(r, "a status poll has no body");
    auto q = params(query_of(r));
    // A plain status request (no query) asks about the device and its person only.
    const bool plain = query_of(r).empty();
    if (plain) {
      // Counted before the standing answer is looked at, so tests see the number of requests
      // whichever answer is set.
      ++plain_asks;
      if (plain_answer) return *plain_answer;
    }
    if (!plain && q.empty()) return bad(r, "query starts with approval=1");
    // The comparison covers name and value, so "approval=0" is refused just like a missing
    // approval.
    if (!plain && q[0] != std::pair<std::string, std::string>{"approval", "1"})
      return bad(r, "query starts with approval=1");
    // Then wifi, gw and bssid, each at most once and in this order.
    size_t at = plain ? 0 : 1;
    // at moves on only when the next parameter has the name in turn. "approval=1&wifi=H&bssid=H"
    // goes 1, 2, 3 and ends at the query's size. In "approval=1&gw=H&wifi=H" the turn of wifi is
    // over when gw matches, so at stays at 2 of 3 and the check after the loop refuses it.
    // Repeated names fail the same way.
    for (auto [name, len] : {std::pair{"wifi", 32}, std::pair{"gw", 64}, std::pair{"bssid", 64}}) {
      if (at < q.size() && q[at].first == name) {
        if (!lower_hex(q[at].second, len)) return bad(r, fmt::format("{} is not a hash", name));
        ++at;
      }
    }
    if (at != q.size()) return bad(r, "unknown query parameter");

    const Pc& p = pc(r.device);
    json device = {{"state", p.pending ? "pending" : "active"}};
    // A device that was never paired or decided on has no approval text, and its reply leaves the
    // object out.
    if (!p.approval.empty()) {
      json a = {{"state", p.approval}};
      if (!p.asked_name.empty()) a["askedName"] = p.asked_name;
      if (!p.asked_role.empty()) a["askedRole"] = p.asked_role;
      if (!p.decided_by.empty()) a["decidedBy"] = {{"name", p.decided_by}};
      device["approval"] = a;
    }
    json reply = {{"person", {{"id", p.person_id}, {"name", p.person}}},
                  {"policy", {{"checkInMode", policy.mode}}},
                  {"checkedIn", p.checked_in},
                  {"device", device},
                  {"modules", {{"monitored", true}}}};
    // Without a value the whole office object is absent, which differs from an office that is not
    // ok; a message alone is not sent.
    if (policy.office_ok) {
      reply["office"] = {{"ok", *policy.office_ok}};
      if (!policy.office_message.empty()) reply["office"]["message"] = policy.office_message;
    }
    // A JSON merge patch: objects merge key by key, other values replace, and null removes. An
    // extra of {"device":{"ownership":"company"}} keeps the device's state beside it, and
    // {"rename":null} leaves no rename in the reply.
    reply.merge_patch(policy.extra);
    // Comes after the merge, so that a modules or workProfile entry in the extra fields cannot
    // take Chrome out again.
    if (chrome_wanted) want_chrome_in(reply);
    return Reply::json(200, reply);
  }

  // Adds "chrome" to the ids the status wants and the enrolment control to its work profile,
  // keeping whatever else they hold.
  static void want_chrome_in(json& reply) {
    // modules may be a plain list of ids or an object with a want list. The usual
    // {"monitored":true} becomes {"monitored":true,"want":["chrome"]}; a list just gets the id
    // added. A value of another type is replaced by an object.
    json& m = reply["modules"];
    json* want = nullptr;
    if (m.is_array()) {
      want = &m;
    } else {
      if (!m.is_object()) m = json::object();
      if (!m["want"].is_array()) m["want"] = json::array();
      want = &m["want"];
    }
    // The policy may already ask for Chrome, and the id must not appear twice.
    if (std::find(want->begin(), want->end(), json("chrome")) == want->end())
      want->push_back("chrome");
    // Indexing creates a missing key as null, which the two checks then turn into an object.
    json& wp = reply["workProfile"];
    if (!wp.is_object()) wp = json::object();
    if (!wp["controls"].is_object()) wp["controls"] = json::object();
    wp["controls"]["chromeEnroll"] = true;
  }

  // Shared by Agent::want_chrome and /dev/chrome, which keeps the state alive.
  static void want_chrome(const std::shared_ptr<State>& s, bool on) {
    bool install = false;
    {
      std::lock_guard g(s->mu);
      s->chrome_wanted = on;
      s->chrome_answer =
          on ? Reply::json(200, {{"token", std::string(kDevChromeToken)}}) : chrome_not_found();
      // Decided and recorded in the same locked block, so of two callers at once only one installs
      // the route.
      install = on && !s->chrome_route;
      s->chrome_route = s->chrome_route || on;
    }
    if (!install) return;
    // Registered once and never taken away. The handler reads the switch on each request, so
    // turning Chrome off makes the same path answer 404.
    s->hub->on("GET", std::string(kChromePackagePath), [s](const Record&) {
      std::lock_guard g(s->mu);
      if (!s->chrome_wanted) return Reply::json(404, {{"error", "not_found"}});
      Reply r = Reply::bytes(s->dev.chrome_size);
      if (s->dev.chrome_rate > 0) r.rate = s->dev.chrome_rate;
      return r;
    });
  }

  Reply chrome_enrollment(const Record& r) {
    std::lock_guard g(mu);
    if (r.method != "GET") return bad(r, "the token request is a GET");
    if (!r.body.empty()) return bad(r, "the token request has no body");
    // Compares the raw target, so even a bare "?" at the end counts as a query.
    if (r.target != r.path) return bad(r, "the token request has no query");
    // Only requests that met the rules are counted; the others are in faults.
    ++chrome_requests;
    return chrome_answer;
  }

  Reply session_start(const Record& r) {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    auto body = canonical_object(r.body);
    if (!body || !keys_are(*body, {"agentVersion"}) || !(*body)["agentVersion"].is_string())
      return bad(r, "body is {\"agentVersion\":...}");
    // Tested before the proof is taken, so a PC that still waits for its head does not lose a
    // right PIN.
    if (pc(r.device).pending) return Reply::json(403, {{"error", "device_pending"}});
    // Erasing is what makes a proof good for one request: a second session request without a new
    // PIN finds nothing.
    bool proof = proven.erase(r.device) > 0;
    // In the other modes, and without fresh_proof, a session is given with no proof, but then
    // checked_in stays as it was.
    if (!proof && (policy.mode == "qr" || policy.fresh_proof))
      return Reply::json(403, {{"error", "fresh_proof_required"}});
    if (proof) pc(r.device).checked_in = true;
    return Reply::json(200, session(r.device, now));
  }

  Reply qr_start(const Record& r) {
    int64_t now = hub->now();
    std::string origin = hub->origin();
    std::lock_guard g(mu);
    auto body = canonical_object(r.body);
    if (!body) return bad(r, "body is not a compact object");
    bool empty = body->empty();
    // The order of the tests matters: the key is looked up only when it is known to be there, and
    // read as text only when it is one.
    bool wifi = keys_are(*body, {"wifi"}) && (*body)["wifi"].is_string() &&
                lower_hex((*body)["wifi"].get<std::string>(), 32);
    if (!empty && !wifi) return bad(r, "body is {} or {\"wifi\":hash}");
    if (pc(r.device).pending) return Reply::json(403, {{"error", "device_pending"}});
    Checkin c;
    c.code = random_text(kMixedAlnum, 20);
    c.device = r.device;
    c.expires = now + policy.qr_ttl;
    // Made before the move, which may empty the code. The short text is for the reply alone; it is
    // not stored, so no later request can be matched by it.
    json reply = {{"code", c.code},
                  {"url", fmt::format("{}/os/auth/checkin?c={}", origin, c.code)},
                  {"expiresAt", iso_time(c.expires)},
                  {"short", random_text(kUpperAlnum, 4) + "-" + random_text(kUpperAlnum, 4)}};
    checkins.push_back(std::move(c));
    return Reply::json(200, reply);
  }

  // Unlike pair_status, every outcome of a valid poll is a 200 with the result in its state field.
  Reply qr_status(const Record& r) {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    if (!r.body.empty() || r.header("content-type")) return bad(r, "a poll has no body");
    auto q = params(query_of(r));
    if (q.size() != 1 || q[0].first != "code") return bad(r, "query is code=...");
    // A code of another device is answered as invalid, the same as one that does not exist.
    auto it = std::find_if(checkins.begin(), checkins.end(), [&](const Checkin& c) {
      return c.code == q[0].second && c.device == r.device;
    });
    if (it == checkins.end()) return Reply::json(200, {{"state", "invalid"}});
    if (it->step == Step::Waiting && now > it->expires) it->step = Step::Expired;
    switch (it->step) {
      case Step::Waiting:
        return Reply::json(200, {{"state", "waiting"}});
      case Step::Expired:
        return Reply::json(200, {{"state", "expired"}});
      case Step::Refused:
        return Reply::json(200, {{"state", "refused"}, {"reason", it->reason}});
      case Step::Collected:
        return Reply::json(200, {{"state", "collected"}});
      case Step::Approved:
        break;
    }
    // The session is handed out once: the first poll after approval gets "approved" with a token,
    // the next gets "collected" with none.
    it->step = Step::Collected;
    pc(r.device).checked_in = true;
    json reply = session(r.device, now);
    reply["state"] = "approved";
    return Reply::json(200, reply);
  }

  Reply claim_start(const Record& r) {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    auto body = canonical_object(r.body);
    if (!body || !keys_are(*body, {"pairCode"}) || !(*body)["pairCode"].is_string())
      return bad(r, "body is {\"pairCode\":...}");
    Pc& p = pc(r.device);
    if (p.pending) return Reply::json(403, {{"error", "device_pending"}});
    // A PC paired here may claim only with the code of its latest approved pairing.
    if (!p.pair_code.empty() && (*body)["pairCode"] != p.pair_code)
      return Reply::json(409, {{"error", "unknown_claim"}});
    // One setting for all PCs, changed by answer_claims, not a state kept per claim.
    switch (claim) {
      case Claim::Waiting:
        return Reply::json(202, {{"state", "waiting"}});
      case Claim::Declined:
        return Reply::json(409, {{"error", "declined"}});
      case Claim::Expired:
        return Reply::json(409, {{"error", "expired"}});
      case Claim::Outside:
        return Reply::json(409, {{"state", "refused"}, {"reason", "outside"}});
      case Claim::Approved:
        break;
    }
    // Nothing marks the claim as used, so while the setting is Approved each claim request gets a
    // new session.
    p.checked_in = true;
    json reply = session(r.device, now);
    reply["state"] = "approved";
    reply["approvedBy"] = {{"name", claim_by}};
    return Reply::json(200, reply);
  }

  Reply session_end(const Record& r) {
    std::lock_guard g(mu);
    // Compared byte for byte, so "{ }" is a fault although it is the same JSON.
    if (r.body != "{}") return bad(r, "body is {}");
    // Only a count: the token is not looked at and stays in the list.
    ++ended;
    return Reply::json(200, {{"ok", true}});
  }

  Reply specs_upload(const Record& r) {
    static const std::set<std::string> known{
        "cpu",      "diskFreeGb", "diskGb",    "hostname", "macs",   "make", "model",
        "monitors", "os",         "osVersion", "ramGb",    "serial", "wifi"};
    std::lock_guard g(mu);
    auto body = canonical_object(r.body);
    if (!body) return bad(r, "body is not a compact object with ascending keys");
    for (auto& [k, v] : body->items()) {
      // Comes before the name checks, so a null is reported as such even under an unknown key. A
      // fact without a value has to be left out.
      if (v.is_null()) return bad(r, "null " + k);
      // Posture keys are checked for their shape, the PC's other facts by name alone.
      if (is_posture_key(k)) {
        if (auto rule = posture_fault(k, v)) return bad(r, *rule);
      } else if (!known.contains(k)) {
        return bad(r, "unknown key " + k);
      }
    }
    // A missing key reads as an empty text and fails, which makes these two required while the
    // other facts may be absent.
    if (body->value("make", "") != "Apple" || body->value("os", "") != "macOS")
      return bad(r, "make and os");
    specs = *body;
    return Reply::json(200, {{"ok", true}});
  }

  // ---- The phone ----------------------------------------------------------------------------

  // With mu held.
  std::optional<std::string> approve(PairApproval a, int64_t now, std::string& key) {
    Round* round = newest_waiting_round(now);
    if (!round) return std::nullopt;
    // The counter moves only when an id is made up: with none given the PCs become dev-1, dev-2
    // and so on, and an id chosen by a test uses up no number.
    if (a.device_id.empty()) a.device_id = fmt::format("dev-{}", next_device++);
    round->step = Step::Approved;
    round->device_id = a.device_id;
    round->approval = a;
    Pc& p = pc(a.device_id);
    // An id may be used for a second pairing; the reset drops the earlier check-in and decision,
    // which the lines below would otherwise leave standing.
    p = Pc{};
    p.person = a.person;
    p.person_id = a.person_id;
    p.pending = a.pending;
    p.approval = a.pending ? "pending" : "approved";
    p.asked_name = a.asked_name;
    p.asked_role = a.asked_role;
    // Ties later sign-in claims of this PC to this round.
    p.pair_code = round->code;
    // Copied out for the caller, who needs it after mu is released, when the round may no longer
    // be touched.
    key = round->public_key;
    newest_device = a.device_id;
    return a.device_id;
  }

  std::optional<std::string> approve_pairing(PairApproval a) {
    int64_t now = hub->now();
    std::string key;
    std::optional<std::string> id;
    {
      std::lock_guard g(mu);
      id = approve(std::move(a), now, key);
    }
    // The hub learns the new device's key at approval, so its first signed request verifies.
    if (id) hub->add_device(*id, key);
    return id;
  }

  bool refuse_pairing(const std::string& error) {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    auto* r = newest_waiting_round(now);
    if (!r) return false;
    r->step = Step::Refused;
    r->error = error;
    return true;
  }

  bool approve_pc(const std::string& id) {
    std::lock_guard g(mu);
    // Uses find and not pc(), which would create an entry for an id that was never seen and report
    // success.
    auto it = pcs.find(id);
    if (it == pcs.end()) return false;
    it->second.pending = false;
    it->second.approval = "approved";
    // The head who was asked is taken as the one who decided; with no name on record the status
    // reply leaves decidedBy out.
    it->second.decided_by = it->second.asked_name;
    return true;
  }

  bool decline_pc(const std::string& id, const std::string& state, const std::string& by) {
    std::lock_guard g(mu);
    auto it = pcs.find(id);
    if (it == pcs.end()) return false;
    // The text goes into the status reply unchecked, so the caller passes "declined" or "expired".
    // Only a declined request names a person, and an expired one clears the name.
    it->second.approval = state;
    it->second.decided_by = state == "declined" ? by : "";
    return true;
  }

  bool approve_checkin() {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    auto* c = newest_waiting_checkin(now);
    if (!c) return false;
    // Only marks the check-in; the session is made when the PC next polls for it.
    c->step = Step::Approved;
    return true;
  }

  bool refuse_checkin(const std::string& reason) {
    int64_t now = hub->now();
    std::lock_guard g(mu);
    auto* c = newest_waiting_checkin(now);
    if (!c) return false;
    c->step = Step::Refused;
    c->reason = reason;
    return true;
  }

  // The PC named by ?id=, else the one of the newest approved pairing.
  std::string id_or_newest(const Record& r) {
    // The first id given wins, and it is returned without a check that such a PC exists. With none
    // given and no approved pairing the result is empty, so callers must handle an unknown id.
    for (auto& [k, v] : params(query_of(r)))
      if (k == "id") return v;
    std::lock_guard g(mu);
    return newest_device;
  }

  // ---- Posture and the screen lock (development controls) ---------------------------------

  // With mu held: the status reply names the company as the owner, since the agent obeys
  // posture and lock requests only then.
  void company_owned() { policy.extra["device"]["ownership"] = "company"; }

  Reply ask_posture(const Record& r) {
    bool on = true;
    for (auto& [k, v] : params(query_of(r)))
      if (k == "v") on = v != "0";
    std::lock_guard g(mu);
    company_owned();
    // v=0 sends collect as false and does not remove the posture object.
    policy.extra["posture"] = {{"collect", on}};
    return text_reply(200, on ? "status replies ask for a posture report (the agent sends one "
                                "at most every 6 hours; see /dev/specs)\n"
                              : "status replies no longer ask for a posture report\n");
  }

  Reply order_lock() {
    const int64_t now = hub->now();
    std::lock_guard g(mu);
    company_owned();
    // In milliseconds: 1700000000 becomes 1700000000000. The order stays in the status replies
    // until a new call replaces its time or set_policy replaces the policy.
    policy.extra["lock"] = {{"requestedAt", now * 1000}};
    return text_reply(200, fmt::format("status replies order a screen lock requested at {}; the "
                                       "agent carries it out once, within 15 minutes\n",
                                       iso_time(now)));
  }

  Reply last_report() {
    std::lock_guard g(mu);
    if (!specs) return text_reply(404, "no specs or posture report yet\n");
    Reply r = Reply::json(200, *specs);
    // Keeps the JSON reply's status and headers and swaps in an indented body for reading in a
    // browser.
    r.body = specs->dump(2) + "\n";
    return r;
  }

  // ---- PC rename and the company setup ----------------------------------------------------

  // POST /os/api/agent/rename-result: {"state":"applied"} or {"state":"failed","error":E} with E
  // 1 to 200 characters.
  Reply rename_result(const Record& r) {
    std::lock_guard g(mu);
    auto body = canonical_object(r.body);
    if (!body) return bad(r, "body is not a compact object with ascending keys");
    // Looking the key up adds it as null when it is absent. Null equals neither "applied" nor
    // "failed", so a body without a state fails both branches.
    const json& state = (*body)["state"];
    if (keys_are(*body, {"state"}) && state == "applied") {
      rename_results.push_back(*body);
      return Reply::json(200, {{"ok", true}});
    }
    // The keys are compared first, so error is looked up only when it is there.
    if (!keys_are(*body, {"state", "error"}) || state != "failed" || !(*body)["error"].is_string())
      return bad(r, "body is {\"state\":\"applied\"} or {\"error\":...,\"state\":\"failed\"}");
    const auto& e = (*body)["error"].get_ref<const std::string&>();
    size_t chars = 0;
    // Counts characters of UTF-8 text by skipping the continuation bytes, those of the form
    // 10xxxxxx. The two bytes C3 A9 of one accented letter count once, so 200 such letters pass
    // although they take 400 bytes.
    for (unsigned char c : e) chars += (c & 0xC0) != 0x80;
    if (chars < 1 || chars > 200) return bad(r, "error is 1 to 200 characters");
    rename_results.push_back(*body);
    return Reply::json(200, {{"ok", true}});
  }

  // GET /dev/setup[?name=N][&v=0]: status replies name the PC company-owned and ask for the name
  // N (MAC-042 unless given), which the agent offers as a company setup; v=0 stops asking for a
  // name. No Chrome is asked for, so nothing leaves loopback.
  Reply ask_setup(const Record& r) {
    bool on = true;
    std::string name = "MAC-042";
    for (auto& [k, v] : params(query_of(r))) {
      if (k == "v") on = v != "0";
      if (k == "name") name = v;
    }
    std::lock_guard g(mu);
    company_owned();
    if (!on) {
      // The merge into the status reply reads null as "remove", so the key disappears there
      // although it stays in the extra fields.
      policy.extra["rename"] = nullptr;
      return text_reply(200, "status replies no longer ask for a PC name\n");
    }
    policy.extra["rename"] = {{"name", name}};
    return text_reply(200, fmt::format("status replies ask for the PC name {}; after sign-in the "
                                       "agent offers the company setup (see /dev/renames)\n",
                                       name));
  }

  // GET /dev/setup and /dev/renames (the rename reports, JSON).
  static void serve_setup_switch(const std::shared_ptr<State>& s) {
    // The helpers that register routes are static and take the shared pointer, because the
    // closures must keep the state alive and a bare this would not.
    s->hub->on("GET", "/dev/setup", [s](const Record& r) { return s->ask_setup(r); });
    s->hub->on("GET", "/dev/renames", [s](const Record&) {
      std::lock_guard g(s->mu);
      Reply r = Reply::json(200, s->rename_results);
      r.body = json(s->rename_results).dump(2) + "\n";
      return r;
    });
  }

  // GET /dev/posture[?v=0], /dev/lock and /dev/specs.
  static void serve_posture_switches(const std::shared_ptr<State>& s) {
    s->hub->on("GET", "/dev/posture", [s](const Record& r) { return s->ask_posture(r); });
    s->hub->on("GET", "/dev/lock", [s](const Record&) { return s->order_lock(); });
    s->hub->on("GET", "/dev/specs", [s](const Record&) { return s->last_report(); });
  }

  // Needs mu held by the caller. It also updates what it shows: overdue pairings and check-ins
  // become expired here, so the page never lists one as still waiting.
  json dump(int64_t now) {
    json out = {{"policy", {{"checkInMode", policy.mode}}},
                {"pairings", json::array()},
                {"pcs", json::object()},
                {"checkins", json::array()},
                {"sessions", tokens.size()}};
    auto step = [](Step s) {
      switch (s) {
        case Step::Waiting:
          return "waiting";
        case Step::Approved:
          return "approved";
        case Step::Refused:
          return "refused";
        case Step::Expired:
          return "expired";
        case Step::Collected:
          return "collected";
      }
      return "";
    };
    for (auto& r : rounds) {
      if (r.step == Step::Waiting && now > r.expires) r.step = Step::Expired;
      out["pairings"].push_back(
          {{"code", r.code}, {"label", r.label}, {"state", step(r.step)}, {"device", r.device_id}});
    }
    for (auto& [id, p] : pcs)
      out["pcs"][id] = {{"person", p.person},
                        {"pending", p.pending},
                        {"approval", p.approval},
                        {"checkedIn", p.checked_in}};
    for (auto& c : checkins) {
      if (c.step == Step::Waiting && now > c.expires) c.step = Step::Expired;
      out["checkins"].push_back({{"code", c.code}, {"device", c.device}, {"state", step(c.step)}});
    }
    // The version of each module the feed holds, when it reads as a feed.
    out["feed"] = json::object();
    // Parses without exceptions: a feed text that is not JSON gives a value that is no object, and
    // the list stays empty. {"modules":[{"id":"x","version":"1.2"}]} gives {"x":"1.2"}, and an
    // entry without a version gives null.
    json f = json::parse(feed_text(), nullptr, false);
    if (f.is_object() && f.contains("modules") && f["modules"].is_array()) {
      for (const auto& m : f["modules"])
        if (m.is_object() && m.value("id", json()).is_string())
          out["feed"][m["id"].get<std::string>()] = m.value("version", json());
    }
    out["chrome"] = {{"wanted", chrome_wanted}, {"tokenRequests", chrome_requests}};
    if (demo)
      out["demo"] = {{"version", demo->version},
                     {"healthy", demo->healthy},
                     {"inFeed", feed_is_demo},
                     {"size", demo->archive->size()}};
    return out;
  }
};

Agent::Agent(Hub& hub) : invites_(std::make_shared<Invites>(hub)), st_(std::make_shared<State>()) {
  // Set ahead of the routes, since their handlers read the time and origin through it.
  st_->hub = &hub;
  auto s = st_;
  hub.on("POST", "/os/api/agent/pair/start", [s](const Record& r) { return s->pair_start(r); });
  hub.on("GET", "/os/api/agent/pair/status", [s](const Record& r) { return s->pair_status(r); });
  hub.on("GET", "/os/api/agent/status", [s](const Record& r) { return s->status(r); });
  hub.on("POST", "/os/api/agent/session", [s](const Record& r) { return s->session_start(r); });
  hub.on("POST", "/os/api/agent/qr", [s](const Record& r) { return s->qr_start(r); });
  hub.on("GET", "/os/api/agent/qr/status", [s](const Record& r) { return s->qr_status(r); });
  hub.on("POST", "/os/api/agent/signin/claim", [s](const Record& r) { return s->claim_start(r); });
  hub.on("POST", "/os/api/agent/session/end", [s](const Record& r) { return s->session_end(r); });
  hub.on("POST", "/os/api/agent/specs", [s](const Record& r) { return s->specs_upload(r); });
  hub.on("POST", "/os/api/agent/rename-result",
         [s](const Record& r) { return s->rename_result(r); });
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    hub.on(m, kChromeEnrollPath, [s](const Record& r) { return s->chrome_enrollment(r); });
  // The text is made anew for each request, so a publication shows at the agent's next read.
  hub.on("GET", "/os/api/agent/feed", [s](const Record&) {
    std::lock_guard g(s->mu);
    Reply r;
    r.body = s->feed_text();
    return r;
  });
  // What the PIN desk may ask of the PCs (pin.h).
  PinBridge b;
  // Each of these functions takes mu itself, so the desk must not call one while mu is held: the
  // mutex is not recursive and the call would hang.
  b.bad = [s](const Record& r, const std::string& rule) {
    std::lock_guard g(s->mu);
    return s->bad(r, rule);
  };
  b.person_of = [s](const std::string& device) {
    std::lock_guard g(s->mu);
    return s->pc(device).person_id;
  };
  b.pending = [s](const std::string& device) {
    std::lock_guard g(s->mu);
    return s->pc(device).pending;
  };
  // Proofs are a set: two right PINs before a session request still allow one session.
  b.prove = [s](const std::string& device) {
    std::lock_guard g(s->mu);
    s->proven.insert(device);
  };
  // Starts a session at once, with no need for a proof or a look at pending, while prove only
  // allows the next session request.
  b.sign_in = [s](const std::string& device) {
    int64_t now = s->hub->now();
    std::lock_guard g(s->mu);
    s->pc(device).checked_in = true;
    return s->session(device, now);
  };
  // Changes the id alone; the name in the status and session replies stays.
  b.assign = [s](const std::string& device, const std::string& person) {
    std::lock_guard g(s->mu);
    s->pc(device).person_id = person;
  };
  // Before any pairing the answer is the id that a new PC entry starts with, so both name the same
  // person.
  b.newest_person = [s] {
    std::lock_guard g(s->mu);
    return s->newest_device.empty() ? std::string("p-1") : s->pc(s->newest_device).person_id;
  };
  pins_ = serve_pins(hub, std::move(b));
}

void Agent::serve_dev(DevOptions options) {
  auto s = st_;
  Hub& hub = *st_->hub;
  serve_pin_dev(hub, pins_);
  {
    std::lock_guard g(s->mu);
    // Stored before the first publication, which reads the archive's padding and rate from it.
    s->dev = options;
  }
  // A failure is printed and the rest is still served; the feed keeps its former text.
  if (auto v = s->publish_demo(true); !v)
    fmt::print(stderr, "fakehub: no demo module in the feed: {}\n", v.error());
  auto publish = [s](bool healthy) {
    auto v = s->publish_demo(healthy);
    if (!v) return text_reply(500, "could not make the demo module: " + v.error() + "\n");
    if (healthy)
      return text_reply(200, fmt::format("published demo {} (healthy: keeps running); the agent "
                                         "installs it at its next module sync\n",
                                         *v));
    return text_reply(200, fmt::format("published demo {} (broken: exits at once); an agent that "
                                       "updates to it finds it not ready and rolls back\n",
                                       *v));
  };
  hub.on("GET", "/dev/demo-update", [publish](const Record&) { return publish(true); });
  hub.on("GET", "/dev/demo-broken", [publish](const Record&) { return publish(false); });
  hub.on("GET", "/dev/approve", [s](const Record& r) {
    bool pending = false;
    for (auto& [k, v] : params(query_of(r)))
      if (k == "pending") pending = v == "1";
    PairApproval a;
    a.pending = pending;
    // Each request takes one step, in the order pairing, waiting PC, check-in. After ?pending=1
    // has paired dev-1 as pending, the next call approves dev-1 for its head, and a later one
    // approves its check-in.
    if (auto id = s->approve_pairing(a)) {
      return text_reply(200, fmt::format("approved the pairing: the PC is now {}{}\n", *id,
                                         pending ? ", waiting for its head" : ""));
    }
    // The map is sorted by id as text and the last pending PC wins, so of dev-1 and dev-2 it is
    // dev-2. The lock ends with the block, because approve_pc takes it again.
    std::string waiting;
    {
      std::lock_guard g(s->mu);
      for (auto& [id, p] : s->pcs)
        if (p.pending) waiting = id;
    }
    if (!waiting.empty() && s->approve_pc(waiting))
      return text_reply(200, fmt::format("the head approved {}\n", waiting));
    if (s->approve_checkin()) return text_reply(200, "approved the check-in\n");
    return text_reply(404, "nothing waits for approval\n");
  });
  hub.on("GET", "/dev/refuse", [s](const Record& r) {
    std::string reason = "not_your_pc";
    for (auto& [k, v] : params(query_of(r)))
      if (k == "reason") reason = v;
    // The reverse order of /dev/approve: a waiting check-in goes first, and only that uses the
    // reason. A pairing is refused with a fixed error.
    if (s->refuse_checkin(reason)) return text_reply(200, "refused the check-in: " + reason + "\n");
    if (s->refuse_pairing("refused")) return text_reply(200, "refused the pairing\n");
    return text_reply(404, "nothing waits for approval\n");
  });
  hub.on("GET", "/dev/approve-pc", [s](const Record& r) {
    std::string id = s->id_or_newest(r);
    return s->approve_pc(id) ? text_reply(200, "approved " + id + "\n")
                             : text_reply(404, "no such PC\n");
  });
  hub.on("GET", "/dev/decline", [s](const Record& r) {
    std::string id = s->id_or_newest(r);
    return s->decline_pc(id, "declined", "Bo Head") ? text_reply(200, "declined " + id + "\n")
                                                    : text_reply(404, "no such PC\n");
  });
  hub.on("GET", "/dev/revoke", [s](const Record& r) {
    std::string id = s->id_or_newest(r);
    // Tested here because this path does not look the id up in pcs, where an empty one would
    // simply not be found.
    if (id.empty()) return text_reply(404, "no such PC\n");
    s->hub->revoke_device(id);
    return text_reply(200, "revoked " + id + "\n");
  });
  hub.on("GET", "/dev/mode", [s](const Record& r) {
    for (auto& [k, v] : params(query_of(r))) {
      // Any other value falls through to the 400, so a misspelt mode leaves the policy unchanged.
      if (k == "m" && (v == "qr" || v == "auto" || v == "none")) {
        std::lock_guard g(s->mu);
        s->policy.mode = v;
        return text_reply(200, "check-in mode " + v + "\n");
      }
    }
    return text_reply(400, "use /dev/mode?m=qr, auto or none\n");
  });
  hub.on("GET", "/dev/checked-in", [s](const Record& r) {
    bool in = true;
    for (auto& [k, v] : params(query_of(r)))
      if (k == "v") in = v != "0";
    std::lock_guard g(s->mu);
    // Reaches the PCs known at this moment; one paired later starts as not checked in.
    for (auto& [id, p] : s->pcs) p.checked_in = in;
    return text_reply(200, in ? "checked in\n" : "checked out\n");
  });
  hub.on("GET", "/dev/chrome", [s](const Record& r) {
    for (auto& [k, v] : params(query_of(r))) {
      if (k == "v" && (v == "1" || v == "0")) {
        // Called without mu, which want_chrome takes itself.
        State::want_chrome(s, v == "1");
        return text_reply(200, v == "1" ? "work Chrome wanted: the status asks for Chrome and its "
                                          "enrolment, the hub hands out a token and serves the "
                                          "installer\n"
                                        : "work Chrome not wanted\n");
      }
    }
    return text_reply(400, "use /dev/chrome?v=1 or v=0\n");
  });
  hub.on("GET", "/dev/state", [s](const Record&) {
    int64_t now = s->hub->now();
    std::lock_guard g(s->mu);
    Reply r = Reply::json(200, s->dump(now));
    r.body = json::parse(r.body).dump(2) + "\n";
    return r;
  });
  State::serve_posture_switches(s);
  // The sample PC look: its template, and the switch that puts it into the status replies of a
  // company-owned PC (or takes it out again).
  {
    // Registered as a fixed reply and not a handler, as the template is the same for every
    // request.
    Reply svg;
    svg.body = dev_look_template();
    svg.content_type = "image/svg+xml";
    hub.on("GET", std::string(kDevLookPath), svg);
    hub.on("GET", "/dev/look", [s](const Record& r) {
      bool on = true;
      std::string theme = "north";
      for (auto& [k, v] : params(query_of(r))) {
        if (k == "on") on = v != "0";
        if (k == "theme") theme = v;
      }
      std::lock_guard g(s->mu);
      if (!on) {
        // Takes out just the look; the company ownership set by an earlier call stays, as other
        // switches depend on it.
        s->policy.extra.erase("pcLook");
        return text_reply(200, "the PC look is out of the status replies\n");
      }
      s->policy.extra["device"]["ownership"] = "company";
      s->policy.extra["pcLook"] = dev_look(s->hub->origin(), theme);
      return text_reply(200, fmt::format("the sample PC look (theme {}) is in the status replies; "
                                         "its template: {}{}\n",
                                         theme, s->hub->origin(), kDevLookPath));
    });
  }
  State::serve_setup_switch(s);
  invites_->serve_dev();
  // The links are written by hand, so a route that is renamed has to be renamed here too.
  hub.on("GET", "/dev/", [](const Record&) {
    Reply r;
    r.content_type = "text/html; charset=utf-8";
    r.body = R"(<!doctype html><meta charset="utf-8"><title>development hub</title>
<style>body{font:15px system-ui;margin:2em}a{display:inline-block;margin:.3em .6em .3em 0}</style>
<h1>Development hub</h1>
<p>Set up a PC: <a href="/dev/invite">make an invite (code and enrol link)</a></p>
<p>Act as the phone or as the head:</p>
<p><a href="/dev/approve">approve (pairing, PC or check-in)</a>
<a href="/dev/approve?pending=1">approve the pairing, PC waits for its head</a>
<a href="/dev/refuse">refuse</a> <a href="/dev/approve-pc">head approves the PC</a>
<a href="/dev/decline">head declines the PC</a> <a href="/dev/revoke">revoke the PC</a></p>
<p>Check-in mode: <a href="/dev/mode?m=qr">qr</a> <a href="/dev/mode?m=auto">auto</a>
<a href="/dev/mode?m=none">none</a> &middot; <a href="/dev/checked-in?v=1">checked in</a>
<a href="/dev/checked-in?v=0">checked out</a></p>
<p>Demo module: <a href="/dev/demo-update">publish its next version</a>
<a href="/dev/demo-broken">publish a broken next version</a></p>
<p>Work Chrome: <a href="/dev/chrome?v=1">wanted (status, enrolment token, installer)</a>
<a href="/dev/chrome?v=0">not wanted</a></p>
<p>Posture and lock: <a href="/dev/posture">ask for a posture report</a>
<a href="/dev/posture?v=0">stop asking</a> <a href="/dev/lock">lock the screen now</a>
<a href="/dev/specs">last specs and posture report (JSON)</a></p>
<p>PC look: <a href="/dev/look">company wallpaper and lock message</a>
<a href="/dev/look?theme=south">the south office's theme</a> <a href="/dev/look?on=0">off</a>
(<a href="/dev/look.svg">template</a>)</p>
<p>Company setup: <a href="/dev/setup">ask for the PC name MAC-042</a>
<a href="/dev/setup?v=0">stop asking</a> <a href="/dev/renames">rename reports (JSON)</a></p>
<p>PIN and recovery: <a href="/dev/pin">set the PIN 123456</a>
<a href="/dev/recovery-code">make a recovery code</a> &middot; let-in requests:
<a href="/dev/let-in?r=asked">asked</a> <a href="/dev/let-in?r=not_available">not available</a>
<a href="/dev/let-in?r=none">no such service</a></p>
<p><a href="/dev/state">state (JSON)</a></p>
)";
    return r;
  });
}

Invites& Agent::invites() {
  return *invites_;
}

void Agent::want_chrome(bool on) {
  State::want_chrome(st_, on);
}

// Holds until the next want_chrome or /dev/chrome call, either of which sets its own answer again.
void Agent::set_chrome_enrollment(Reply r) {
  std::lock_guard g(st_->mu);
  st_->chrome_answer = std::move(r);
}

std::vector<nlohmann::json> Agent::rename_results() const {
  std::lock_guard g(st_->mu);
  return st_->rename_results;
}

size_t Agent::chrome_enrollment_requests() const {
  std::lock_guard g(st_->mu);
  return st_->chrome_requests;
}

// Replaces the extra fields too, so posture, lock, rename and look settings made through the /dev
// pages are lost. The Chrome switch is kept apart and survives.
void Agent::set_policy(Policy p) {
  std::lock_guard g(st_->mu);
  st_->policy = std::move(p);
}

// Takes the demo module out of the feed without forgetting it; the next publish_demo puts a demo
// back and hides this text.
void Agent::set_feed(std::string body) {
  std::lock_guard g(st_->mu);
  st_->feed = std::move(body);
  st_->feed_is_demo = false;
}

Result<std::string> Agent::publish_demo(bool healthy) {
  return st_->publish_demo(healthy);
}

Policy Agent::policy() const {
  std::lock_guard g(st_->mu);
  return st_->policy;
}

// Creates the PC's entry if there is none, so a test may call it before the device's first
// request.
void Agent::set_checked_in(const std::string& device_id, bool in) {
  std::lock_guard g(st_->mu);
  st_->pc(device_id).checked_in = in;
}

std::optional<std::string> Agent::approve_pairing(PairApproval a) {
  return st_->approve_pairing(std::move(a));
}

bool Agent::refuse_pairing(const std::string& error) {
  return st_->refuse_pairing(error);
}

// Ends the newest waiting round ahead of its time, so a test need not move the clock; false when
// none waits.
bool Agent::expire_pairing() {
  int64_t now = st_->hub->now();
  std::lock_guard g(st_->mu);
  auto* r = st_->newest_waiting_round(now);
  if (!r) return false;
  r->step = State::Step::Expired;
  return true;
}

bool Agent::approve_pc(const std::string& device_id) {
  return st_->approve_pc(device_id);
}

bool Agent::decline_pc(const std::string& device_id, const std::string& state,
                       const std::string& by) {
  return st_->decline_pc(device_id, state, by);
}

bool Agent::approve_checkin() {
  return st_->approve_checkin();
}

bool Agent::refuse_checkin(const std::string& reason) {
  return st_->refuse_checkin(reason);
}

// Tells the hub alone: the PC's entry and its sessions stay as they are here.
void Agent::revoke(const std::string& device_id) {
  st_->hub->revoke_device(device_id);
}

void Agent::answer_claims(Claim c, const std::string& approved_by) {
  std::lock_guard g(st_->mu);
  st_->claim = c;
  st_->claim_by = approved_by;
}

// The code of the latest round whatever its step, so it may already be approved, refused or
// expired.
std::string Agent::newest_pairing_code() const {
  std::lock_guard g(st_->mu);
  return st_->rounds.empty() ? std::string() : st_->rounds.back().code;
}

std::string Agent::newest_checkin_code() const {
  std::lock_guard g(st_->mu);
  return st_->checkins.empty() ? std::string() : st_->checkins.back().code;
}

std::vector<std::string> Agent::tokens() const {
  std::lock_guard g(st_->mu);
  return st_->tokens;
}

// An empty value brings back the normal status reply; a set one is given to each plain request,
// whichever device asks.
void Agent::set_plain_status(std::optional<Reply> r) {
  std::lock_guard g(st_->mu);
  st_->plain_answer = std::move(r);
}

size_t Agent::plain_status_asks() const {
  std::lock_guard g(st_->mu);
  return st_->plain_asks;
}

size_t Agent::sessions_ended() const {
  std::lock_guard g(st_->mu);
  return st_->ended;
}

std::optional<nlohmann::json> Agent::last_specs() const {
  std::lock_guard g(st_->mu);
  return st_->specs;
}

// Still returns the last published module after set_feed has put another feed in its place.
std::optional<DemoModule> Agent::demo() const {
  std::lock_guard g(st_->mu);
  return st_->demo;
}

std::vector<std::string> Agent::faults() const {
  std::lock_guard g(st_->mu);
  return st_->faults;
}

}  // namespace fakehub
