// The shell against a real X server, WebKit and session bus (run_gui.sh provides them).
#include "platform/shell/shell.h"
#include "fakehub/fakehub.h"
#include "fakehub/work_pages.h"
#include "platform/build.h"
#include "platform/testhooks.h"
#include "support/tempdir.h"

#include "platform/shell/shell_impl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---- the test's embedded pages ----

// Answers given as JSON text already written, as nlohmann's dump writes them.
const std::vector<std::string>& written_texts() {
  // The entries are used by index: bridge.js asks for "written" with i from 0 to 3, the handler
  // answers with at(i), and the test parses entry i to compare. A fifth entry also needs a higher
  // loop bound in bridge.js, or the test looks for a key the report does not have.
  static const std::vector<std::string> texts = {
      json{{"phase", "qr"}, {"svg", "<svg a=\"1\">\n</svg>"}, {"list", {1, nullptr, "caf\u00e9"}}}
          .dump(),
      json("a \"quoted\" text\u2026").dump(),
      json(nullptr).dump(),
      json(-2.5).dump(),
  };
  return texts;
}

// std::less<> lets lookup() search with a string_view without building a std::string first. The
// keys are bare file names without a leading slash or a query, so the shell has to ask for them in
// that form.
const std::map<std::string, shell::Asset, std::less<>>& assets() {
  static const std::map<std::string, shell::Asset, std::less<>> table = {
      {"bridge.html",
       {"<!doctype html><html><head><title>bridge</title></head><body>"
        "<h1>Bridge</h1><script src=\"bridge.js\"></script></body></html>",
        "text/html; charset=utf-8"}},
      {"bridge.js",
       {R"JS((async () => {
  const out = {};
  const call = async (key, ...a) => {
    try { out[key] = { ok: await window.__KOR_INVOKE(...a) }; }
    catch (e) { out[key] = { err: e }; }
  };
  await call("echo", "echo", { n: 41, s: "caf\u00e9", list: [1, null] });
  await call("alias", "echo", { via: "__KOR__" });
  out.same = window.__KOR__.invoke === window.__KOR_INVOKE;
  await call("noargs", "echo");
  await call("unknown", "Echo", {});
  await call("array", "echo", [1, 2]);
  await call("null", "echo", null);
  await call("text", "echo", "x");
  await call("dropped", "drop", {});
  await call("thread", "later", { v: 5 });
  await call("thread_dropped", "later_drop", {});
  await call("throws", "throws", {});
  await call("twice", "twice", {});
  for (let i = 0; i < 4; i++) await call("written" + i, "written", { i });
  out.webkit = typeof window.webkit;
  await window.__KOR_INVOKE("report", out);
})();)JS",
        "text/javascript"}},
      {"csp.html",
       {"<!doctype html><html><head><title>csp</title></head><body>"
        "<script>document.title = 'inline ran';</script>"
        "<script src=\"csp.js\"></script></body></html>",
        "text/html; charset=utf-8"}},
      {"csp.js", {"window.externalRan = true;", "text/javascript"}},
      {"nav.html",
       {"<!doctype html><html><body><p>nav</p><script src=\"nav.js\"></script></body></html>",
        "text/html; charset=utf-8"}},
      {"nav.js",
       {"window.open('kor://app/popup.html');\n"
        "const a = document.createElement('a');\n"
        "a.href = 'kor://app/tab.html'; a.target = '_blank'; document.body.appendChild(a);\n"
        "a.click();\n"
        "setTimeout(() => { location.href = 'kor://app/blocked.html'; }, 0);",
        "text/javascript"}},
      {"store.html",
       {"<!doctype html><html><body><p>store</p></body></html>", "text/html; charset=utf-8"}},
      {"look.html",
       {"<!doctype html><html><head><style>body{background:#1d4ed8;color:#fff;"
        "font:32px sans-serif;margin:0;display:flex;align-items:center;justify-content:center;"
        "height:100vh}</style></head><body>ORVANTIS Team</body></html>",
        "text/html; charset=utf-8"}},
  };
  return table;
}

// The shell's asset callback. It returns a copy of the table entry, and nullopt for a path that is
// not a key, which is how the missing.html case comes to its 404 page.
std::optional<shell::Asset> lookup(std::string_view path) {
  auto it = assets().find(path);
  if (it == assets().end()) return std::nullopt;
  return it->second;
}

// ---- helpers ----

// Runs the main loop until done() holds. The limit only keeps a broken case from hanging the
// suite; nothing here measures speed.
bool pump_until(const std::function<bool()>& done) {
  // The limit belongs to one call. A done() that pumps by itself, as titled() does through eval(),
  // starts a further limit of its own, so the outer wait can run past 90 seconds before it looks
  // at its clock again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The iteration below blocks until some source is ready. This 20 ms timer makes sure there is
  // one, so done() and the deadline are looked at again even when nothing else happens, or when a
  // worker thread changed the state without waking the loop.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  // Asked once more after the loop, so a condition met by the very last iteration still counts.
  // False therefore means that the time ran out with the condition unmet.
  return done();
}

using testsupport::TempDir;

// Makes a PNG of one colour in memory, so tray and icon tests need no image file. The string is
// built from pointer and length because PNG data contains zero bytes.
std::string png_bytes(int w, int h) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  // The value is read as RGBA: red 0x20, green 0x60, blue 0xc0, alpha 0xff, so fully opaque.
  gdk_pixbuf_fill(pixbuf, 0x2060c0ff);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pixbuf);
  return out;
}

// Makes a fresh shell for each test and records what its callbacks report. The callbacks capture
// the fixture, so whatever they append to has to live as long as the shell. The methods that pump
// the main loop belong on the test's own thread, the one that made the shell.
class ShellTest : public ::testing::Test {
 protected:
  // What the command handler saw.
  struct Seen {
    std::string window;
    std::string command;
    json args;
    bool main_thread = false;
  };

  void SetUp() override {
    shell::Config cfg;
    cfg.assets = lookup;
    cfg.on_command = [this](shell::Message m) { return handle(std::move(m)); };
    cfg.on_window_destroyed = [this](const std::string& label) { destroyed.push_back(label); };
    cfg.on_menu_event = [this](const std::string& tray, const std::string& item) {
      menu_events.emplace_back(tray, item);
    };
    auto made = shell::Shell::create(std::move(cfg));
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use sh without a
    // check. TearDown still runs and copes with an empty sh.
    ASSERT_TRUE(made) << made.error();
    sh = std::move(*made);
  }

  void TearDown() override {
    // The threads end before the shell goes: some hold a Resolver and others call sh->post(), and
    // both need the shell to be there.
    for (auto& t : threads) t.join();
    sh.reset();
  }

