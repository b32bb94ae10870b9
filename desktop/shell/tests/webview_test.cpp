// The shell in the real web view, under a display of its own: the window,
// the served page and its policy, the bridge, the command table and the
// grant, as the page sees them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

#include "app_impl.hpp"
#include "harness.hpp"
#include "policy_hash.hpp"
#include "stridewell_shell/autostart.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "temp_dir.hpp"
#include "workarounds.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

// Used below to copy this process's whole environment into a second launch of the test binary.
extern char** environ;

// ---- the harness's page and its scripted commands ----------------------------------

namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}

namespace harness {

using stridewell_shell::Answer;
using stridewell_shell::ArgType;
using stridewell_shell::Args;
using stridewell_shell::Json;

// Hands the harness the page's asset table.
const stridewell_shell::AssetTable& page_table() { return shell_fixture::page_assets(); }

namespace {

// Blocks its worker on the record's condition variable until harness::release sets released, then
// answers its tag. It is registered as a task, so the event loop keeps answering other calls while
// it waits.
Answer hold(stridewell_shell::App&, const Args& args) {
  auto& r = record();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&] { return r.released; });
  return Json::of(json::Value(args.text("tag")));
}

}  // namespace

// now bodies run on the event-loop thread (on_main answers true), task bodies off it (task_on_main
// answers false), and thread bodies start on a thread of their own while the call is answered at
// once with null.
stridewell_shell::CommandTable commands() {
  stridewell_shell::CommandTable t;
  t.now("ready", {},
        [](auto&, auto&) -> Answer {
          // The page calls this once it has loaded; AnAnswerMeantForAReloadedPageIsDropped waits
          // for it after a reload.
          page_ready();
          return Json::null();
        })
      .now("echo", {{"text", ArgType::Text}},
           [](auto&, const Args& a) -> Answer { return Json::of(json::Value(a.text("text"))); })
      .now("fail", {}, [](auto&, auto&) -> Answer { return std::unexpected(std::string("the disk is full")); })
      // A value handed on as the program got it, with a byte that is not UTF-8.
      .now("raw_text", {}, [](auto&, auto&) -> Answer { return Json{"\"caf\xE9 au lait\""}; })
      .now("throws", {}, [](auto&, auto&) -> Answer { throw std::runtime_error("boom"); })
      .now("typed", {{"text", ArgType::Text}, {"on", ArgType::Boolean}, {"id", ArgType::Int64}},
           [](auto&, const Args& a) -> Answer {
             // Counted under the record's mutex, so the argument test can prove the body ran once,
             // for its single valid call.
             std::lock_guard lock(record().mutex);
             ++record().typed_runs;
             return Json::of(json::Value{{"text", a.text("text")}, {"on", a.boolean("on")}, {"id", a.int64("id")}});
           })
      .now("on_main", {}, [](auto&, auto&) -> Answer { return Json::of(json::Value(stridewell_shell::is_main_thread())); })
      .task("task_on_main", {},
            [](auto&, auto&) -> Answer { return Json::of(json::Value(stridewell_shell::is_main_thread())); })
      .task("slow_fail", {},
            [](auto&, auto&) -> Answer {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              // Fails only after a delay, so a task's error travels back to the page through the
              // same path as a late answer.
              return std::unexpected(std::string("couldn't reach the server: timed out"));
            })
      .task("hold", {{"tag", ArgType::Text}}, hold)
      .task("delayed_echo", {{"text", ArgType::Text}, {"ms", ArgType::Int64}},
            [](auto&, const Args& a) -> Answer {
              // Sleeps for the requested time, so an answer can be made to arrive after the page
              // has reloaded.
              std::this_thread::sleep_for(std::chrono::milliseconds(a.int64("ms")));
              return Json::of(json::Value(a.text("text")));
            })
      .thread("start_action", {{"tag", ArgType::Text}},
              [](auto&, const Args&) {
                // Records its thread and notifies, so the test sees the body has started. It then
                // waits for the same release as hold, and counts itself done only after that.
                auto& r = record();
                std::unique_lock lock(r.mutex);
                r.action_threads.push_back(std::this_thread::get_id());
                r.changed.notify_all();
                r.changed.wait(lock, [&] { return r.released; });
                ++r.actions_done;
                r.changed.notify_all();
              })
      .now("set_starts_at_login", {{"on", ArgType::Boolean}}, [](auto& app, const Args& a) -> Answer {
        // Acts on the autostart entry for the app's package name; a failure is passed back to the
        // page as the call's error text.
        const auto entry = stridewell_shell::autostart::current(app.context().package.name);
        auto done = a.boolean("on") ? stridewell_shell::autostart::enable(entry)
                                    : stridewell_shell::autostart::disable(entry);
        if (!done) return std::unexpected(done.error());
        return Json::null();
      });
  return t;
}

}  // namespace harness

