#include "signin/enroll.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "hub/device.h"
#include "hub/enroll.h"
#include "info/info.h"
#include "platform/build.h"
#include "platform/url/url.h"

namespace signin {
namespace {

// One enrolment at a time in this process, in the order they asked.
rt::Mutex& enroll_queue() {
  static rt::Mutex* queue = new rt::Mutex();
  return *queue;
}

bool tenant_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool device_stored() {
  return hub::load_device().has_value();
}

std::string label_now() {
  return info::pc_label();
}

}  // namespace

std::string_view enroll_message(const hub::HubErr& e) {
  if (e.network()) return kEnrollNoHub;
  if (const hub::Http* h = e.http()) {
    if (h->status == 400 || h->status == 404) return kEnrollInvalid;
    if (h->status == 403) return kEnrollNotForAgent;
    if (h->status == 410) return kEnrollSpent;
  }
  return kEnrollRefused;
}

rt::Task<Enrolment> enroll_in_turn(Ctl& c, std::string hub_origin, std::string tenant,
                                   std::string code, std::string label) {
  rt::Mutex::Guard turn = co_await enroll_queue().lock();
  // A pairing round that answers now is dropped, and the tick starts no new one over this.
  ++c.pair_gen;
  c.pairing.set(std::nullopt);
  c.pair_wanted = false;
  c.show(kPending, kSettingUp);
  // While no device is stored a tick pass would put the welcome screen over this one: passes wait
  // until the enrolment has ended. With a device the enrolment is refused at once, and a pass
  // (which may be a long check-in cycle) is not waited for.
  std::optional<rt::Mutex::Guard> pass;
  bool stored = co_await rt::blocking(&device_stored);
  if (!stored) {
    rt::Mutex::Guard held = co_await c.pass_mu.lock();
    pass.emplace(std::move(held));
    // A pass that held the lock meanwhile may have put its own screen up.
    c.show(kPending, kSettingUp);
  }
  auto enrolled =
      co_await hub::enroll(std::move(hub_origin), std::move(tenant), std::move(code),
                           std::move(label), std::string(build::version()), c.device_mu);
  if (enrolled) {
    crypto::wipe({reinterpret_cast<uint8_t*>(enrolled->seed.data()), enrolled->seed.size()});
    fmt::print(stderr, "enroll: this PC is set up as {}\n", enrolled->id);
    c.show(kOffline, kSetUp);
    co_return Enrolment{{}, ""};
  }
  const hub::HubErr& e = enrolled.error();
  if (const hub::Http* h = e.http()) {
    fmt::print(stderr, "enroll: not set up (status {})\n", h->status);
  } else if (e.network()) {
    fmt::print(stderr, "enroll: not set up (no hub or no store)\n");
  } else {
    fmt::print(stderr, "enroll: not set up ({})\n", e.display());
  }
  std::string message(enroll_message(e));
  c.show(kNotEnrolled, message);
  co_return Enrolment{fail(e.display()), std::move(message)};
}

rt::Task<Result<void>> Ctl::enroll(std::string hub_origin, std::string tenant, std::string code,
                                   std::string label) {
  Enrolment done = co_await enroll_in_turn(*this, std::move(hub_origin), std::move(tenant),
                                           std::move(code), std::move(label));
  co_return std::move(done.result);
}

rt::Task<std::string> enroll_code_command(std::shared_ptr<Ctl> c, std::string hub_origin,
                                          std::string tenant, std::string code) {
  std::string trimmed(base::trim(code));
  if (trimmed.size() < 6 || trimmed.size() > 64) co_return std::string(kEnterCode);
  std::string label = co_await rt::blocking(&label_now);
  Enrolment done = co_await enroll_in_turn(*c, std::move(hub_origin), std::move(tenant),
                                           std::move(trimmed), std::move(label));
  co_return std::move(done.message);
}

EnrollLink read_enroll_link(std::string_view link, std::string_view hub_origin) {
  EnrollLink out;
  auto u = url::parse(link);
  if (!u) return out;
  if (u->scheme() != "orvantis-agent" && u->scheme() != "orvantis-work") return out;
  if (!u->has_host() || u->host() != "enroll") return out;
  std::optional<std::string> code, tenant, server;
  for (auto& [k, v] : u->query_pairs()) {
    if (k == "code" && !code) code = v;
    if (k == "tenant" && !tenant) tenant = v;
    if (k == "server" && !server) server = v;
  }
  if (!code || !tenant || code->size() > 64 || tenant->size() > 40) return out;
  for (char ch : *tenant)
    if (!tenant_char(ch)) return out;
  std::string chosen = server ? *server : std::string(hub_origin);
  if (hub::norm_origin(chosen) != hub::norm_origin(hub_origin)) {
    out.kind = EnrollLink::Kind::OtherHub;
    return out;
  }
  out.kind = EnrollLink::Kind::Enroll;
  out.server = std::move(chosen);
  out.tenant = std::move(*tenant);
  out.code = std::move(*code);
  return out;
}

}  // namespace signin