  // Plays the agent's command handler. True means the command was taken, even if no answer was or
  // will be given; false means the name is unknown, which the page sees as "unknown command:
  // Echo".
  bool handle(shell::Message m) {
    // Recorded before the dispatch, so unknown commands show up in seen too. The arguments are
    // copied here because branches below move parts of the message away.
    seen.push_back({m.window, m.command, m.args, sh->on_main_thread()});
    const std::string& c = m.command;
    if (c == "echo") {
      // Sends back the arguments together with the window label, so the page's report can show
      // that both arrived intact and that the call was tied to the right window.
      m.resolver.resolve(json{{"got", m.args}, {"window", m.window}});
    } else if (c == "report") {
      // A report that is no longer null is the signal the bridge test waits for.
      report = m.args;
      m.resolver.resolve(nullptr);
    } else if (c == "drop") {
      // the Resolver dies with the message
    } else if (c == "later") {
      // The Resolver moves into the thread, so the command has returned before its answer exists.
      // The argument is read here, on the main thread, and only the number goes along: v = 5 is
      // answered with 10.
      threads.emplace_back(
          [r = std::move(m.resolver), v = m.args.value("v", 0)]() mutable { r.resolve(v * 2); });
    } else if (c == "later_drop") {
      // The thread never answers. The Resolver dies with the closure, away from the main thread,
      // and the page must still get an error instead of waiting forever.
      threads.emplace_back([r = std::move(m.resolver)]() mutable { (void)r; });
    } else if (c == "throws") {
      // Leaves handle() as an exception with the Resolver unanswered. The shell is expected to
      // catch it and reject the page's call with "throws failed: boom".
      throw std::runtime_error("boom");
    } else if (c == "twice") {
      // The first answer settles the call and returns true. The later ones, whether a value, an
      // error or JSON text, return false and change nothing, so the page gets "first".
      EXPECT_TRUE(m.resolver.resolve("first"));
      EXPECT_FALSE(m.resolver.resolve("second"));
      EXPECT_FALSE(m.resolver.reject("third"));
      EXPECT_FALSE(m.resolver.resolve_json_text("4"));
      EXPECT_TRUE(m.resolver.answered());
    } else if (c == "written") {
      // A missing i falls back to entry 0, and at() throws for an index past the end instead of
      // reading beyond the list.
      EXPECT_TRUE(m.resolver.resolve_json_text(written_texts().at(m.args.value("i", 0))));
    } else {
      return false;
    }
    return true;
  }

  // Opens a window and waits for its page to finish loading.
  void open(shell::WindowConfig wc) {
    // Copied because wc is moved into create_window() below, while the label is still needed for
    // the wait.
    std::string label = wc.label;
    auto user = wc.on_load;
    // Wraps the caller's own hook instead of replacing it. Label and hook are captured by value,
    // since the window goes on calling this after open() has returned.
    wc.on_load = [this, label, user](shell::LoadEvent e, const std::string& url) {
      if (e == shell::LoadEvent::finished) loaded[label]++;
      if (user) user(e, url);
    };
    // The count is compared, not a flag, because a test may open the same label twice. When
    // checkin is closed and opened again, before is 1 and the wait ends at 2; a flag would still
    // be set from the first load.
    int before = loaded[label];
    auto r = sh->create_window(std::move(wc));
    ASSERT_TRUE(r) << r.error();
    // Needs a page that finishes loading. For an address where nothing answers, or a load that
    // must fail, the tests call create_window() themselves.
    ASSERT_TRUE(pump_until([&] { return loaded[label] > before; }));
  }

  void open_page(const std::string& label, const std::string& url) {
    shell::WindowConfig wc;
    wc.label = label;
    wc.url = url;
    wc.title = "ORVANTIS Team";
    open(std::move(wc));
  }

  // Makes the asynchronous evaluate() look like a plain call by pumping the loop until the
  // callback has run. The body is the inside of a function, so it needs a return to give a value,
  // and it may use await. With bridge set, it runs in the bridge's own script world, where
  // window.webkit exists; otherwise it runs in the page's world.
  Result<json> eval(const std::string& label, const std::string& body, bool bridge = false) {
    std::optional<Result<json>> out;
    sh->evaluate(
        label, body, [&](Result<json> r) { out = std::move(r); }, bridge);
    // A script that fails gives its own error through the callback. "no answer" is kept for a
    // callback that did not come in time.
    if (!pump_until([&] { return out.has_value(); })) return std::unexpected("no answer");
    return *out;
  }

  // Reset in TearDown, before the records below are destroyed, because the shell's callbacks write
  // into them.
  std::unique_ptr<shell::Shell> sh;
  std::vector<Seen> seen;
  json report;
  // TearDown joins these without running the main loop, so a thread put here must be able to
  // finish without it by then.
  std::vector<std::thread> threads;
  std::vector<std::string> destroyed;
  std::vector<std::pair<std::string, std::string>> menu_events;
  // Finished loads by window label. A label seen for the first time starts at 0 through
  // operator[].
  std::map<std::string, int> loaded;
};

// ---- pure helpers ----

TEST(PageAddress, OwnOriginOnly) {
  // A leading slash makes no difference to the result, and the query is kept as it stands.
  EXPECT_EQ(shell::page_url("app.html"), "kor://app/app.html");
  EXPECT_EQ(shell::page_url("/app.html?err=load"), "kor://app/app.html?err=load");
  struct Case {
    const char* url;
    bool own;
  } cases[] = {
      {"kor://app/app.html", true},  {"KOR://app/x", true},       {"kor://app", true},
      {"kor://app?x=1", true},       {"kor://app#f", true},       {"kor://APP/x", false},
      {"kor://apps/x", false},       {"kor://app.evil/x", false}, {"kor://app:80/x", false},
      {"kor://app@evil/x", false},   {"kor:app/x", false},        {"https://app/x", false},
      {"http://127.0.0.1/x", false}, {"korx://app/x", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_own_page(c.url), c.own) << c.url;
}

// ---- the bridge ----

TEST_F(ShellTest, PageCallsCommandsAndGetsEveryKindOfAnswer) {
  open_page("checkin", shell::page_url("bridge.html"));
  // bridge.js awaits each call before it makes the next and sends the report last, so once the
  // report is here the other calls have been answered and seen is complete.
  ASSERT_TRUE(pump_until([&] { return !report.is_null(); }));

  // The handler saw the names and arguments as sent, on the main thread, from this window.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].command, "echo");
  EXPECT_EQ(seen[0].window, "checkin");
  EXPECT_EQ(seen[0].args, (json{{"n", 41}, {"s", "caf\u00e9"}, {"list", {1, nullptr}}}));
  for (const auto& s : seen) EXPECT_TRUE(s.main_thread) << s.command;
  // The order is fixed because the page makes its calls one after another. The three echo entries
  // are the plain call, the one through the alias and the one without arguments; the array, null
  // and text calls are absent from the list.
  std::vector<std::string> names;
  for (const auto& s : seen) names.push_back(s.command);
  // Non-object arguments never reach the handler.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "echo", "echo", "Echo", "drop", "later",
                                             "later_drop", "throws", "twice", "written", "written",
                                             "written", "written", "report"}));

  const json& r = report;
  EXPECT_EQ(r["echo"]["ok"]["got"], seen[0].args);
  EXPECT_EQ(r["echo"]["ok"]["window"], "checkin");
  EXPECT_EQ(r["alias"]["ok"]["got"], (json{{"via", "__KOR__"}}));
  EXPECT_EQ(r["same"], true);
  // Leaving the arguments out is different from passing null: the handler gets an empty object
  // here, while the explicit null below is refused.
  EXPECT_EQ(r["noargs"]["ok"]["got"], json::object());
  EXPECT_EQ(r["unknown"]["err"], "unknown command: Echo");
  EXPECT_EQ(r["array"]["err"], "the arguments of echo are not a JSON object");
  EXPECT_EQ(r["null"]["err"], "the arguments of echo are not a JSON object");
  EXPECT_EQ(r["text"]["err"], "the arguments of echo are not a JSON object");
  EXPECT_EQ(r["dropped"]["err"], "drop: the command gave no answer");
  EXPECT_EQ(r["thread"]["ok"], 10);
  EXPECT_EQ(r["thread_dropped"]["err"], "later_drop: the command gave no answer");
  EXPECT_EQ(r["throws"]["err"], "throws failed: boom");
  EXPECT_EQ(r["twice"]["ok"], "first");
  // An answer given as written JSON text arrives as the value it spells.
  for (size_t i = 0; i < written_texts().size(); ++i)
    EXPECT_EQ(r["written" + std::to_string(i)]["ok"], json::parse(written_texts()[i])) << i;
  // The page's own world has no handle on the message handler.
  EXPECT_EQ(r["webkit"], "undefined");
}