namespace {

using harness::page;
namespace json = swl_sync::json;

// JSON-encodes the text, which also makes it a valid string literal when pasted into the page's
// script.
std::string quoted(std::string_view text) { return json::dump_compact(json::Value(std::string(text))); }

// The outcome of one call made by the page, as {ok} or {err, type}.
json::Value call(std::string_view cmd, std::string_view args_json = "{}") {
  // harness.settle turns the call's promise into {ok: value} or {err, type}, so both outcomes
  // compare as plain values.
  return page("return await harness.settle(harness.invoke(" + quoted(cmd) + ", " + std::string(args_json) + "));");
}

json::Value ok(json::Value value) { return json::Value{{"ok", std::move(value)}}; }
json::Value err(std::string text) { return json::Value{{"err", std::move(text)}, {"type", "string"}}; }

// ---- the window -----------------------------------------------------------

struct XProperties {
  bool skip_taskbar = false;
  bool has_motif_hints = false;
  long motif_flags = 0;
  // -1 stays in place when no hints are read, so an absent field can't pass for the 0 the window
  // test expects.
  long motif_decorations = -1;
  long normal_hints_flags = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool mapped = false;
};

// Runs on the main thread, as GTK calls require. It returns the defaults, including mapped =
// false, while the window has no GdkWindow yet; the window test polls on that.
XProperties read_x_properties() {
  XProperties p;
  stridewell_shell::run_on_main([&] {
    stridewell_shell::PageWindow* window = harness::app().impl().find_window("main");
    GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(window->window) : nullptr;
    if (gdk == nullptr) return;
    // Flushes pending requests, so the X server's view of the window is current before it is read.
    gdk_display_sync(gdk_window_get_display(gdk));
    Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
    const ::Window xid = gdk_x11_window_get_xid(gdk);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, xid, &attributes);
    p.mapped = attributes.map_state == IsViewable;

    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom skip = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    // Reads up to 64 atoms of _NET_WM_STATE; skip_taskbar becomes true if any of them is the
    // skip-taskbar atom.
    if (XGetWindowProperty(display, xid, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) p.skip_taskbar = p.skip_taskbar || atoms[i] == skip;
      // Xlib allocated the buffer; it is freed, and data reset before the next property read
      // reuses it.
      XFree(data);
      data = nullptr;
    }
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    // Reads up to 5 longs of the Motif hints; Xlib hands 32-bit properties back as longs. Index 0
    // holds the flags and index 2 the decorations, so at least 3 items are needed to read both.
    if (XGetWindowProperty(display, xid, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      const auto* hints = reinterpret_cast<const long*>(data);
      p.has_motif_hints = count >= 3;
      if (p.has_motif_hints) {
        p.motif_flags = hints[0];
        p.motif_decorations = hints[2];
      }
      XFree(data);
    }
    XSizeHints size{};
    long supplied = 0;
    // A non-zero result means the normal hints exist and were read.
    if (XGetWMNormalHints(display, xid, &size, &supplied) != 0) {
      p.normal_hints_flags = size.flags;
      p.min_width = size.min_width;
      p.min_height = size.min_height;
      p.max_width = size.max_width;
      p.max_height = size.max_height;
    }
  });
  return p;
}

TEST(Window, StartsHiddenAndShowsUndecoratedOffTheTaskbarAtItsFixedSize) {
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(window->is_visible());
  EXPECT_FALSE(harness::app().window("other").has_value());
  EXPECT_EQ(call("window.is_visible"), ok(false));

  window->show();
  EXPECT_TRUE(window->is_visible());
  XProperties p;
  // Polls up to 200 times at 10 ms, since mapping happens asynchronously after show.
  for (int i = 0; i < 200 && !(p = read_x_properties()).mapped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(p.mapped);
  EXPECT_TRUE(p.skip_taskbar);
  ASSERT_TRUE(p.has_motif_hints);
  EXPECT_NE(p.motif_flags & 2, 0);  // the decorations field is set
  EXPECT_EQ(p.motif_decorations, 0);
  EXPECT_NE(p.normal_hints_flags & PMinSize, 0);
  EXPECT_NE(p.normal_hints_flags & PMaxSize, 0);
  // Minimum and maximum are both 400 by 640, which is how the window gets its fixed size.
  EXPECT_EQ(p.min_width, 400);
  EXPECT_EQ(p.max_width, 400);
  EXPECT_EQ(p.min_height, 640);
  EXPECT_EQ(p.max_height, 640);

  EXPECT_EQ(call("window.inner_size"), ok({{"width", 400}, {"height", 640}}));
  EXPECT_EQ(call("webview.size"), ok({{"width", 400}, {"height", 640}}));
  EXPECT_EQ(call("window.title"), ok("Stridewell"));
  EXPECT_EQ(call("window.is_visible"), ok(true));
  EXPECT_EQ(call("window.is_decorated"), ok(false));
  EXPECT_EQ(call("window.is_resizable"), ok(false));
  EXPECT_EQ(call("window.is_maximizable"), ok(false));
  // The one window change granted does nothing to a window that may not be maximized.
  EXPECT_EQ(call("window.internal_toggle_maximize"), ok(nullptr));
  EXPECT_EQ(call("window.is_maximized"), ok(false));
}

TEST(Window, ACloseRequestReachesTheProgramWhichHidesIt) {
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  window->show();
  // What the window manager's close button does.
  stridewell_shell::run_on_main(
      [] { gtk_window_close(GTK_WINDOW(harness::app().impl().find_window("main")->window)); });
  EXPECT_TRUE(harness::wait_for([](auto& r) { return r.close_requests == 1; }));
  EXPECT_FALSE(window->is_visible());
  EXPECT_TRUE(harness::app().window("main").has_value());  // hidden, not gone
}

TEST(Window, TheGroundColourIsPaintedBehindThePage) {
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  window->show();
  // The harness page draws nothing of its own below its first line, so the
  // window shows what is painted behind the page.
  bool ground = false;
  // Polls up to 300 times at 10 ms, since painting follows showing with some delay.
  for (int i = 0; i < 300 && !ground; ++i) {
    stridewell_shell::run_on_main([&] {
      GdkWindow* gdk = gtk_widget_get_window(harness::app().impl().find_window("main")->window);
      // A single pixel at (200, 600), inside the 400 by 640 window and below the page's own
      // content.
      GdkPixbuf* shot = gdk != nullptr ? gdk_pixbuf_get_from_window(gdk, 200, 600, 1, 1) : nullptr;
      if (shot == nullptr) return;
      const guchar* px = gdk_pixbuf_read_pixels(shot);
      // Compares the pixel's red, green and blue bytes with the ground colour's values.
      ground = px[0] == 7 && px[1] == 6 && px[2] == 10;
      g_object_unref(shot);
    });
    if (!ground) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ground);
}

// ---- the served page --------------------------------------------------------

json::Value fetch(std::string_view path) {
  // Fetches from inside the page, so the answer carries the custom scheme's status, headers and
  // body exactly as the web view sees them.
  return page("const r = await fetch(" + quoted(path) +
              ");\n"
              "const body = await r.text();\n"
              "return {status: r.status, type: r.headers.get('content-type'),\n"
              "        policy: r.headers.get('content-security-policy'),\n"
              "        allowOrigin: r.headers.get('access-control-allow-origin'), body};");
}

TEST(ServedPage, PathsAnswerTheirEntryOrThePageWithTheRightHeaders) {
  const std::filesystem::path dir = SWL_FIXTURE_PAGE_DIR;
  const std::string index = swl_test::read(dir / "index.html").value();
  const std::string script = swl_test::read(dir / "assets/bridge-Hx7-pQ2a.js").value();
  const std::string style = swl_test::read(dir / "assets/style-C4t9Kd0e.css").value();
  // The page's policy lists a hash for the bridge script and for each of two inline scripts. The
  // CR LF script is hashed in its LF form, as the test's text writes it.
  const std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "script-src 'self' " +
      shell_test::policy_hash(script) + " " + shell_test::policy_hash("window.inlineRan = true;") + " " +
      shell_test::policy_hash("window.crlfRan =\n  true;");
  struct Case {
    std::string_view path;
    const std::string* body;
    std::string_view type;
    bool page_document;
  };
  // A trailing slash or a missing extension still reaches the page. %2D is decoded before the
  // lookup, and names are case-sensitive. Anything not found falls back to the page, with status
  // 200. Only page documents carry the policy header; every answer carries the allow-origin
  // header.
  const Case cases[] = {
      {"/", &index, "text/html", true},
      {"/index", &index, "text/html", true},
      {"/index.html/", &index, "text/html", true},
      {"/assets/bridge-Hx7%2DpQ2a.js", &script, "text/javascript", false},
      {"/assets/style-C4t9Kd0e.css", &style, "text/css", false},
      {"/assets/Style-C4t9Kd0e.css", &index, "text/html", true},
      {"/assets/missing-AAAAAAAA.png", &index, "text/html", true},
  };
  for (const auto& c : cases) {
    const auto answer = fetch(c.path);
    EXPECT_EQ(answer["status"], 200) << c.path;
    EXPECT_EQ(answer["type"], c.type) << c.path;
    EXPECT_EQ(answer["body"], *c.body) << c.path;
    EXPECT_EQ(answer["allowOrigin"], "stridewell://localhost") << c.path;
    if (c.page_document) EXPECT_EQ(answer["policy"], policy) << c.path;
    else EXPECT_TRUE(answer["policy"].is_null()) << c.path;
  }
  // A binary body read as bytes; its length and one byte show it arrived unaltered.
  const auto picture = page(
      "const r = await fetch('/assets/dot-Ab3dE5fG.png');\n"
      "const bytes = new Uint8Array(await r.arrayBuffer());\n"
      "return {type: r.headers.get('content-type'), size: bytes.length, first: bytes[1]};");
  EXPECT_EQ(picture["type"], "image/png");
  EXPECT_EQ(picture["size"], 73);
  EXPECT_EQ(picture["first"], 'P');
}

// The script injected at run time has no listed hash and is blocked. Inline styles are allowed,
// the stylesheet applies to #root, and data: pictures load. The http picture and the http fetch
// are refused. The violations the page recorded give one directive each, sorted.
TEST(ServedPage, ThePolicyAdmitsOnlyThePagesOwnScriptsAndDataPictures) {
  const auto probe = page(R"JS(
    const loads = (img, src) => new Promise((resolve) => {
      img.onload = () => resolve(true);
      img.onerror = () => resolve(false);
      img.src = src;
    });
    const styled = document.createElement('div');
    styled.setAttribute('style', 'width: 77px');
    document.body.appendChild(styled);
    const injected = document.createElement('script');
    injected.textContent = 'window.injectedRan = true;';
    document.body.appendChild(injected);
    const dataPicture = await loads(new Image(), 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==');
    const remotePicture = await loads(new Image(), 'http://127.0.0.1:9/picture.png');
    let remoteFetch = 'answered';
    try { await fetch('http://127.0.0.1:9/data'); } catch (e) { remoteFetch = 'refused'; }
    await new Promise((r) => setTimeout(r, 50));
    return {
      inlineRan: window.inlineRan === true,
      crlfRan: window.crlfRan === true,
      moduleRan: typeof window.harness === 'object',
      injectedRan: window.injectedRan === true,
      styleApplied: getComputedStyle(styled).width,
      stylesheet: getComputedStyle(document.getElementById('root')).width,
      dataPicture, remotePicture, remoteFetch,
      directives: harness.violations.map((v) => v.directive.split(' ')[0]).sort(),
    };
  )JS");
  EXPECT_EQ(probe["inlineRan"], true);   // the page's own inline script, by its hash
  EXPECT_EQ(probe["crlfRan"], true);     // one written with CR LF too
  EXPECT_EQ(probe["moduleRan"], true);   // the page script, by its hash and type
  EXPECT_EQ(probe["injectedRan"], false);
  EXPECT_EQ(probe["styleApplied"], "77px");
  EXPECT_EQ(probe["stylesheet"], "123px");
  EXPECT_EQ(probe["dataPicture"], true);
  EXPECT_EQ(probe["remotePicture"], false);
  EXPECT_EQ(probe["remoteFetch"], "refused");
  // Exactly three violations: the remote fetch, the remote picture and the injected script.
  EXPECT_EQ(probe["directives"], json::Value::array({"connect-src", "img-src", "script-src-elem"}));
}

TEST(ServedPage, NavigationAwayAndNewWindowsAreRefused) {
  // Waits 500 ms so a navigation that was allowed would have committed before the origin is read.
  const auto opened = page(R"JS(
    const popup = window.open('stridewell://localhost/index.html');
    location.href = 'https://example.invalid/';
    await new Promise((r) => setTimeout(r, 500));
    return {popup: popup === null, origin: location.origin};
  )JS");
  EXPECT_EQ(opened["popup"], true);
  EXPECT_EQ(opened["origin"], "stridewell://localhost");
  // Still the same page: its bridge answers.
  EXPECT_EQ(call("echo", R"({"text":"still here"})"), ok("still here"));
}

// ---- the bridge and the command table -----------------------------------------

TEST(Commands, AnswersAndErrorsReachThePageAsValuesAndPlainText) {
  EXPECT_EQ(call("echo", R"({"text":"Ünïcode \"quoted\" \\ text"})"), ok("Ünïcode \"quoted\" \\ text"));
  EXPECT_EQ(call("fail"), err("the disk is full"));
  EXPECT_EQ(call("throws"), err("boom"));
  EXPECT_EQ(call("slow_fail"), err("couldn't reach the server: timed out"));
  // An unknown command answers an error value, not a dropped call.
  EXPECT_EQ(call("no_such_command"), err("Command no_such_command not found"));
  EXPECT_EQ(call("on_main"), ok(true));
  // The same body answers differently as a now command and as a task, showing where each kind
  // runs.
  EXPECT_EQ(call("task_on_main"), ok(false));
}

TEST(Commands, TextsThatAreNotUtf8StillReachThePage) {
  // The page must hear back even when an answer or an event holds bytes that
  // are not UTF-8; such a byte arrives as U+FFFD.
  EXPECT_EQ(call("raw_text"), ok("caf\uFFFD au lait"));
  page(R"JS(
    window.rawEvents = [];
    window.stopRaw = await harness.listen('raw', (p) => window.rawEvents.push(p));
    return null;
  )JS");
  // The payload text holds a raw 0xFF byte.
  harness::app().emit("raw", stridewell_shell::Json{"\"\xFFok\""});
  const auto events = page(R"JS(
    for (let i = 0; i < 200 && window.rawEvents.length === 0; ++i) await new Promise((r) => setTimeout(r, 10));
    await window.stopRaw();
    return window.rawEvents;
  )JS");
  EXPECT_EQ(events, json::Value::array({"\uFFFDok"}));
}

TEST(Commands, AnswersAndEventsArriveAsTheExactTextWhateverItHolds) {
  // Answers and events reach the page inside a script: texts that would end
  // or break its string literal must arrive as data, unchanged.
  const std::vector<std::string> texts = {
      "\"); globalThis.broken = 1; (\"",
      "'); globalThis.broken = 1; ('",
      "back\\slash \\\" and \\u0041",
      "</script><script>globalThis.broken = 1</script>",
      "line\nbreak\r\u2028 and \u2029 separators",
      "nul \u0000 and tab \t",
      "`${globalThis.broken = 1}`",
      "\U0001F9ED compass",
  };
  page(R"JS(
    window.texts = [];
    window.stopTexts = await harness.listen('texts', (p) => window.texts.push(p));
    return null;
  )JS");
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The same texts go back both as a call's answer and as an event payload, covering both paths
    // into the page.
    EXPECT_EQ(call("echo", json::dump_compact(json::Value{{"text", text}})), ok(text));
    harness::app().emit("texts", stridewell_shell::Json::of(json::Value{{"text", text}}));
  }
  const auto got = page(R"JS(
    for (let i = 0; i < 200 && window.texts.length < )JS" + std::to_string(texts.size()) + R"JS(; ++i)
      await new Promise((r) => setTimeout(r, 10));
    await window.stopTexts();
    return {texts: window.texts.map((p) => p.text), broken: globalThis.broken ?? null};
  )JS");
  EXPECT_EQ(got["texts"], json::Value(texts));
  // If any text had been run as script, globalThis.broken would have been set.
  EXPECT_EQ(got["broken"], nullptr);
}

