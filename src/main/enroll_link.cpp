// Enrol links: read on the main thread, confirmed in a native dialog on the blocking pool, then
// enrolled through the controller on the run time.
#include <fmt/format.h>

#include <cstdio>

#include "hub/device.h"
#include "info/info.h"
#include "main/app.h"
#include "platform/rt/rt.h"
#include "platform/url/url.h"
#include "signin/enroll.h"
#include "ui/ui.h"

namespace agent {
namespace {

constexpr std::string_view kNoticeTitle = "ORVANTIS Team";
constexpr std::string_view kAlreadySetUp =
    "This PC is already set up. To move it, ask IT to remove it first.";

void tell_already_set_up() {
  ui::tell(kNoticeTitle, kAlreadySetUp);
}

// The notice waits for its OK on a worker of the blocking pool, never on the main thread.
rt::Task<void> already_set_up_task() {
  co_await rt::blocking(&tell_already_set_up);
}

bool confirmed(std::string tenant, std::string host) {
  return ui::ask("Set up this PC", fmt::format("Set up this PC for {} ({})?", tenant, host),
                 "Set up", "Cancel");
}

std::string label_now() {
  return info::pc_label();
}

}  // namespace

rt::Task<void> enroll_from_link_task(std::shared_ptr<App> app, std::string server,
                                     std::string tenant, std::string code) {
  auto u = url::parse(server);
  std::string host = u && u->has_host() ? u->host() : std::string();
  bool yes = co_await rt::blocking(&confirmed, tenant, std::move(host));
  if (!yes) co_return;
  std::string label = co_await rt::blocking(&label_now);
  auto c = ctl(*app);
  (void)co_await c->enroll(std::move(server), std::move(tenant), std::move(code), std::move(label));
}

void enroll_from_link(shell::Shell& sh, const std::shared_ptr<App>& app, const std::string& link) {
  signin::EnrollLink read = signin::read_enroll_link(link, app->settings.hub_origin);
  if (read.kind == signin::EnrollLink::Kind::Ignored) return;
  if (read.kind == signin::EnrollLink::Kind::OtherHub) {
    fmt::print(stderr, "enroll link refused: unexpected hub\n");
    return;
  }
  if (hub::load_device()) {
    rt::spawn(already_set_up_task());
    return;
  }
  open_checkin(sh);
  rt::spawn(enroll_from_link_task(app, std::move(read.server), std::move(read.tenant),
                                  std::move(read.code)));
}

}  // namespace agent