// A loopback web server for pages of another origin.
struct ForeignSite {
  // The server is declared before the thread that uses it. The thread runs listen_after_bind()
  // until stop() is called.
  httplib::Server server;
  std::thread thread;
  int port = 0;
  ForeignSite() {
    server.Get("/evil.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><body><p>elsewhere</p></body></html>", "text/html");
    });
    server.set_keep_alive_max_count(1);  // no idle connection for stop() to wait out
    // Bound in the constructor and not in the thread, so url() has the real port as soon as the
    // object exists. A failed bind gives a port that is not positive, which the test checks for
    // before it loads anything.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ForeignSite() {
    // Must come before the join: listen_after_bind() returns only after stop(), so the other order
    // would wait forever.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

TEST_F(ShellTest, PagesOfAnotherOriginAreRefused) {
  ForeignSite site;
  ASSERT_GT(site.port, 0);
  open_page("main", site.url("/evil.html"));

  // The function is not given to such a page, nor the message handler.
  EXPECT_EQ(eval("main", "return typeof window.__KOR_INVOKE;").value_or("?"), "undefined");
  EXPECT_EQ(eval("main", "return typeof window.webkit;").value_or("?"), "undefined");

  // The page brings the same script along and calls through it: refused.
  auto copied = eval("main", std::string(shell::bridge_page_script()) +
                                 "\nreturn await window.__KOR_INVOKE('echo', {from: 'evil'})"
                                 ".then(v => ({answered: v}), e => ({refused: e}));");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (json{{"refused", "commands are only accepted from the agent's own pages"}}));

  // A script in the bridge's own world that claims to be an own page is refused by the check of
  // the web view's address.
  auto direct = eval("main",
                     "return await window.webkit.messageHandlers.kor.postMessage("
                     "{u: 'kor://app/app.html', m: JSON.stringify({c: 'echo', a: {}})});",
                     true);
  ASSERT_TRUE(direct) << direct.error();
  ASSERT_TRUE(direct->is_string());
  // The handler replies with JSON text, not with an object, so it is parsed before the comparison.
  // At this level a refusal is an ordinary reply with ok set to false, not a rejected promise.
  EXPECT_EQ(
      json::parse(direct->get<std::string>()),
      (json{{"ok", false}, {"error", "commands are only accepted from the agent's own pages"}}));
  // Neither attempt got as far as the command handler.
  EXPECT_TRUE(seen.empty());
}

TEST_F(ShellTest, OwnWindowRefusesACallClaimingAnotherOrigin) {
  // store.html has no script, so entries in seen can come only from the calls evaluated below.
  open_page("checkin", shell::page_url("store.html"));
  // The relay reports the frame's own location; one that is not the agent's is refused even
  // inside an own window (a frame of another origin).
  auto direct = eval("checkin",
                     "return await window.webkit.messageHandlers.kor.postMessage("
                     "{u: 'http://127.0.0.1:9/x', m: JSON.stringify({c: 'echo', a: {}})});",
                     true);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(json::parse(direct->get<std::string>())["error"],
            "commands are only accepted from the agent's own pages");
  // The same call with the true location goes through.
  auto ok = eval("checkin",
                 "return await window.webkit.messageHandlers.kor.postMessage("
                 "{u: location.href, m: JSON.stringify({c: 'echo', a: {k: 1}})});",
                 true);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(json::parse(ok->get<std::string>()),
            (json{{"ok", true}, {"value", {{"got", {{"k", 1}}}, {"window", "checkin"}}}}));
  // One entry for two calls: the refused one was stopped before the handler.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, (json{{"k", 1}}));
}

// ---- the scheme ----

TEST_F(ShellTest, SchemeResponsesCarryThePolicyAndInlineScriptsDoNotRun) {
  open_page("checkin", shell::page_url("csp.html"));
  // Evaluated scripts run although the page's policy blocks inline ones, so the page can be
  // questioned from outside. Had the inline script run, the title would read "inline ran".
  auto r = eval("checkin",
                "return {title: document.title, external: window.externalRan === true,"
                " origin: location.origin};");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["title"], "csp");  // the inline script was blocked
  EXPECT_EQ((*r)["external"], true);
  EXPECT_EQ((*r)["origin"], "kor://app");
  EXPECT_EQ(sh->page_status("checkin"), 200);

  // An unknown path: a 404 page, under the same policy.
  ASSERT_TRUE(sh->close_window("checkin"));
  // open() waits for a finished load here too: the 404 answer has a body of its own, so the load
  // ends normally and only page_status() tells the two apart.
  open_page("checkin", shell::page_url("missing.html?x=1"));
  EXPECT_EQ(sh->page_status("checkin"), 404);
  EXPECT_EQ(eval("checkin", "return document.body.innerText;").value_or("?"), "not found");
}

// The headers of every response of the scheme, found or not (WebKit does not hand the headers of
// a non-HTTP response back to the application, so they are checked where they are made).
TEST(PageHeaders, PolicyTypeAndNoSniffOnEveryResponse) {
  // Compared as an ordered list, so a header that is added, dropped or moved in page_headers()
  // fails here.
  auto h = shell::page_headers("text/html; charset=utf-8", std::string(shell::kPagePolicy));
  EXPECT_EQ(h, (std::vector<std::pair<std::string, std::string>>{
                   {"Content-Security-Policy", std::string(shell::kPagePolicy)},
                   {"Content-Type", "text/html; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Cache-Control", "no-store"},
               }));
}

// ---- windows ----