TEST(Commands, MistypedOrMissingArgumentsAreRefusedBeforeTheBodyRuns) {
  // -9007199254740991 is the most negative integer a JavaScript number holds exactly, and it
  // arrives intact as an int64.
  EXPECT_EQ(call("typed", R"({"text":"a","on":true,"id":-9007199254740991})"),
            ok({{"text", "a"}, {"on", true}, {"id", -9007199254740991LL}}));
  // Refused cases: a missing id, a boolean given as text, a fractional id, an id beyond the int64
  // range (1e19 exceeds about 9.22e18), a number for text, and null for a boolean.
  const char* refused[] = {
      R"({"text":"a","on":true})",
      R"({"text":"a","on":"true","id":1})",
      R"({"text":"a","on":true,"id":1.5})",
      R"({"text":"a","on":true,"id":1e19})",
      R"({"text":1,"on":true,"id":1})",
      R"({"text":"a","on":null,"id":1})",
  };
  for (const char* args : refused) {
    const auto answer = call("typed", args);
    ASSERT_TRUE(answer.contains("err")) << args;
    // rfind with position 0 returns 0 only when the error starts with that prefix.
    EXPECT_EQ(answer["err"].get<std::string>().rfind("invalid args for command `typed`: ", 0), 0u) << answer;
  }
  // Only the one valid call reached the body.
  EXPECT_EQ(harness::record().typed_runs, 1);
}

