// The invoke bridge between the embedded pages and the command handler.
//
// A call travels: page world window.__KOR_INVOKE → a "__kor_call" DOM event whose detail is
// "<id>\n<JSON {c: command, a: args}>" → the relay in the bridge's script world, which checks the
// page's own location and posts {u: location.href, m: that JSON} to the message handler "kor" →
// on_bridge_message here. The answer goes back as the reply's value, an envelope
// {"ok":true,"value":V} or {"ok":false,"error":"text"}, which the relay hands to the page world in
// a "__kor_answer" event with the detail {"id":N,"r":envelope}.
//
// The page's scripts cannot see the bridge's world, so they cannot post to the handler directly
// nor fool the relay's location check.
#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "platform/shell/shell.h"
#include "platform/shell/shell_impl.h"

namespace shell {

using detail::Reply;

const char* bridge_page_script() {
  return R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__KOR_INVOKE")) return;
  const calls = new Map();
  let last = 0;
  document.addEventListener("__kor_answer", (e) => {
    let a;
    try { a = JSON.parse(e.detail); } catch (_) { return; }
    const call = calls.get(a.id);
    if (!call) return;
    calls.delete(a.id);
    const r = a.r || {};
    if (r.ok === true) call.resolve(r.value); else call.reject(String(r.error));
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let text;
    try {
      text = JSON.stringify({ c: command, a: args === undefined ? {} : args });
    } catch (err) {
      reject("the arguments cannot be sent: " + err);
      return;
    }
    const id = ++last;
    calls.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("__kor_call", { detail: id + "\n" + text }));
  });
  Object.defineProperty(window, "__KOR_INVOKE", { value: invoke });
  Object.defineProperty(window, "__KOR__", { value: Object.freeze({ invoke }) });
})();)JS";
}

const std::string& bridge_relay_script() {
  static const std::string script = std::string(R"JS((() => {
  // The JSON text of the refusal, as a string.
  const refused = )JS") + nlohmann::json(Reply::error(kRefused)).dump() +
                                    R"JS(;
  const answer = (id, r) => document.dispatchEvent(
      new CustomEvent("__kor_answer", { detail: '{"id":' + id + ',"r":' + r + '}' }));
  document.addEventListener("__kor_call", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const nl = d.indexOf("\n");
    const id = Number(d.slice(0, nl));
    if (nl < 1 || !Number.isSafeInteger(id)) return;
    if (location.protocol !== "kor:" || location.host !== "app") { answer(id, refused); return; }
    let sent;
    try {
      sent = window.webkit.messageHandlers.kor.postMessage({ u: location.href, m: d.slice(nl + 1) });
    } catch (err) {
      answer(id, JSON.stringify({ ok: false, error: "the agent cannot be reached: " + err }));
      return;
    }
    sent.then((r) => answer(id, typeof r === "string" ? r : refused),
              (err) => answer(id, JSON.stringify({ ok: false, error: String(err) })));
  });
})();)JS";
  return script;
}

// ---- Reply ----

namespace detail {

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string cmd)
    : command(std::move(cmd)),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

Reply::~Reply() {
  // Only reached with live handles when a queued answer never ran (the loop ended for good).
  if (reply_) webkit_script_message_reply_unref(reply_);
  if (context_) g_object_unref(context_);
}