TEST_F(ShellTest, NavigationNewWindowAndLoadHooks) {
  // The hooks below fill these by reference: addresses asked about, windows requested, load events
  // and failed loads, in the order they came.
  std::vector<std::string> asked, popups, events, failed;
  shell::WindowConfig wc;
  wc.label = "main";
  wc.url = shell::page_url("nav.html");
  // Returning false refuses the navigation. Each address is noted first, so a refused one is still
  // found in asked.
  wc.on_navigate = [&](const shell::Navigation& nav) {
    asked.push_back(nav.url);
    return nav.url.find("blocked") == std::string::npos;
  };
  wc.on_new_window = [&](const std::string& url) { popups.push_back(url); };
  wc.on_load = [&](shell::LoadEvent e, const std::string& url) {
    events.push_back((e == shell::LoadEvent::started ? "started " : "finished ") + url);
  };
  wc.on_load_failed = [&](const std::string& url, const std::string&) { failed.push_back(url); };
  open(std::move(wc));

  // nav.js asks for two windows, one through window.open and one through a click on a _blank link,
  // and then changes its own location from a timer. Waiting for both popups and for the question
  // about blocked.html covers the whole script.
  ASSERT_TRUE(pump_until([&] {
    return popups.size() == 2 &&
           std::find(asked.begin(), asked.end(), "kor://app/blocked.html") != asked.end();
  }));
  EXPECT_EQ(popups, (std::vector<std::string>{"kor://app/popup.html", "kor://app/tab.html"}));
  EXPECT_EQ(asked.front(), "kor://app/nav.html");
  EXPECT_EQ(sh->window_labels(), (std::vector<std::string>{"main"}));  // no new window
  EXPECT_EQ(sh->window_url("main"), "kor://app/nav.html");             // the block held
  // Only the first page has load events: the refused navigation never started a load.
  EXPECT_EQ(events, (std::vector<std::string>{"started kor://app/nav.html",
                                              "finished kor://app/nav.html"}));

  // A load that fails: the port is bound, so no one else takes it, but nothing listens on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname() then writes the
  // chosen port back into addr. It is stored in network byte order, hence ntohs() when the address
  // text is built.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  ASSERT_TRUE(sh->navigate("main", dead));
  // The result is kept and checked only after close(), because a failing ASSERT returns at once
  // and would leave the socket open.
  bool got = pump_until([&] { return !failed.empty(); });
  close(fd);
  ASSERT_TRUE(got);
  // Exactly one entry: refusing blocked.html earlier was not reported as a failed load.
  EXPECT_EQ(failed, (std::vector<std::string>{dead}));
}

TEST_F(ShellTest, WindowsByLabel) {
  shell::WindowConfig wc;
  wc.label = "checkin";
  wc.url = shell::page_url("store.html");
  wc.title = "ORVANTIS Team";
  // Fractional sizes are rounded to whole pixels: 921.6 becomes 922 and 550.4 becomes 550, as
  // window.innerWidth and window.innerHeight show further down.
  wc.width = 921.6;
  wc.height = 550.4;
  wc.min_width = 760;
  wc.min_height = 550.4;
  // Passed as a copy, so the same configuration can be used again below to ask for the label a
  // second time.
  open(wc);

  EXPECT_TRUE(sh->has_window("checkin"));
  EXPECT_FALSE(sh->has_window("main"));
  auto again = sh->create_window(wc);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled checkin exists");
  EXPECT_TRUE(sh->unminimize_window("checkin"));
  EXPECT_TRUE(sh->hide_window("checkin"));
  EXPECT_TRUE(sh->show_window("checkin"));
  EXPECT_TRUE(sh->focus_window("checkin"));
  // A label without a window gives false, not a crash or a new window.
  EXPECT_FALSE(sh->focus_window("main"));
  auto inner = eval("checkin", "return [window.innerWidth, window.innerHeight];");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(*inner, (json{922, 550}));

  // Addresses that a window may not be opened on, the empty one included. The refusal must come
  // before a window is registered, which the has_window() check after the loop confirms.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", ""}) {
    shell::WindowConfig b;
    b.label = "bad";
    b.url = bad;
    EXPECT_FALSE(sh->create_window(b)) << bad;
  }
  EXPECT_FALSE(sh->has_window("bad"));

  // A refused navigation leaves the window on the page it had.
  EXPECT_FALSE(sh->navigate("checkin", "file:///etc/passwd"));
  EXPECT_EQ(sh->window_url("checkin"), "kor://app/store.html");

  ASSERT_TRUE(sh->close_window("checkin"));
  EXPECT_FALSE(sh->has_window("checkin"));
  // The destroyed callback has already run when close_window() returns, as the loop is not pumped
  // in between.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"checkin"}));
  EXPECT_FALSE(sh->close_window("checkin"));
  EXPECT_FALSE(sh->window_url("checkin"));
}

// The web view of the toplevel window with this title.
WebKitWebView* view_titled(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));  // none for untitled windows
    // Expects the web view to be the window's direct child. If it were put inside another
    // container, the search would find nothing.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (t && t == title && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  // The list belongs to the caller, the windows in it do not, so only the list is freed.
  g_list_free(all);
  return found;
}