TEST(Commands, MalformedMessagesAreAnsweredWhenTheyCanBeAndDroppedOtherwise) {
  // The page's reply hook is swapped for one that collects answers by id, then restored. A message
  // that has an id is answered even when malformed; one without an id, or one that is not an
  // object, can't be addressed and is dropped.
  const auto answers = page(R"JS(
    const answers = {};
    const before = globalThis.__stridewellReply;
    globalThis.__stridewellReply = (id, text) => { answers[id] = JSON.parse(text); };
    harness.post({id: 9001, cmd: 42});
    harness.post({id: 9002, cmd: 'echo', args: 'not an object'});
    harness.post({cmd: 'echo', args: {text: 'no id'}});
    harness.post('just text');
    harness.post({id: 9003, cmd: 'echo', args: {text: 'fine'}});
    await new Promise((r) => setTimeout(r, 200));
    globalThis.__stridewellReply = before;
    return answers;
  )JS");
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers["9001"]["err"], "invalid message: invalid type for `cmd`: expected a string");
  EXPECT_EQ(answers["9002"]["err"], "invalid args for command `echo`: expected an object");
  EXPECT_EQ(answers["9003"], ok("fine"));
}

TEST(Commands, TasksAndThreadsRunOffTheEventLoop) {
  // A task blocks its worker, not the event loop: other calls are answered
  // meanwhile, and the task's answer comes when it ends.
  page("window.held = harness.invoke('hold', {tag: 'first'}); return null;");
  EXPECT_EQ(call("echo", R"({"text":"meanwhile"})"), ok("meanwhile"));
  // Answered with null before the body has finished; the body then waits for the release.
  EXPECT_EQ(call("start_action", R"({"tag":"a"})"), ok(nullptr));  // answered at once
  ASSERT_TRUE(harness::wait_for([](auto& r) { return r.action_threads.size() == 1; }));
  // Still 0 until release, so the thread body really is blocked, not finished.
  EXPECT_EQ(harness::record().actions_done, 0);
  harness::release();
  // hold answers its own tag once released.
  EXPECT_EQ(page("return await window.held;"), "first");
  ASSERT_TRUE(harness::wait_for([](auto& r) { return r.actions_done == 1; }));
}

