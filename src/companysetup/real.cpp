// The company setup's calls out, filled with the agent's own components.
#include <cstdio>
#include <string>

#include "chrome/chrome.h"
#include "chrome_install/chrome_install.h"
#include "companysetup/companysetup.h"
#include "elev/elev.h"
#include "info/info.h"
#include "onedoor/onedoor.h"
#include "pclook/pclook.h"
#include "platform/testhooks.h"

namespace companysetup {

using nlohmann::json;

namespace {

rt::Task<Result<std::optional<Package>>> prepare(std::shared_ptr<setup::Progress> progress) {
  Result<std::optional<chrome_install::Package>> got =
      co_await chrome_install::prepare(std::move(progress));
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return std::optional<Package>();
  auto held = std::make_shared<chrome_install::Package>(std::move(**got));
  co_return Package{base::utf8_lossy(held->path().string()), held};
}

}  // namespace

const Deps& real_deps() {
  static const Deps deps{
      // System tools by their absolute path, beneath the test root in a dev build.
      .run =
          [](const std::string& program, const std::vector<std::string>& args) {
            return info::run(program.starts_with('/') ? testhooks::sys_path(program) : program,
                             args);
          },
      .lock_message = [](const json& look,
                         const std::string& person) -> std::optional<std::string> {
        auto parsed = pclook::parse(look, person);
        if (!parsed) return std::nullopt;
        return parsed->lock_message;
      },
      .valid_lock_message = [](std::string_view m) { return pclook::valid_lock_message(m); },
      .read_state =
          [] {
            json st = pclook::read_state();
            return st.is_object() ? st : json::object();
          },
      .set_state = [](std::string_view key, const std::string& value) -> Result<void> {
        pclook::set_state(key, value);
        return {};
      },
      .chrome_named = [](const json& status) { return chrome::chrome_named(status); },
      .chrome_installed = [] { return chrome_install::installed(); },
      .chrome_enroll = [] { return onedoor::policy().chrome_enroll; },
      .personal = [] { return onedoor::PERSONAL.load(); },
      .chrome_enrolled = [] { return chrome::enrolled(); },
      .chrome_policy_written = [] { return chrome::policy_written(); },
      .usable_token = [](std::string_view t) { return chrome::usable_token(t); },
      .chrome_busy = &chrome::CHROME_BUSY,
      .prepare_chrome = [](std::shared_ptr<setup::Progress> p) { return prepare(std::move(p)); },
      .chrome_pass =
          [](hub::Device d, std::shared_ptr<modules::Manager> m) {
            return chrome::chrome_pass(std::move(d), std::move(m));
          },
      .call =
          [](hub::Device d, std::string path, std::optional<json> body) {
            return hub::call(std::move(d), std::move(path), std::move(body));
          },
      .elevate = [](const std::string& step,
                    const std::string& payload) { return elev::elevate(step, payload); },
      .sleep = [](std::chrono::steady_clock::duration d) { return rt::sleep(d); },
      .log =
          [](const std::string& line) {
            std::string out = line + "\n";
            std::fputs(out.c_str(), stderr);
          },
  };
  return deps;
}

}  // namespace companysetup