TEST_F(ShellTest, OwnPagesArePaintedWithoutAccelerationWebPagesKeepTheDefault) {
  // The failed EXPECT does not leave the lambda, so a value is still needed when the window is not
  // found; the test has failed by then whatever is returned.
  auto policy = [](const std::string& title) {
    WebKitWebView* view = view_titled(title);
    EXPECT_NE(view, nullptr) << title;
    return view ? webkit_settings_get_hardware_acceleration_policy(
                      webkit_web_view_get_settings(view))
                : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  };
  // The default is read from new settings instead of being written down, because it depends on the
  // WebKit in use.
  WebKitSettings* fresh = webkit_settings_new();
  const auto default_policy = webkit_settings_get_hardware_acceleration_policy(fresh);
  g_object_unref(fresh);
  // If the default were NEVER as well, the two windows could not be told apart and the checks
  // below would prove nothing.
  ASSERT_NE(default_policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  shell::WindowConfig own;
  own.label = "checkin";
  own.url = shell::page_url("store.html");
  own.title = "own page";
  open(std::move(own));
  // A web address on a bound port that nobody listens on: only the window's settings matter.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  shell::WindowConfig web;
  web.label = "main";
  web.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  web.title = "web page";
  // Not opened through open(), which waits for a finished page that this address cannot deliver.
  // The settings are in place once the window exists.
  ASSERT_TRUE(sh->create_window(std::move(web)));

  EXPECT_EQ(policy("own page"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(policy("web page"), default_policy);
  // The own page still runs and answers with acceleration off.
  EXPECT_EQ(eval("checkin", "return 6 * 7;").value_or(0), 42);
  close(fd);
}

TEST_F(ShellTest, EachWindowCanHaveItsOwnDataStore) {
  TempDir dir;
  // The four windows load the same page of the same origin, so whatever they share or do not share
  // comes from the data store alone.
  auto window = [&](const std::string& label, shell::DataStore store) {
    shell::WindowConfig wc;
    wc.label = label;
    wc.url = shell::page_url("store.html");
    wc.data = store;
    open(std::move(wc));
  };
  using K = shell::DataStore::Kind;
  window("a", {K::shared, {}});
  window("b", {K::shared, {}});
  window("c", {K::ephemeral, {}});
  window("d", {K::folder, dir.path / "web"});
  ASSERT_TRUE(eval("a", "localStorage.setItem('who', 'a'); return true;"));
  ASSERT_TRUE(eval("d", "localStorage.setItem('who', 'd'); return true;"));
  // The shared windows see each other's value. The write in d came later under the same key and
  // must not show here, since d keeps its data in its own folder.
  EXPECT_EQ(eval("b", "return localStorage.getItem('who');").value_or("?"), "a");
  // getItem() gives null for a key that was never set, which arrives as JSON null; the "?" keeps a
  // failed evaluation from passing for it.
  EXPECT_EQ(eval("c", "return localStorage.getItem('who');").value_or("?"), nullptr);
  EXPECT_EQ(eval("d", "return localStorage.getItem('who');").value_or("?"), "d");
  // The test made only the temporary folder, so the web folder inside it was created for the
  // window's data.
  EXPECT_TRUE(fs::is_directory(dir.path / "web"));
}

TEST_F(ShellTest, SnapshotOfAWindowIsSavedAsAnArtefact) {
  shell::WindowConfig wc;
  wc.label = "checkin";
  wc.url = shell::page_url("look.html");
  wc.title = "ORVANTIS Team";
  wc.width = 640;
  wc.height = 400;
  open(std::move(wc));
  // Let the first frame reach the screen.
  ASSERT_TRUE(eval("checkin",
                   "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                   "return true;"));
  const char* env = std::getenv("KOR_ARTIFACTS");
  fs::path dir = env ? fs::path(env) : fs::temp_directory_path();
  fs::create_directories(dir);
  fs::path png = dir / "shell-window.png";
  // A picture left by an earlier run must not pass for the new one when the file is read back.
  fs::remove(png);
  std::optional<Result<void>> done;
  sh->snapshot("checkin", png, [&](Result<void> r) { done = r; });
  // The snapshot is written asynchronously, and the file may be read only after the callback has
  // come.
  ASSERT_TRUE(pump_until([&] { return done.has_value(); }));
  ASSERT_TRUE(*done) << done->error();
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), &err);
  ASSERT_NE(pix, nullptr) << (err ? err->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pix), 640);
  EXPECT_EQ(gdk_pixbuf_get_height(pix), 400);
  // The page's blue background, not an empty surface.
  const guchar* p = gdk_pixbuf_get_pixels(pix);
  // A row may be longer in memory than its pixels, so the address is worked out from the row
  // stride. For pixel (5, 5) with 4 channels and a stride of 2560 that is 5 * 2560 + 5 * 4 = 12820
  // bytes from the start.
  int n = gdk_pixbuf_get_n_channels(pix);
  int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* corner = p + 5 * stride + 5 * n;
  // The three bytes of #1d4ed8, the background in look.html. The text is centred, so this close to
  // the corner there is only background.
  EXPECT_EQ(corner[0], 0x1d);
  EXPECT_EQ(corner[1], 0x4e);
  EXPECT_EQ(corner[2], 0xd8);
  g_object_unref(pix);
}

// ---- web pages of the test hub, over real TLS through its relay ----

// The hub plays the company's web apps; the web views reach its host names through its relay
// (KOR_TEST_PROXY) and trust its certificate through KOR_TEST_CA.
class WebShellTest : public ShellTest {
 protected:
  void SetUp() override {
    // A skip returns before the shell is made. TearDown still runs then, with no threads to join
    // and sh empty.
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development seams";
    ShellTest::SetUp();
    ASSERT_TRUE(hub.start());
    fakehub::serve_work_pages(hub);
    // Done before the test makes a window, because only windows made afterwards pick up the relay
    // and the CA.
    use(hub);
  }
  void TearDown() override {
    // The shell goes first, and its windows with it; the variables are removed after that, so
    // later tests do not inherit them. The hub is a member and is destroyed only after TearDown,
    // so it outlives the web views that talk to it.
    ShellTest::TearDown();
    for (const char* v : {"KOR_TEST_CA", "KOR_TEST_PROXY"}) ::unsetenv(v);
  }

  // Windows made from now on trust the hub's CA and go through h's relay.
  void use(const fakehub::Hub& h) {
    ::setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
    ::setenv("KOR_TEST_PROXY", h.proxy().c_str(), 1);
  }

  // A window of its own data store on a page of the hub (a path on the hub's host).
  shell::WindowConfig web(const std::string& label, const std::string& path) {
    shell::WindowConfig wc;
    wc.label = label;
    wc.url = std::string(build::kHubBase) + path;
    // Cookies and storage start empty and stay inside the window, so one test's session cannot
    // leak into another window.
    wc.data.kind = shell::DataStore::Kind::ephemeral;
    return wc;
  }

  // Waits until the window shows a page with that title.
  bool titled(const std::string& label, const std::string& title) {
    // Asks the page again and again. An evaluation that fails while one page gives way to the next
    // just counts as "not yet". A title the window already shows is accepted at once, so this
    // cannot tell a reload from the page that was there before.
    return pump_until([&] {
      auto t = eval(label, "return document.title;");
      return t && *t == title;
    });
  }

  // Returns an empty string when the picture was written and the error text otherwise, so a test
  // that compares with "" prints the reason when it fails.
  std::string artifact(const std::string& label, const std::string& name) {
    const char* env = std::getenv("KOR_ARTIFACTS");
    fs::path dir = env ? fs::path(env) : fs::temp_directory_path();
    fs::create_directories(dir);
    fs::path png = dir / name;
    std::optional<Result<void>> done;
    sh->snapshot(label, png, [&](Result<void> r) { done = r; });
    if (!pump_until([&] { return done.has_value(); })) return "no answer";
    return *done ? "" : done->error();
  }

  fakehub::Hub hub;
};

TEST_F(WebShellTest, HubPagesLoadThroughTheRelayAndOnlyTheTestCaIsTrusted) {
  std::vector<std::string> failed;
  auto wc = web("team", "/");
  wc.on_load_failed = [&](const std::string& url, const std::string&) { failed.push_back(url); };
  ASSERT_TRUE(sh->create_window(std::move(wc)));
  ASSERT_TRUE(titled("team", "Team"));
  EXPECT_EQ(eval("team", "return document.getElementById('session').textContent;").value_or(""),
            "Not signed in.");
  EXPECT_EQ(sh->page_status("team"), 200);
  // Kept as the state before the loopback window, to show below that it added no tunnel.
  auto targets = hub.relay_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "team.orvantis.com:443"), targets.end());
  EXPECT_EQ(hub.records("GET", "/").size(), 1u);
  EXPECT_EQ(artifact("team", "shell-web-team.png"), "");

  // A loopback address is reached directly, not through the relay.
  auto wl = web("loopback", "");
  // Replaces the address web() built with the hub's own loopback address.
  wl.url = hub.url() + "/login";
  ASSERT_TRUE(sh->create_window(std::move(wl)));
  ASSERT_TRUE(titled("loopback", "Sign in"));
  EXPECT_EQ(hub.relay_targets(), targets);

  // Another hub, with a CA of its own: its certificate is not the test CA's and the load fails.
  fakehub::Hub other;
  ASSERT_TRUE(other.start());
  fakehub::serve_work_pages(other);
  // Only the relay changes: use() still sets the CA of the fixture's hub. The new window thus
  // reaches the other hub while trusting the first one's CA, which is the mismatch this part
  // needs.
  use(other);
  // Emptied so that the wait below ends on a failure of the new window and not on one from before.
  failed.clear();
  auto wo = web("other", "/");
  wo.on_load_failed = [&](const std::string& url, const std::string&) { failed.push_back(url); };
  ASSERT_TRUE(sh->create_window(std::move(wo)));
  ASSERT_TRUE(pump_until([&] { return !failed.empty(); }));
  EXPECT_EQ(failed.front(), "https://team.orvantis.com/");
  auto tunnels = other.relay_targets();
  ASSERT_FALSE(tunnels.empty());
  // The tunnel was opened, and to the right host, so the load failed on the certificate and not
  // because the hub could not be reached.
  for (const auto& t : tunnels) EXPECT_EQ(t, "team.orvantis.com:443");
  EXPECT_TRUE(other.records().empty());  // no request got past the handshake
  EXPECT_NE(eval("other", "return document.title;").value_or(""), "Team");
}

