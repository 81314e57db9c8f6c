/*
 * Enrols this PC by checking what can be checked locally, making a key pair, sending its public
 * half with the invite code and storing the record built from the reply. Store work runs on the
 * blocking pool, and the device lock is taken inside those functions, so the coroutine never holds
 * it while suspended. The check for an existing record is therefore made twice, since another
 * enrolment can finish during the request.
 */
#include "hub/enroll.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/crypto/crypto.h"
#include "store/store.h"

namespace hub {
namespace {

constexpr std::string_view kAlreadySetUp = "this PC is already set up";

HubErr refused(uint16_t status, std::string text) {
  return HubErr{Http{status, std::move(text)}};
}

HubErr network(std::string text) {
  return HubErr{Network{std::move(text)}};
}

// Wipes the seed when the coroutine frame that holds it ends, on every path.
struct SeedWipe {
  crypto::Seed& seed;
  ~SeedWipe() { crypto::wipe(seed); }
};

void wipe_text(std::string& s) {
  // The bytes are wiped before the clear, which only resets the length and would leave the seed in
  // the buffer.
  crypto::wipe({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  s.clear();
}

// Blocking: nothing when the PC may enrol now, else the refusal.
std::optional<HubErr> may_enroll(std::mutex* mu) {
  std::lock_guard lock(*mu);
  // An unreadable stored record loads as nothing, so it does not block a new enrolment.
  if (load_device()) return refused(0, std::string(kAlreadySetUp));
  return std::nullopt;
}

// Blocking: stores the record unless one is stored already.
std::optional<HubErr> keep(std::mutex* mu, const Device* d) {
  std::lock_guard lock(*mu);
  // Check and write share one hold of the lock, so no other holder can store a record between
  // them.
  if (load_device()) return refused(0, std::string(kAlreadySetUp));
  if (auto put = put_device(*d); !put) {
    fmt::print(stderr, "enroll: the device record was not kept: {}\n", put.error());
    return network(put.error());
  }
  return std::nullopt;
}

// What a refusing reply says: its "error" text, else "error".
std::string error_text(const HubErr& e) {
  const Http* h = e.http();
  return h && !h->body.empty() ? h->body : std::string("error");
}

}  // namespace

Result<void> store_writable() {
  if (auto put = store::put(kProbeKey, "1"); !put) return put;
  store::del(kProbeKey);
  return {};
}

rt::Task<std::expected<Device, HubErr>> enroll(std::string origin_text, std::string tenant,
                                               std::string code, std::string label,
                                               std::string agent_version, std::mutex& device_mu) {
  crypto::Seed seed{};
  // Declared after the seed so that it is destroyed first, while the array it refers to still
  // exists.
  SeedWipe wipe{seed};
  std::string origin = norm_origin(origin_text);
  std::mutex* mu = &device_mu;
  std::optional<HubErr> no = co_await rt::blocking(&may_enroll, mu);
  if (no) co_return std::unexpected(std::move(*no));
  if (!origin_allowed(origin)) co_return std::unexpected(refused(0, "hub address not allowed"));
  // A store that refuses the record would spend the invite for nothing: it is asked first.
  Result<void> writable = co_await rt::blocking(&store_writable);
  if (!writable) co_return std::unexpected(network(writable.error()));

  crypto::random_bytes(seed);
  auto pub = crypto::ed25519_public(seed);
  if (!pub) co_return std::unexpected(network(pub.error()));
  nlohmann::json body = {{"agentVersion", agent_version},
                         {"code", code},
                         {"label", label},
                         {"platform", "mac"},
                         {"publicKey", crypto::b64_encode(*pub)},
                         {"tenant", tenant}};
  CallResult reply = co_await call_unsigned(origin + "/os/api/agent/enroll", std::move(body));
  if (!reply) {
    // Http errors are rebuilt so that an empty text becomes "error"; the other kinds pass through
    // unchanged below.
    if (reply.error().http()) {
      co_return std::unexpected(refused(reply.error().http()->status, error_text(reply.error())));
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  const nlohmann::json& j = reply->value;
  // Any 2xx counts as a success to call_unsigned, so a 200 gets this far and is refused here.
  if (reply->status != 201) {
    std::optional<std::string> e = base::json_text_at(j, "error");
    co_return std::unexpected(refused(reply->status, e ? *e : std::string("error")));
  }
  std::optional<std::string> id = base::json_text_at(j, "deviceId");
  if (!id || id->empty()) co_return std::unexpected(refused(201, "no deviceId"));

  Device d;
  d.id = *id;
  d.seed = crypto::b64_encode(seed);
  d.origin = origin;
  d.tenant = tenant;
  if (auto name = base::json_text_at(base::json_at(j, "person"), "name")) d.person = *name;
  // Points into the coroutine frame, which stays alive while keep runs on the pool.
  const Device* kept = &d;
  no = co_await rt::blocking(&keep, mu, kept);
  if (no) {
    wipe_text(d.seed);
    co_return std::unexpected(std::move(*no));
  }
  co_return d;
}

}  // namespace hub