TEST(Commands, AnAnswerMeantForAReloadedPageIsDropped) {
  // The old page's call is still running when the page reloads. The new page
  // numbers its calls from 1 again; its call with the same number must not
  // take the old page's answer.
  const auto id =
      page("window.old = harness.invoke('delayed_echo', {text: 'old page', ms: 1500}); return harness.nextCall() - 1;");
  ASSERT_TRUE(id.is_number());
  {
    std::lock_guard lock(harness::record().mutex);
    // Reset under the mutex, so the wait below sees only the reloaded page's ready call.
    harness::record().ready = 0;
  }
  page("setTimeout(() => location.reload(), 0); return null;");
  ASSERT_TRUE(harness::wait_for([](auto& r) { return r.ready > 0; }));
  // The new page issues echo calls until its numbering reaches the old call's number; its hold
  // call then reuses that number.
  const auto same = page("while (harness.nextCall() < " + id.dump() +
                         ") await harness.invoke('echo', {text: 'x'});\n"
                         "window.mine = harness.invoke('hold', {tag: 'new page'});\n"
                         "return harness.nextCall() - 1;");
  ASSERT_EQ(same, id);
  // 2000 ms is past the old call's 1500 ms, so its answer has been delivered by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the old answer has come and gone
  const char* state = "return await Promise.race([window.mine, new Promise((r) => setTimeout(() => r('pending'), 50))]);";
  // The race returns "pending" after 50 ms if the hold call is still unanswered, which shows the
  // old answer went to no call.
  EXPECT_EQ(page(state), "pending");
  harness::release();
  // Releasing the hold gives the new page its own answer.
  EXPECT_EQ(page("return await window.mine;"), "new page");
}

