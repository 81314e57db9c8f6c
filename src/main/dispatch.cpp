#include <fmt/format.h>

#include "companysetup/companysetup.h"
#include "hub/device.h"
#include "main/app.h"
#include "main/status.h"
#include "main/watch.h"
#include "platform/rt/rt.h"
#include "signin/enroll.h"

namespace agent {
namespace {

// The text argument of a command, or the page gets an error and the command does nothing.
std::optional<std::string> text_arg(shell::Message& msg, const char* key) {
  auto it = msg.args.find(key);
  if (it == msg.args.end() || !it->is_string()) {
    msg.resolver.reject(fmt::format("{}: the argument \"{}\" must be a text", msg.command, key));
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The answer of a command whose result is JSON text written by nlohmann's dump (the view, the
// setup progress): it goes to the page as it is, so a poll costs no second reading and writing.
void answer_text(shell::Resolver& r, const Result<std::string>& json_text) {
  if (!json_text) {
    r.reject(json_text.error());
    return;
  }
  r.resolve_json_text(*json_text);
}

// The task commands: the body runs on the async run time, the answer follows when it ends, and
// the thread that delivered the message is free at once.
rt::Task<void> answer_pin(std::shared_ptr<signin::Ctl> c, std::string pin, shell::Resolver r) {
  r.resolve(co_await c->pin_signin(std::move(pin)));
}
rt::Task<void> answer_recover(std::shared_ptr<signin::Ctl> c, std::string code, shell::Resolver r) {
  r.resolve(co_await c->recover(std::move(code)));
}
rt::Task<void> answer_enroll(std::shared_ptr<signin::Ctl> c, std::string origin, std::string tenant,
                             std::string code, shell::Resolver r) {
  r.resolve(co_await signin::enroll_code_command(std::move(c), std::move(origin), std::move(tenant),
                                                 std::move(code)));
}
rt::Task<void> answer_check_out(std::shared_ptr<attendance::Book> book,
                                std::shared_ptr<signin::Ctl> c, shell::Resolver r) {
  r.resolve(co_await attendance::check_out_command(std::move(book), std::move(c)));
}
rt::Task<void> answer_let_in(std::shared_ptr<signin::Ctl> c, shell::Resolver r) {
  co_await c->gate_ask();
  r.resolve(nullptr);
}

rt::Task<void> answer_start_monitor(std::shared_ptr<App> app, shell::Resolver r) {
  auto starting = start_monitor_command(std::move(app));
  std::optional<std::string> error = co_await std::move(starting);
  if (error)
    r.resolve(*error);
  else
    r.resolve(nullptr);
}

}  // namespace

bool dispatch_command(const std::shared_ptr<App>& app, shell::Shell& sh, shell::Message msg) {
  const std::string& name = msg.command;
  auto c = ctl(*app);
  auto& r = msg.resolver;

  if (name == "get_view") {
    answer_text(r, signin::get_view_command(*c));
  } else if (name == "get_company_setup") {
    answer_text(r, companysetup::get_company_setup_command());
  } else if (name == "run_company_setup") {
    // Without a device record nothing happens; the page keeps the offer.
    if (auto device = hub::load_device())
      rt::spawn(companysetup::run(*device, LAST_STATUS.get(), app->modules));
    r.resolve(nullptr);
  } else if (name == "company_setup_later") {
    companysetup::company_setup_later_command();
    companysetup::close_company_setup(sh);
    r.resolve(nullptr);
  } else if (name == "company_setup_done") {
    companysetup::company_setup_done_command();
    companysetup::close_company_setup(sh);
    r.resolve(nullptr);
  } else if (name == "open_win_settings") {
    if (text_arg(msg, "which")) r.resolve(false);
  } else if (name == "start_over") {
    signin::start_over_command(*c);
    r.resolve(nullptr);
  } else if (name == "recover") {
    if (auto code = text_arg(msg, "code")) rt::spawn(answer_recover(c, *code, std::move(r)));
  } else if (name == "pin_signin") {
    if (auto pin = text_arg(msg, "pin")) rt::spawn(answer_pin(c, *pin, std::move(r)));
  } else if (name == "enroll_code") {
    if (auto code = text_arg(msg, "code"))
      rt::spawn(
          answer_enroll(c, app->settings.hub_origin, app->settings.tenant, *code, std::move(r)));
  } else if (name == "check_out") {
    rt::spawn(answer_check_out(app->attendance, c, std::move(r)));
  } else if (name == "switch_user") {
    signin::switch_user_command(*c);
    r.resolve(nullptr);
  } else if (name == "open_chat" || name == "open_main_cmd") {
    open_in_main(sh, *app, name == "open_chat" ? "Chat" : "Team");
    r.resolve(nullptr);
  } else if (name == "get_setup") {
    answer_text(r, setup::get_setup(*app->modules->progress()));
  } else if (name == "retry_setup") {
    rt::spawn(retry_setup(app));
    r.resolve(nullptr);
  } else if (name == "start_pair") {
    signin::start_pair_command(*c);
    r.resolve(nullptr);
  } else if (name == "cancel_pair") {
    signin::cancel_pair_command(*c);
    r.resolve(nullptr);
  } else if (name == "sign_in_again") {
    signin::sign_in_again_command(*c);
    r.resolve(nullptr);
  } else if (name == "start_monitor") {
    rt::spawn(answer_start_monitor(app, std::move(r)));
  } else if (name == "ask_let_in") {
    rt::spawn(answer_let_in(c, std::move(r)));
  } else if (name == "install_update") {
    rt::spawn(install_update(app));
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace agent