TEST_F(WebShellTest, NavigationHookTellsTheMainFrameFromFrames) {
  std::vector<std::pair<std::string, bool>> asked;
  std::vector<std::string> failed;
  auto wc = web("main", "/framed");
  wc.on_load_failed = [&](const std::string& url, const std::string& error) {
    failed.push_back(url + " " + error);
  };
  // A login page is refused in the main frame only.
  wc.on_navigate = [&](const shell::Navigation& nav) {
    asked.emplace_back(nav.url, nav.main_frame);
    // Both conditions are needed: the framed login page must load, while the same address in the
    // main frame is refused.
    return !(nav.main_frame && nav.url.ends_with("/login"));
  };
  ASSERT_TRUE(sh->create_window(std::move(wc)));
  ASSERT_TRUE(titled("main", "Framed"));
  ASSERT_TRUE(pump_until([&] { return hub.records("GET", "/login").size() == 1; }));
  std::string framed = "https://team.orvantis.com/framed";
  std::string login = "https://team.orvantis.com/login";
  // The frame's page loaded there, asked as a frame's and never as the main frame's.
  ASSERT_TRUE(pump_until([&] {
    // contentDocument can be read because frame and page share an origin. While it is not there,
    // the expression gives an empty string and the wait goes on.
    auto t = eval("main", "return document.querySelector('iframe').contentDocument?.title ?? '';");
    return t && *t == "Sign in";
  }));
  // The first try meets the test certificate and is made again once the test CA vouched for it.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                       {framed, false}, {framed, false}, {framed, true}, {login, false}}));

  // The main frame through a redirect to the login page: each step asked as a frame's first, the
  // page refused when its response shows it is the main frame's; the framed page stays.
  asked.clear();
  ASSERT_TRUE(sh->navigate("main", "https://team.orvantis.com/account"));
  // Waits for the failure as well as for the three questions, since the refusal is reported
  // separately and may come after the last of them.
  ASSERT_TRUE(pump_until([&] { return asked.size() == 3 && !failed.empty(); }));
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, bool>>{
                {"https://team.orvantis.com/account", false}, {login, false}, {login, true}}));
  EXPECT_EQ(eval("main", "return location.href;").value_or(""), framed);
  EXPECT_EQ(eval("main", "return document.title;").value_or(""), "Framed");
  // The refusal ends the load that had started, as a failure, and no error page replaces the page.
  EXPECT_EQ(failed, std::vector<std::string>{login + " Frame load interrupted"});
}

TEST_F(WebShellTest, ClearingWebsiteDataDropsTheHubsSessionCookie) {
  // The hand-off page posts its token, gets the session cookie and goes on to the Team page.
  ASSERT_TRUE(sh->create_window(web("main", "/os/auth/device#t=tok-1&tenant=acme&n=n1")));
  ASSERT_TRUE(titled("main", "Team"));
  // Exactly one hand-off, whose fields are those of the address's fragment. A fragment is not part
  // of a request, so the page's script must have read and posted them.
  EXPECT_EQ(fakehub::hand_offs(hub),
            std::vector<std::string>{R"({"t":"tok-1","tenant":"acme","n":"n1"})"});
  // One entry for each request to the path, holding the cookie it carried. The Team page was asked
  // for once, already with the session.
  EXPECT_EQ(hub.cookies_seen("team.orvantis.com", "/"), std::vector<std::string>{"kor_session=s1"});
  EXPECT_EQ(eval("main", "return document.getElementById('session').textContent;").value_or(""),
            "Signed in (s1).");
  EXPECT_EQ(artifact("main", "shell-web-signed-in.png"), "");

  std::optional<Result<void>> done;
  sh->clear_website_data("main", [&](Result<void> r) { done = r; });
  ASSERT_TRUE(pump_until([&] { return done.has_value(); }));
  ASSERT_TRUE(*done) << done->error();
  ASSERT_TRUE(sh->navigate("main", "https://team.orvantis.com/"));
  // Waits for the second request and not for the title: the window shows Team already, so titled()
  // would return before the page had been asked for again. The empty entry means that this request
  // carried no cookie.
  ASSERT_TRUE(pump_until([&] { return hub.cookies_seen("team.orvantis.com", "/").size() == 2; }));
  EXPECT_EQ(hub.cookies_seen("team.orvantis.com", "/"),
            (std::vector<std::string>{"kor_session=s1", ""}));

  // No such window: the error comes at once.
  std::optional<Result<void>> none;
  sh->clear_website_data("nowhere", [&](Result<void> r) { none = r; });
  // Checked without pumping the loop, so the callback must have run inside the call.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(none->error(), "no window labelled nowhere");
}