// ---- events -------------------------------------------------------------------

TEST(Events, StatusEventsArriveInOrderAndStopAfterUnlisten) {
  // The status listener keeps an unlisten function; the marker listener only counts, so marker
  // events show when earlier events have arrived.
  page(R"JS(
    window.seen = [];
    window.markers = 0;
    window.stopStatus = await harness.listen('status', (p) => window.seen.push(p.n));
    await harness.listen('marker', () => { window.markers += 1; });
    return null;
  )JS");
  // From several threads at once: each thread's events keep their order.
  constexpr int kThreads = 3;
  constexpr int kEach = 100;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t sends n = t·1000 + i; for example, thread 2's sixth event is 2005, so v / 1000
    // names the thread and v % 1000 the position.
    emitters.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        harness::app().emit("status", stridewell_shell::Json{"{\"n\":" + std::to_string(t * 1000 + i) + "}"});
    });
  }
  for (auto& e : emitters) e.join();
  // Sent after every emitter has joined, so once a marker has arrived all status events sent
  // before it have too.
  harness::app().emit("marker", stridewell_shell::Json::null());
  const auto seen = page(R"JS(
    while (window.markers < 1) await new Promise((r) => setTimeout(r, 10));
    return window.seen;
  )JS");
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& n : seen) {
    const int v = n.get<int>();
    // Each thread's values must appear as 0, 1, 2, … in order, while threads may interleave.
    EXPECT_EQ(v % 1000, next[v / 1000]++);
  }

  page("await window.stopStatus(); return null;");
  // Sent after unlisten, then followed by a second marker; the count must stay at 300 once that
  // marker has arrived.
  harness::app().emit("status", stridewell_shell::Json{"{\"n\":-1}"});
  harness::app().emit("marker", stridewell_shell::Json::null());
  const auto after = page(R"JS(
    while (window.markers < 2) await new Promise((r) => setTimeout(r, 10));
    return window.seen.length;
  )JS");
  EXPECT_EQ(after, kThreads * kEach);
}

TEST(Events, ThePageCanEmitToItsOwnListenersAndToItsWindow) {
  // emit and emit_to the main window both reach the page's listener. emit_to an unknown target
  // reaches nothing. An event name with a space and a '!' is refused with an error.
  const auto got = page(R"JS(
    const got = [];
    await harness.listen('ping', (p) => got.push(p));
    await harness.invoke('event.emit', {event: 'ping', payload: {a: 1}});
    await harness.invoke('event.emit_to', {target: 'main', event: 'ping', payload: 2});
    await harness.invoke('event.emit_to', {target: 'elsewhere', event: 'ping', payload: 3});
    const bad = await harness.settle(harness.invoke('event.listen', {event: 'bad name!', handler: 1}));
    await new Promise((r) => setTimeout(r, 100));
    return {got, bad};
  )JS");
  // Only the first two payloads arrive.
  EXPECT_EQ(got["got"], json::parse(R"([{"a":1},2])").value());
  EXPECT_EQ(got["bad"]["err"], "invalid args for `event.listen`: invalid event name `bad name!`");
}

// ---- the grant ------------------------------------------------------------------