std::string Reply::ok(const nlohmann::json& value) {
  nlohmann::json env = {{"ok", true}, {"value", value}};
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Reply::ok_text(std::string_view json_text) {
  // The envelope as ok() writes it (its keys sorted), around the value's own text.
  constexpr std::string_view head = R"({"ok":true,"value":)";
  std::string env;
  env.reserve(head.size() + json_text.size() + 1);
  env += head;
  env += json_text;
  env += '}';
  return env;
}

std::string Reply::error(std::string_view text) {
  nlohmann::json env = {{"ok", false}, {"error", text}};
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Reply::send(const std::shared_ptr<Reply>& self, std::string envelope) {
  if (is_main_thread()) {
    self->send_now(envelope);
    return;
  }
  post_job([self, envelope = std::move(envelope)] { self->send_now(envelope); });
}

void Reply::send_now(const std::string& envelope) {
  if (!reply_) return;
  auto value = adopt(jsc_value_new_string(context_, envelope.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  g_object_unref(std::exchange(context_, nullptr));
}

}  // namespace detail

// ---- Resolver ----

Resolver::Resolver(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}

Resolver::Resolver(Resolver&& o) noexcept = default;

Resolver& Resolver::operator=(Resolver&& o) noexcept {
  if (this != &o) {
    Resolver old(std::move(*this));  // answers for the call it held, if still open
    reply_ = std::move(o.reply_);
  }
  return *this;
}

Resolver::~Resolver() {
  if (!reply_) return;
  {
    std::lock_guard lock(reply_->m);
    if (reply_->answered) return;
    // While the handler still runs, the shell answers when it returns: "unknown command" when
    // the handler declines the message, else this.
    if (reply_->dispatching) {
      reply_->dropped = true;
      return;
    }
    reply_->answered = true;
  }
  Reply::send(reply_, Reply::error(fmt::format("{}: the command gave no answer", reply_->command)));
}

bool Resolver::resolve(nlohmann::json value) {
  if (!reply_) return false;
  {
    std::lock_guard lock(reply_->m);
    if (reply_->answered) return false;
    reply_->answered = true;
  }
  Reply::send(reply_, Reply::ok(value));
  return true;
}

bool Resolver::resolve_json_text(std::string_view json_text) {
  if (!reply_) return false;
  {
    std::lock_guard lock(reply_->m);
    if (reply_->answered) return false;
    reply_->answered = true;
  }
  Reply::send(reply_, Reply::ok_text(json_text));
  return true;
}

bool Resolver::reject(std::string error) {
  if (!reply_) return false;
  {
    std::lock_guard lock(reply_->m);
    if (reply_->answered) return false;
    reply_->answered = true;
  }
  Reply::send(reply_, Reply::error(error));
  return true;
}

bool Resolver::answered() const {
  if (!reply_) return true;
  std::lock_guard lock(reply_->m);
  return reply_->answered;
}

// ---- the handler of the bridge's messages ----

namespace {

std::string property_text(JSCValue* object, const char* name) {
  auto value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return {};
  GText text(jsc_value_to_string(value.get()));
  return text_or_empty(text.get());
}

// The origin of an address for the log, without its path and query (which may hold secrets).
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url.substr(0, url.find(':'));
  auto end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

void answer_now(const std::shared_ptr<Reply>& reply, std::string_view error) {
  {
    std::lock_guard lock(reply->m);
    reply->answered = true;
    reply->dispatching = false;
  }
  Reply::send(reply, Reply::error(error));
}

// After the handler returned (or threw): the shell's own answers.
void finish_dispatch(const std::shared_ptr<Reply>& reply, bool handled,
                     const std::optional<std::string>& thrown) {
  std::string envelope;
  {
    std::lock_guard lock(reply->m);
    reply->dispatching = false;
    if (reply->answered) return;
    if (thrown) {
      envelope = Reply::error(fmt::format("{} failed: {}", reply->command, *thrown));
    } else if (!handled) {
      envelope = Reply::error(fmt::format("unknown command: {}", reply->command));
    } else if (reply->dropped) {
      envelope = Reply::error(fmt::format("{}: the command gave no answer", reply->command));
    } else {
      return;  // the handler holds the Resolver
    }
    reply->answered = true;
  }
  Reply::send(reply, std::move(envelope));
}

}  // namespace

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* raw, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->impl;

  std::string page = text_or_empty(webkit_web_view_get_uri(w->view));
  std::string sender = jsc_value_is_object(message) ? property_text(message, "u") : std::string();
  std::string text = jsc_value_is_object(message) ? property_text(message, "m") : std::string();

  std::string command;
  nlohmann::json args;
  bool parsed = false;
  try {
    auto call = nlohmann::json::parse(text);
    if (call.is_object()) {
      if (auto c = call.find("c"); c != call.end() && c->is_string())
        command = c->get<std::string>();
      if (auto a = call.find("a"); a != call.end()) args = *a;
      parsed = true;
    }
  } catch (const std::exception&) {
  }

  auto reply = std::make_shared<Reply>(raw, jsc_value_get_context(message), command);

  // Both the page's own view of its location and the web view's address must be the agent's:
  // the first is checked in the page at the moment of the call, the second here.
  if (!is_own_page(page) || !is_own_page(sender)) {
    std::fprintf(stderr, "shell: refused a command from %s\n",
                 origin_of(is_own_page(page) ? sender : page).c_str());
    answer_now(reply, kRefused);
    return TRUE;
  }
  if (!parsed) {
    answer_now(reply, "the call could not be read");
    return TRUE;
  }
  if (command.empty()) {
    answer_now(reply, "a call needs a command name");
    return TRUE;
  }
  if (!args.is_object()) {
    answer_now(reply, fmt::format("the arguments of {} are not a JSON object", command));
    return TRUE;
  }

  bool handled = false;
  std::optional<std::string> thrown;
  if (impl->config.on_command) {
    try {
      handled = impl->config.on_command(
          Message{w->label, command, std::move(args), Reply::resolver(reply)});
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
  }
  finish_dispatch(reply, handled, thrown);
  return TRUE;
}

}  // namespace shell
