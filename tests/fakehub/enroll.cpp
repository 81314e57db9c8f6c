#include "fakehub/enroll.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "fakehub/shapes.h"

namespace fakehub {
namespace {

using nlohmann::json;

constexpr std::string_view kPath = "/os/api/agent/enroll";
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Reply text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace

struct Invites::State_ {
  struct Invite {
    State state = State::Valid;
    std::string person;
  };
  mutable std::mutex mu;                                          // guards every value below
  std::map<std::pair<std::string, std::string>, Invite> invites;  // by (tenant, code)
  std::vector<std::string> devices;
  std::vector<std::string> faults;
  std::chrono::milliseconds delay{0};
  std::mt19937_64 rng{std::random_device{}()};

  // With mu held: a fresh valid invite's code.
  std::string make(const std::string& tenant, const std::string& person) {
    std::string code;
    for (int i = 0; i < 12; ++i) code += kCodeAlphabet[rng() % kCodeAlphabet.size()];
    invites[{tenant, code}] = Invite{State::Valid, person};
    return code;
  }

  // With mu held.
  Reply bad(const std::string& rule) {
    faults.push_back(fmt::format("POST {}: {}", kPath, rule));
    return Reply::json(400, {{"error", "bad_request"}, {"rule", rule}});
  }

  Reply enroll(Hub& hub, const Record& r) {
    std::string id, key;
    Reply answer;
    {
      std::lock_guard g(mu);
      if (has_signature_headers(r)) return bad("enrolment is not signed");
      if (r.header("content-type") != "application/json") return bad("content-type");
      std::optional<json> parsed = canonical_object(r.body);
      if (!parsed) return bad("body is not a compact object with ascending keys");
      json& body = *parsed;
      for (auto& [k, v] : body.items())
        if (!v.is_string()) return bad(k + " is not a text");
      if (!keys_are(body, {"agentVersion", "code", "label", "platform", "publicKey", "tenant"}))
        return bad("keys");
      if (body["platform"] != "mac") return bad("platform");
      if (body["agentVersion"].get<std::string>().empty()) return bad("agentVersion");
      auto raw = unbase64(body["publicKey"].get<std::string>());
      if (!raw || raw->size() != 32) return bad("publicKey");
      auto it = invites.find({body["tenant"], body["code"]});
      if (it == invites.end()) return Reply::json(404, {{"error", "unknown_code"}});
      if (it->second.state == State::Used) return Reply::json(410, {{"error", "used"}});
      if (it->second.state == State::Expired) return Reply::json(410, {{"error", "expired"}});
      it->second.state = State::Used;
      id = fmt::format("enrolled-{}", devices.size() + 1);
      devices.push_back(id);
      key = *raw;
      answer = Reply::json(201, {{"deviceId", id}, {"person", {{"name", it->second.person}}}});
      answer.delay = delay;
    }
    // The device's first signed request verifies against the key it enrolled with.
    hub.add_device(id, key);
    return answer;
  }
};

Invites::Invites(Hub& hub) : hub_(&hub), st_(std::make_shared<State_>()) {
  auto s = st_;
  Hub* h = hub_;
  hub.on("POST", std::string(kPath), [s, h](const Record& r) { return s->enroll(*h, r); });
}

void Invites::add(const std::string& tenant, const std::string& code, State state,
                  const std::string& person) {
  std::lock_guard g(st_->mu);
  st_->invites[{tenant, code}] = State_::Invite{state, person};
}

std::string Invites::make(const std::string& tenant, const std::string& person) {
  std::lock_guard g(st_->mu);
  return st_->make(tenant, person);
}

std::optional<Invites::State> Invites::state(const std::string& tenant,
                                             const std::string& code) const {
  std::lock_guard g(st_->mu);
  auto it = st_->invites.find({tenant, code});
  if (it == st_->invites.end()) return std::nullopt;
  return it->second.state;
}

void Invites::set_delay(std::chrono::milliseconds d) {
  std::lock_guard g(st_->mu);
  st_->delay = d;
}

std::vector<std::string> Invites::devices() const {
  std::lock_guard g(st_->mu);
  return st_->devices;
}

std::vector<std::string> Invites::faults() const {
  std::lock_guard g(st_->mu);
  return st_->faults;
}

void Invites::serve_dev() {
  Hub* h = hub_;
  auto self = st_;
  hub_->on("GET", "/dev/invite", [h, self](const Record& r) {
    std::string tenant = "orvantis";
    size_t q = r.target.find("?tenant=");
    if (q != std::string::npos) tenant = r.target.substr(q + 8, r.target.find('&', q + 8) - q - 8);
    std::string code;
    {
      std::lock_guard g(self->mu);
      code = self->make(tenant, "Ana Lima");
    }
    std::string link = fmt::format("orvantis-agent://enroll?code={}&tenant={}&server={}", code,
                                   percent_encode(tenant), percent_encode(h->origin()));
    return text(200,
                fmt::format("invite code for tenant {}: {}\nenrol link: {}\n", tenant, code, link));
  });
}

}  // namespace fakehub