TEST_F(WebShellTest, LinksPageAsksForNewWindowsAndTheEndlessPageKeepsLoading) {
  std::vector<std::string> popups;
  std::vector<std::string> finished;
  auto wc = web("main", "/links");
  wc.on_new_window = [&](const std::string& url) { popups.push_back(url); };
  wc.on_load = [&](shell::LoadEvent e, const std::string& url) {
    if (e == shell::LoadEvent::finished) finished.push_back(url);
  };
  ASSERT_TRUE(sh->create_window(std::move(wc)));
  ASSERT_TRUE(titled("main", "Links"));
  struct Case {
    std::string how;
    std::string url;
  } cases[] = {
      {"document.getElementById('blank-allowed').click();", std::string(fakehub::kAllowedLink)},
      {"document.getElementById('blank-outside').click();", std::string(fakehub::kOutsideLink)},
      {"document.getElementById('open-http').click();", std::string(fakehub::kHttpLink)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.how);
    // Emptied for each case, or the wait would be met by the window asked for in the case before.
    popups.clear();
    // The return value lets the ASSERT see that the script ran to its end, for instance that the
    // element it clicks exists.
    ASSERT_TRUE(eval("main", k.how + " return true;"));
    ASSERT_TRUE(pump_until([&] { return !popups.empty(); }));
    EXPECT_EQ(popups, std::vector<std::string>{k.url});
  }
  // window.open as the page loads.
  popups.clear();
  finished.clear();
  std::string opener = std::string(build::kHubBase) + "/links?open=outside";
  ASSERT_TRUE(sh->navigate("main", opener));
  // The popup and the end of the load can come in either order, so both are waited for before the
  // lists are compared.
  ASSERT_TRUE(pump_until([&] { return !popups.empty() && !finished.empty(); }));
  EXPECT_EQ(finished, std::vector<std::string>{opener});
  EXPECT_EQ(popups, std::vector<std::string>{std::string(fakehub::kOutsideLink)});
  EXPECT_EQ(sh->window_labels(), std::vector<std::string>{"main"});

  // The endless page shows its first part while its load goes on; leaving it works as ever.
  finished.clear();
  ASSERT_TRUE(sh->navigate("main", std::string(build::kHubBase) + "/endless"));
  ASSERT_TRUE(titled("main", "Loading"));
  // The title could be read although no finished event has come, so evaluation does not depend on
  // a completed load.
  EXPECT_EQ(finished, std::vector<std::string>{});
  ASSERT_TRUE(sh->navigate("main", std::string(build::kHubBase) + "/login"));
  ASSERT_TRUE(titled("main", "Sign in"));
}

// Every file below the folder, by path.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code in place of exceptions, a folder that is missing or cannot be listed ends
  // the walk, and what was found until then is returned.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

TEST_F(WebShellTest, DownloadsAreRefusedAndToldWithoutAFile) {
  TempDir downloads;
  ::setenv("XDG_DOWNLOAD_DIR", downloads.path.c_str(), 1);
  // Searched as well as the download folder, to catch a file that ended up elsewhere under the
  // home folder.
  fs::path home = std::getenv("HOME");
  std::vector<std::string> told;
  auto wc = web("main", "/links");
  wc.on_download = [&](const std::string& url) { told.push_back(url); };
  ASSERT_TRUE(sh->create_window(std::move(wc)));
  ASSERT_TRUE(titled("main", "Links"));
  std::string base(build::kHubBase);
  struct Case {
    std::string how;  // script run in the page
    std::string url;  // told
  } cases[] = {
      // A link to a reply marked as an attachment.
      {"document.getElementById('attachment').click();", base + "/report.txt"},
      // A link with a download attribute: WebKit starts a download without asking.
      {"const a = document.createElement('a'); a.href = '/report.txt?saved'; a.download = 'r.txt';"
       "document.body.append(a); a.click();",
       base + "/report.txt?saved"},
      // A type that no web view shows.
      {"location.href = '/data.bin';", base + "/data.bin"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    told.clear();
    ASSERT_TRUE(eval("main", k.how + " return true;"));
    ASSERT_TRUE(pump_until([&] { return !told.empty(); }));
    // Told exactly once for each case, with the full address even where the script used a relative
    // one.
    EXPECT_EQ(told, std::vector<std::string>{k.url});
    // The window stays on the links page, also in the last case, where the script itself tried to
    // leave it.
    EXPECT_EQ(eval("main", "return location.href;").value_or(""), base + "/links");
  }
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(files_below(downloads.path), std::vector<std::string>{});
  // Other files may well exist here, so only names that the three downloads could have left are
  // refused: those starting with report or data, and r.txt, the name given by the download
  // attribute.
  for (const auto& f : files_below(home)) {
    fs::path p(f);
    EXPECT_FALSE(p.filename().string().starts_with("report") ||
                 p.filename().string().starts_with("data") || p.filename() == "r.txt")
        << f;
  }
}

// ---- the loop ----

TEST_F(ShellTest, LoopOutlivesItsLastWindowAndEndsWithTheExitCode) {
  open_page("checkin", shell::page_url("store.html"));
  std::vector<std::string> order;
  // Queued before the loop runs; nothing happens until run() below.
  sh->post([&] {
    order.push_back("close");
    EXPECT_TRUE(sh->close_window("checkin"));
  });
  // Posted from another thread once the window is gone: the loop still runs it.
  threads.emplace_back([&] {
    sh->post([&] {
      order.push_back("after");
      EXPECT_TRUE(sh->window_labels().empty());
      // exit() is called from another thread while the main thread waits in join(), so it must not
      // itself wait for the main loop; the two would block each other.
      std::thread([&] {
        sh->exit(7);
        sh->exit(9);  // the first code wins
      }).join();
    });
  });
  EXPECT_EQ(sh->run(), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"close", "after"}));
  EXPECT_EQ(destroyed, (std::vector<std::string>{"checkin"}));

  // Asked before the loop runs, the next run ends at once.
  sh->exit(3);
  EXPECT_EQ(sh->run(), 3);
}