TEST(Grant, RefusedFacilitiesAnswerTheirExactTextAndChangeNothing) {
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  // Shown first, so a refused window.hide would be visible if it had acted.
  window->show();
  const char* refused[] = {
      "autostart.enable",
      "autostart.disable",
      "updater.check",
      "updater.download_and_install",
      "dialog.open",
      "dialog.save",
      "dialog.message",
      "opener.open_url",
      "opener.reveal_item_in_dir",
      "positioner.move_window",
      "positioner.set_tray_icon_state",
      "process.exit",
      "process.restart",
      "window.hide",
      "window.close",
      "window.destroy",
      "window.set_size",
      "window.set_position",
      "window.toggle_maximize",
      "window.set_skip_taskbar",
      "window.create",
      "webview.create_webview",
      "webview.set_webview_zoom",
      "app.hide",
      "app.default_window_icon",
      "app.set_theme",
  };
  for (const char* name : refused) {
    // The arguments cover what any of these commands might need, so each refusal comes from the
    // ACL and not from missing arguments.
    EXPECT_EQ(call(name, R"({"label":"main","url":"https://example.com","value":true})"),
              err(std::string("Command ") + name + " not allowed by ACL"))
        << name;
  }
  // Nothing changed: still visible, no autostart entry, same size.
  EXPECT_TRUE(window->is_visible());
  EXPECT_FALSE(stridewell_shell::autostart::is_enabled(stridewell_shell::autostart::current("Stridewell")));
  EXPECT_EQ(call("window.inner_size"), ok({{"width", 400}, {"height", 640}}));
}

TEST(Grant, APageFromAnotherAddressCanUseNoFacilityAndNoCommand) {
  // The web view loads no other page, so the page is marked as coming from
  // elsewhere, as a committed load of another address would mark it.
  const auto mark = [](stridewell_shell::PageOrigin origin, const char* url) {
    stridewell_shell::run_on_main([&] {
      auto* window = harness::app().impl().find_window("main");
      window->origin = origin;
      window->origin_url = url;
    });
  };
  mark(stridewell_shell::PageOrigin::Remote, "https://example.com");
  // From a remote origin everything is refused with the ACL text, including the harness's own echo
  // and even a command that doesn't exist.
  for (const char* name : {"event.listen", "autostart.is_enabled", "window.is_visible", "echo", "no_such_command"})
    EXPECT_EQ(call(name, R"({"event":"status","handler":1,"text":"x"})"),
              err(std::string("Command ") + name + " not allowed by ACL"))
        << name;
  // Restores the local origin, so later tests see the page's normal grant.
  mark(stridewell_shell::PageOrigin::Local, "stridewell://localhost");
  EXPECT_EQ(call("echo", R"({"text":"back home"})"), ok("back home"));
}

TEST(Grant, GrantedFacilitiesWithoutAHandlerAreNotFound) {
  // Granted facilities with no registered handler answer "not found", not the ACL refusal.
  for (const char* name : {"image.new", "menu.new", "tray.new", "resources.close", "app.register_listener"})
    EXPECT_EQ(call(name), err(std::string("Command ") + name + " not found")) << name;
}

TEST(Grant, GrantedQueriesAnswer) {
  EXPECT_EQ(call("app.name"), ok("Stridewell"));
  EXPECT_EQ(call("app.version"), ok(SWL_APP_VERSION_TEXT));
  EXPECT_EQ(call("app.identifier"), ok("app.stridewell.desktop"));
  EXPECT_EQ(call("window.get_all_windows"), ok(json::Value::array({"main"})));
  EXPECT_EQ(call("webview.get_all_webviews"), ok(json::Value::array({{{"label", "main"}, {"windowLabel", "main"}}})));
  // ".." is resolved, so "b/../c" joins to "/a/c".
  EXPECT_EQ(call("path.join", R"({"paths":["/a","b/../c"]})"), ok("/a/c"));
  EXPECT_EQ(call("path.basename", R"({"path":"/a/b.txt","ext":".txt"})"), ok("b"));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(call("path.resolve_directory", R"({"directory":"home"})"), ok(home));
  EXPECT_EQ(call("window.scale_factor"), ok(1));
  const auto monitors = call("window.available_monitors");
  ASSERT_TRUE(monitors["ok"].is_array());
  ASSERT_EQ(monitors["ok"].size(), 1u);
  // The test display has a single 1280 by 1024 screen.
  EXPECT_EQ(monitors["ok"][0]["size"], (json::Value{{"width", 1280}, {"height", 1024}}));
}

// The query follows the entry the program's own command writes and removes, not a setting of its
// own.
TEST(Grant, StartAtLoginQueryFollowsTheProgramsOwnCommand) {
  const auto entry = stridewell_shell::autostart::current("Stridewell");
  EXPECT_EQ(call("autostart.is_enabled"), ok(false));
  EXPECT_EQ(call("set_starts_at_login", R"({"on":true})"), ok(nullptr));
  EXPECT_EQ(call("autostart.is_enabled"), ok(true));
  const auto text = swl_test::read(stridewell_shell::autostart::entry_path(entry));
  ASSERT_TRUE(text.has_value());
  // The written entry's command line ends in --hidden.
  EXPECT_NE(text->find(" --hidden\n"), std::string::npos);
  EXPECT_EQ(call("set_starts_at_login", R"({"on":false})"), ok(nullptr));
  EXPECT_EQ(call("autostart.is_enabled"), ok(false));
}

TEST(Window, ToolkitSettingsMadeThroughTheEnvironmentAreNotLeftForOtherPrograms) {
  // The page has loaded and other threads run, so the environment stays as it
  // is; a program the shell starts (a browser, a restart) does not inherit
  // the settings.
  EXPECT_NE(std::getenv("GDK_GL"), nullptr);
  // Still set in this process, since the environment is not changed while other threads run;
  // child_environment is what programs the shell starts receive, and it leaves both out.
  EXPECT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  for (const auto& entry : stridewell_shell::workarounds::child_environment()) {
    EXPECT_FALSE(entry.starts_with("GDK_GL=")) << entry;
    EXPECT_FALSE(entry.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=")) << entry;
  }
}

// ---- the context menu -----------------------------------------------------------

// What became of the context menus the web view asked for: every request is
// counted before any handler runs; the program's handler may refuse the
// menu, and a menu it lets through reaches the handler below, which keeps
// its items and shows nothing itself.
struct MenuRecord {
  int requests = 0;
  std::vector<std::vector<WebKitContextMenuAction>> shown;  // one entry per menu let through
};
MenuRecord& menus() {
  // A function-local static, created on first use and kept for the whole run.
  static MenuRecord record;  // touched on the event-loop thread only
  return record;
}

// A GLib emission hook runs for every emission of the signal, before any handler; returning TRUE
// keeps the hook installed.
gboolean count_menu_request(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  ++menus().requests;
  return TRUE;
}

// Connected after the program's own handler, so it runs only when that handler let the menu
// through. It records the items' stock actions, and returning TRUE ends the emission, so no menu
// is shown.
gboolean keep_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next)
    actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
  menus().shown.push_back(std::move(actions));
  return TRUE;
}