// The 4 is posted while the second callback is running. It goes to the end of the queue, so 3 is
// added first and the result is 1, 2, 3, 4.
TEST_F(ShellTest, PostRunsInOrderAndNeverInline) {
  std::vector<int> order;
  sh->post([&] { order.push_back(1); });
  sh->post([&] {
    order.push_back(2);
    sh->post([&] { order.push_back(4); });
    order.push_back(3);
  });
  // Still empty because a post from the main thread waits for the loop as well.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(pump_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// ---- tray ----

TEST_F(ShellTest, TrayMenuIsBuiltFromTheModel) {
  using shell::MenuItem;
  // Covers the kinds of entry a menu can have here: disabled lines, separators, a submenu whose
  // own id is empty, and plain items. The menu read back must equal this list field by field.
  std::vector<MenuItem> model = {
      {.id = "hdr", .label = "ORVANTIS Team · Ana", .enabled = false},
      {.id = "state", .label = "Signed in", .enabled = false},
      MenuItem::sep(),
      {.id = "open", .label = "Open ORVANTIS Team"},
      {.id = "",
       .label = "Apps",
       .submenu = {{.id = "app|Chat", .label = "Chat"}, {.id = "app|Webmail", .label = "Webmail"}}},
      MenuItem::sep(),
      {.id = "under_score", .label = "Set up this PC…"},
      {.id = "quit", .label = "Quit ORVANTIS"},
  };
  ASSERT_TRUE(sh->create_tray({"main", png_bytes(64, 64), "ORVANTIS Team", model}));
  EXPECT_TRUE(sh->has_tray("main"));
  EXPECT_EQ(sh->tray_menu("main"), model);
  EXPECT_EQ(sh->tray_tooltip("main"), "ORVANTIS Team");

  ASSERT_TRUE(sh->activate_tray_item("main", "quit"));
  ASSERT_TRUE(sh->activate_tray_item("main", "app|Chat"));
  EXPECT_FALSE(sh->activate_tray_item("main", "hdr"));  // disabled
  EXPECT_FALSE(sh->activate_tray_item("main", "nothing"));
  // The two refused activations left no event, and the accepted ones were delivered without
  // pumping the loop.
  EXPECT_EQ(menu_events, (std::vector<std::pair<std::string, std::string>>{{"main", "quit"},
                                                                           {"main", "app|Chat"}}));

  // Rebuilt from another thread through the main loop; nothing of the old menu survives.
  std::vector<MenuItem> next = {
      {.id = "state", .label = "Signed out", .enabled = false},
      {.id = "",
       .label = "Apps",
       .enabled = false,
       .submenu = {{.id = "app|Chat", .label = "Chat"}}},
      MenuItem::sep(),
      {.id = "signin", .label = "Sign in"},
  };
  // Written in the posted callback and read in the wait, both on the main thread, so a plain bool
  // is enough.
  bool rebuilt = false;
  threads.emplace_back([&] {
    sh->post([&] {
      EXPECT_TRUE(sh->set_tray_menu("main", next));
      EXPECT_TRUE(sh->set_tray_tooltip("main", "Team: Signed out"));
      rebuilt = true;
    });
  });
  ASSERT_TRUE(pump_until([&] { return rebuilt; }));
  EXPECT_EQ(sh->tray_menu("main"), next);
  EXPECT_EQ(sh->tray_tooltip("main"), "Team: Signed out");
  // The item existed only in the first menu, so its old id must no longer work.
  EXPECT_FALSE(sh->activate_tray_item("main", "quit"));
  EXPECT_FALSE(sh->activate_tray_item("main", "app|Chat"));  // inside a disabled submenu
  EXPECT_EQ(menu_events.size(), 2u);
}

TEST_F(ShellTest, TrayRefusesAnImageThatDoesNotDecode) {
  auto r = sh->create_tray({"main", "not a png", "ORVANTIS Team", {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("tray: image: ")) << r.error();
  // A failed creation leaves no half-made tray under the label, so setting a menu for it fails
  // too.
  EXPECT_FALSE(sh->has_tray("main"));
  EXPECT_FALSE(sh->set_tray_menu("main", {}));
  // A PNG signature and its IHDR chunk take 33 bytes, so the first 40 hold a valid beginning but
  // no complete image. Recognising the format is not enough; the whole picture must decode.
  auto truncated = sh->create_tray({"main", png_bytes(64, 64).substr(0, 40), "x", {}});
  EXPECT_FALSE(truncated);
}

TEST_F(ShellTest, WindowIconMustDecode) {
  shell::Config bad;
  // Only the signature of an image format, with no picture after it.
  bad.window_icon_png = "GIF89a";
  auto made = shell::Shell::create(std::move(bad));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("shell: window icon: image: ")) << made.error();
  shell::Config good;
  good.window_icon_png = png_bytes(64, 64);
  // This second shell exists beside the fixture's and is destroyed at the end of the statement.
  EXPECT_TRUE(shell::Shell::create(std::move(good)));
}

// ---- single instance, display, opener, policy ----

TEST_F(ShellTest, SecondStartReachesTheCallbackOnTheMainThread) {
  TempDir dir;
  fs::path sock = shell::instance_socket(dir.path);
  std::vector<std::string> got_args;
  std::string got_cwd;
  bool on_main = false;
  bool called = false;
  ASSERT_TRUE(sh->listen_single_instance(sock, [&](std::vector<std::string> a, std::string c) {
    got_args = std::move(a);
    got_cwd = std::move(c);
    on_main = sh->on_main_thread();
    called = true;
  }));
  // The path is already taken by the call above, so listening on it again fails even within the
  // same process.
  EXPECT_FALSE(sh->listen_single_instance(sock, {}));
  bool handed = false;
  // Plays the second start. It runs on its own thread so that the main thread is free to run the
  // loop, which has to deliver the callback.
  threads.emplace_back([&] {
    handed = shell::hand_over(sock, {"/opt/agent", "orvantis-agent://invite/x y"}, "/home/ana")
                 .has_value();
  });
  ASSERT_TRUE(pump_until([&] { return called; }));
  // The callback can come before hand_over() has returned, so handed may be read only after the
  // join. The thread is then taken off the list, because TearDown would otherwise join it a second
  // time, which throws.
  threads.back().join();
  threads.pop_back();
  EXPECT_TRUE(handed);
  EXPECT_TRUE(on_main);
  // The second argument contains a space and must arrive as one argument.
  EXPECT_EQ(got_args, (std::vector<std::string>{"/opt/agent", "orvantis-agent://invite/x y"}));
  EXPECT_EQ(got_cwd, "/home/ana");
}

TEST_F(ShellTest, PrimaryDisplayAndActivationPolicy) {
  auto d = sh->primary_display();
  ASSERT_TRUE(d);
  // The size of the X server's screen; running the suite on a screen of another size fails here.
  EXPECT_EQ(d->width, 1440);
  EXPECT_EQ(d->height, 900);
  EXPECT_EQ(d->scale, 1.0);

  EXPECT_EQ(sh->activation_policy(), shell::ActivationPolicy::regular);
  sh->set_activation_policy(shell::ActivationPolicy::accessory);
  EXPECT_EQ(sh->activation_policy(), shell::ActivationPolicy::accessory);
}

TEST_F(ShellTest, OpenerHandsTheTargetToXdgOpenAsOneArgument) {
  TempDir dir;
  fs::path out = dir.path / "args";
  fs::path tool = dir.path / "xdg-open";
  {
    std::ofstream f(tool);
    // One line for each argument. The list goes to a .tmp file that is then renamed, so the wait
    // for the final name never sees a half-written file. Streaming an fs::path puts it in double
    // quotes, which the script relies on for paths with spaces.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".tmp\n"
      << "mv " << out << ".tmp " << out << "\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  // Put in front of the existing PATH, so this script is found before an installed xdg-open, while
  // the mv it calls can still be found.
  std::string path = dir.path.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);

  ASSERT_TRUE(sh->open("https://team.orvantis.com/a b?c=$(id)"));
  ASSERT_TRUE(pump_until([&] { return fs::exists(out); }));
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  // One line means one argument. Had the target gone through a shell unquoted, the space would
  // have split it and $(id) would have been replaced by a command's output.
  EXPECT_EQ(text.str(), "https://team.orvantis.com/a b?c=$(id)\n");
  // A target that starts with a dash would be read by the tool as an option, so it is refused
  // before anything is started, as is an empty one.
  EXPECT_FALSE(sh->open("--help"));
  EXPECT_FALSE(sh->open(""));
}

}  // namespace