// A press and release of the right button at (x, y) of the web view, as the
// display server would deliver them.
void right_click(int x, int y) {
  // Builds the events on the main thread and passes them to GTK's dispatcher, as if the display
  // server had delivered them.
  stridewell_shell::run_on_main([x, y] {
    GtkWidget* view = GTK_WIDGET(harness::app().impl().find_window("main")->view);
    GdkWindow* window = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // The event holds its own reference to the window, since freeing the event releases it.
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      // Root coordinates are the window's screen origin plus the view-relative point.
      event->button.x_root = origin_x + x;
      event->button.y_root = origin_y + y;
      event->button.button = 3;
      // The seat's pointer is set as the event's device.
      gdk_event_set_device(event, gdk_seat_get_pointer(seat));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  });
}

// The page's own context-menu handling left in place, the web view's menu
// is refused where nothing can be edited, and elsewhere holds editing items
// alone: never Back, Forward, Stop or Reload.
TEST(ContextMenu, OnlyEditingItemsWhereTextIsTypedOrSelected) {
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  window->show();
  // Two animation frames, so the added elements are laid out before any click: plain words at top
  // 100, a selectable line at top 200, an input from 300 to 330.
  ASSERT_EQ(page(R"(
    document.body.insertAdjacentHTML("beforeend",
      '<p id="plain" style="position:fixed;left:20px;top:100px;margin:0">Plain words</p>' +
      '<p id="link" style="position:fixed;left:20px;top:200px;margin:0;user-select:text">https://sync.example/link?code=AB12</p>' +
      '<input id="name" style="position:fixed;left:20px;top:300px;width:200px;height:30px" value="Desk">');
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    return true;)"),
            true);
  stridewell_shell::run_on_main([] {
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    // The hook counts every request, refused or not; keep_menu records only the menus let through.
    g_signal_add_emission_hook(signal, 0, count_menu_request, nullptr, nullptr);
    g_signal_connect(harness::app().impl().find_window("main")->view, "context-menu", G_CALLBACK(keep_menu), nullptr);
  });

  struct Case {
    const char* what;
    const char* prepare;  // run in the page before the click
    int x, y;
    std::optional<std::vector<WebKitContextMenuAction>> menu;  // nullopt: no menu
  };
  // (200, 500) is empty page, (40, 108) lies on the plain words and (60, 208) on the selected
  // line; only the selection yields a menu, holding Copy alone.
  const std::vector<Case> cases = {
      {"the page itself", "getSelection().removeAllRanges();", 200, 500, std::nullopt},
      {"words that are not selected", "getSelection().removeAllRanges();", 40, 108, std::nullopt},
      {"the selected link line", "getSelection().selectAllChildren(document.getElementById('link'));", 60, 208,
       std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY}},
  };
  for (const auto& c : cases) {
    page(std::string(c.prepare) + " return true;");
    int before = 0;
    std::size_t shown_before = 0;
    // Counts are read on the main thread, where the hook and handler write them.
    stridewell_shell::run_on_main([&] {
      before = menus().requests;
      shown_before = menus().shown.size();
    });
    right_click(c.x, c.y);
    bool asked = false;
    // Polls up to 1000 times at 10 ms for the request.
    for (int i = 0; i < 1000 && !asked; ++i) {
      stridewell_shell::run_on_main([&] { asked = menus().requests > before; });
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked) << c.what << ": the web view never asked for a menu";
    stridewell_shell::run_on_main([&] {
      // Without an expected menu, the program's handler must have refused it, so nothing new was
      // recorded.
      if (!c.menu) {
        EXPECT_EQ(menus().shown.size(), shown_before) << c.what;
      } else {
        ASSERT_EQ(menus().shown.size(), shown_before + 1) << c.what;
        EXPECT_EQ(menus().shown.back(), *c.menu) << c.what;
      }
    });
  }

  // In the input: its editing items, whatever WebKit offers there, and no others.
  page("document.getElementById('name').focus(); return true;");
  std::size_t shown_before = 0;
  stridewell_shell::run_on_main([&] { shown_before = menus().shown.size(); });
  // (60, 315) lies inside the focused input.
  right_click(60, 315);
  bool shown = false;
  for (int i = 0; i < 1000 && !shown; ++i) {
    stridewell_shell::run_on_main([&] { shown = menus().shown.size() > shown_before; });
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(shown) << "no menu in the input";
  stridewell_shell::run_on_main([&] {
    const auto& actions = menus().shown.back();
    // Paste must be offered, and every item must be one of the editing actions listed.
    EXPECT_NE(std::find(actions.begin(), actions.end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE), actions.end());
    for (const auto action : actions) {
      EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_PASTE || action == WEBKIT_CONTEXT_MENU_ACTION_DELETE ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT)
          << "item " << action;
    }
  });
}

// ---- single instance ------------------------------------------------------------

TEST(SingleInstance, ASecondLaunchHandsOverToTheRunningProgramAndEnds) {
  // The test binary starts itself with a filter that matches no test and SWL_HARNESS_SECOND_LAUNCH
  // set, so the child only acts as a second launch and exits.
  char self[] = "/proc/self/exe";
  char flag[] = "--gtest_filter=none";
  char* argv[] = {self, flag, nullptr};
  std::vector<std::string> env_text;
  // The child's environment is this process's environment plus the flag.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("SWL_HARNESS_SECOND_LAUNCH=1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  // Two launches in turn: each must exit with 0 and be counted by the running program.
  for (int launch = 1; launch <= 2; ++launch) {
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(harness::wait_for([launch](auto& r) { return r.second_launches == launch; }));
  }
  // After both hand-overs this process is still the primary instance.
  EXPECT_TRUE(harness::app().is_primary());
}

}  // namespace
