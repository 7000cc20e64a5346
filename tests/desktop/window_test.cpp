// The window under a real X server (Xvfb): pages come through the custom
// scheme from the handler, bridge calls run off the UI thread, the window
// stays on its own pages.
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "desktop/pool.h"
#include "support/test_support.h"

namespace {

// Only page.js comes from the handler; /korvel-runtime.js is served by the window itself, and the
// test later checks that no request for it reaches the handler.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/korvel-runtime.js"></script><script type="module" src="/page.js"></script></head>
<body><header>Korvelin</header><p id="out">waiting</p></body></html>)";

// Starts a slow call, then a quick one, then an echo with a JSON body and an
// over-long body; the slow call only ends once the quick one was answered.
const char* kScript = R"(
const call = async (method, path, body) => {
  const init = {method, headers: {'X-Korvel-Session': 'tok'}};
  if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = body; }
  const r = await fetch(path, init);
  return {status: r.status, type: r.headers.get('Content-Type'), text: await r.text()};
};
const slow = call('GET', '/local/slow?x=1');
const fast = await call('GET', '/local/fast');
const echo = await call('POST', '/local/echo', JSON.stringify({name: '试验', n: 1}));
const big = await call('POST', '/local/echo', 'x'.repeat(40000));
const runtime = await fetch('/korvel-runtime.js').then(r => r.text());
const missing = await call('GET', '/nothing-here');
const picture = await call('GET', '/picture');
window.results = {slow: await slow, fast, echo, big: big.text.length, runtime: runtime.length, missing, picture};
document.getElementById('out').textContent = 'bridge answered: ' + window.results.echo.text;
)";

// Shared by the handler, which runs on worker threads, and the test body. Every field except
// uiThread is read and written under mu.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  // Set by /local/fast. /local/slow waits on cv until it is true, which can only happen if the
  // adapter runs two handler calls at the same time.
  bool fastDone = false;
  // Every request the handler received, in arrival order, including 404s. It is checked after Run
  // returns.
  std::vector<app::BridgeRequest> requests;
  // Written once before the window runs, so the handler threads only ever read it.
  std::thread::id uiThread;
  // Set if any handler call ran on the thread that created the app and runs its loop.
  bool servedOnUI = false;
};

// Records the request before routing, so the final checks see every call. It then answers by the
// path part of the target.
app::BridgeResponse serve(Seen& seen, const base::Context& ctx, const app::BridgeRequest& req) {
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.requests.push_back(req);
    // Equality means the adapter called the handler on the GTK loop's own thread, which the test
    // forbids.
    if (std::this_thread::get_id() == seen.uiThread) seen.servedOnUI = true;
  }
  // With no '?', find returns npos and substr(0, npos) keeps the whole target. So
  // "/local/slow?x=1" becomes "/local/slow" and "/" stays "/".
  std::string path = req.target.substr(0, req.target.find('?'));
  app::HeaderList text{{"Content-Type", "text/plain; charset=utf-8"}};
  if (path == "/") return {200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
  if (path == "/page.js") return {200, {{"Content-Type", "text/javascript; charset=utf-8"}}, kScript};
  if (path == "/picture") {
    // No type given: the adapter sniffs it from the bytes.
    return {200, {}, std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)};
  }
  // fastDone is set under mu, so the slow call's wait predicate cannot miss it between its check
  // and its sleep.
  if (path == "/local/fast") {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.fastDone = true;
    seen.cv.notify_all();
    return {200, text, "fast"};
  }
  if (path == "/local/slow") {
    std::unique_lock<std::mutex> lock(seen.mu);
    // Generous: only a broken adapter that serialises requests waits this long.
    bool ok = seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.fastDone; });
    // ok is false after the 60 s time-out. A context ended before the answer also gives "slow
    // alone", which the test rejects.
    return {200, text, ok && !ctx.Done() ? "slow after fast" : "slow alone"};
  }
  // Returns the body unchanged so the page can compare what arrived: the UTF-8 name, and the
  // 40000-byte body as the adapter cut it.
  if (path == "/local/echo") return {200, {{"Content-Type", "application/json"}}, req.body};
  return {404, text, "404 page not found\n"};
}

// Case-insensitive lookup: lowercases each header name and compares it to name, which callers pass
// in lowercase. Returns the first match, or "" when none matches, so an absent header and an empty
// one look the same.
std::string header(const app::BridgeRequest& req, std::string name) {
  for (auto& [k, v] : req.headers) {
    std::string lk = k;
    for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk == name) return v;
  }
  return "";
}

TEST(Window, ServesPagesThroughTheSchemeAndKeepsTheUIThreadFree) {
  testsupport::TempDir tmp;
  Seen seen;
  // This thread calls app->Run and so runs the GTK loop. Recording it here lets serve detect calls
  // made on it.
  seen.uiThread = std::this_thread::get_id();
  std::vector<std::string> opened;
  bool shutdownRan = false;
  base::json::Value results;
  std::string afterNavigation;
  // Screenshot under the build directory. It is removed first so that a file left by an earlier
  // run cannot pass the pixel check.
  std::string artifact = testsupport::BinaryDir() + "/artifacts/desktop-window.png";
  std::filesystem::create_directories(testsupport::BinaryDir() + "/artifacts");
  std::filesystem::remove(artifact);
  base::Error pageError;

  desktop::Options opts;
  opts.appId = "app.korvel.desktop.windowtest";
  opts.name = "Korvelin";
  opts.webDataDir = tmp / "webview";
  // Expected to have run by the time Run returns.
  opts.shutdown = [&] { shutdownRan = true; };
  // Records outside addresses instead of opening them. An empty Error reports success to the
  // window.
  opts.openURL = [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  };
  std::unique_ptr<desktop::App> app;
  bool started = false;
  // loaded can fire again after a navigation; started makes the checks start on the first load
  // only.
  opts.loaded = [&](desktop::Page& page) {
    if (started) return;
    started = true;
    // Polls up to 1200 times at 50 ms, about 60 s, for window.results set by page.js, and returns
    // it as JSON. A thrown error arrives as err.
    page.Evaluate(
        "for (let i = 0; i < 1200 && !window.results; i++) await new Promise(r => setTimeout(r, 50));"
        " if (!window.results) throw new Error('the page never reported its results'); return window.results;",
        [&](base::Error err, std::string json) {
          // Quitting at once makes Run return, so the assertion on pageError reports the failure.
          if (err) {
            pageError = err;
            app->Quit();
            return;
          }
          // Parse returns an error value, so false means results now holds the page's record.
          ASSERT_FALSE(base::json::Parse(json, results));
          // The screenshot is taken before the navigation step, so it shows the page as loaded.
          page.SavePNG(artifact, [&](base::Error snapErr) {
            if (snapErr) pageError = snapErr;
            // Scripts run by the window count as the user's own action: the
            // outside address goes to the browser and the window stays put.
            page.Evaluate("location.href = 'https://example.com/'; await new Promise(r => setTimeout(r, 500));"
                          " return location.href;",
                          [&](base::Error navErr, std::string where) {
                            if (navErr) pageError = navErr;
                            afterNavigation = where;
                            // Quitting after the last step is what ends Run on success.
                            app->Quit();
                          });
          });
        });
  };
  ASSERT_FALSE(desktop::App::Create(opts, app));
  ASSERT_FALSE(app->Remote());
  app->SetHandler([&](const base::Context& ctx, const app::BridgeRequest& req) { return serve(seen, ctx, req); });
  // The 660×600 size is what the PNG check below expects, and the colour {244, 244, 246, 255} is
  // the background it samples.
  app->SetWindow({"Korvelin", 660, 600, 560, 420, {244, 244, 246, 255}, "/"});
  ASSERT_FALSE(app->Run());
  ASSERT_FALSE(pageError) << pageError.Message();

  EXPECT_TRUE(shutdownRan);
  EXPECT_FALSE(seen.servedOnUI) << "the handler ran on the UI thread";
  // This answer proves the slow call was still waiting when the fast one was served, so handler
  // calls ran side by side.
  EXPECT_EQ(results["slow"]["text"], "slow after fast");
  EXPECT_EQ(results["fast"]["text"], "fast");
  EXPECT_EQ(results["echo"]["status"], 200);
  EXPECT_EQ(results["echo"]["text"], R"({"name":"试验","n":1})");
  // The page reports only big.text.length. The 40000 'x' sent come back as the 32769 bytes the
  // handler received.
  EXPECT_EQ(results["big"], 32769) << "an over-long body reaches the handler cut one byte past the limit";
  EXPECT_GT(results["runtime"].get<int>(), 100);
  EXPECT_EQ(results["missing"]["status"], 404);
  // The /picture answer carried no Content-Type, so this type is the one the adapter sniffed.
  EXPECT_EQ(results["picture"]["type"], "image/gif");
  // Evaluate returns JSON, hence the quotes around the address.
  EXPECT_EQ(afterNavigation, "\"korvel://app.localhost/\"");
  // Exactly one outside open, of the address the script assigned.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});

  // Run has returned, but taking mu keeps this read ordered after the handler threads' writes.
  std::lock_guard<std::mutex> lock(seen.mu);
  bool sawEcho = false;
  for (const auto& req : seen.requests) {
    EXPECT_EQ(req.host, "app.localhost");
    EXPECT_NE(req.target, "/korvel-runtime.js") << "the window's own script never reaches the handler";
    // Only the first echo is checked in detail; the second one carries the 40000-byte body.
    if (req.target == "/local/echo" && !sawEcho) {
      sawEcho = true;
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, R"({"name":"试验","n":1})");
      EXPECT_EQ(header(req, "x-korvel-session"), "tok");
      EXPECT_EQ(header(req, "content-type"), "application/json");
    }
    // The query part must reach the handler unchanged.
    if (req.target.starts_with("/local/slow")) {
      EXPECT_EQ(req.target, "/local/slow?x=1");
    }
  }
  EXPECT_TRUE(sawEcho);

  // Where the page draws nothing, the window's own background shows.
  cairo_surface_t* picture = cairo_image_surface_create_from_png(artifact.c_str());
  ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(picture), 660);
  EXPECT_EQ(cairo_image_surface_get_height(picture), 600);
  cairo_surface_flush(picture);
  // Row 590 of 600 at column 650 of 660 is near the bottom-right corner, where the page draws
  // nothing.
  const unsigned char* row = cairo_image_surface_get_data(picture) +
                             static_cast<std::size_t>(cairo_image_surface_get_stride(picture)) * 590;
  std::uint32_t pixel = 0;
  // A cairo image surface stores each pixel as one native-endian 32-bit ARGB word. Masking with
  // 0xFFFFFF drops alpha and leaves 244,244,246 as 0xF4F4F6.
  std::memcpy(&pixel, row + 4 * 650, 4);  // native-endian ARGB
  EXPECT_EQ(pixel & 0xFFFFFFu, (244u << 16) | (244u << 8) | 246u);
  cairo_surface_destroy(picture);
}

// A call the page was waiting for when it was reloaded has no reader any
// more: it is ended, so it neither keeps running nor holds a lock.
TEST(Window, AReloadEndsTheCallsOfThePageThatWentAway) {
  testsupport::TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Set by the /local/hang call and reported through /local/started and
  // /local/ended.
  bool hangStarted = false, hangEnded = false, hangCancelled = false;
  const char* page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>reload test</body></html>)";

  desktop::Options opts;
  opts.appId = "app.korvel.desktop.reloadtest";
  opts.name = "Korvelin";
  opts.webDataDir = tmp / "webview";
  std::unique_ptr<desktop::App> app;
  // Counts loaded callbacks; the reload makes it 2.
  int loads = 0;
  std::string seen;
  base::Error pageError;
  // First load: start a call that only ends with its context, wait until the
  // handler has it, then reload. Second load: ask whether it was ended.
  opts.loaded = [&](desktop::Page& p) {
    // First load. The hanging fetch's catch swallows the failure it meets when the reload ends it.
    if (++loads == 1) {
      p.Evaluate(
          "fetch('/local/hang', {headers: {'X-Korvel-Session': 'tok'}}).catch(() => {});"
          "for (let i = 0; i < 600; i++) {"
          "  const r = await fetch('/local/started').then(r => r.text());"
          "  if (r === 'yes') { setTimeout(() => location.reload(), 0); return true; }"
          "  await new Promise(r => setTimeout(r, 50));"
          "} return false;",
          [&](base::Error err, std::string json) {
            // json is "true" only once /local/started said "yes". A false result means 600 polls
            // at 50 ms, about 30 s, passed without the handler getting the call.
            if (err || json != "true") {
              pageError = err ? err : base::Error::New("the call never reached the handler");
              app->Quit();
            }
          });
      return;
    }
    // Second load: polls until the hang call has returned, then reports "cancelled" or "timed
    // out".
    p.Evaluate(
        "for (let i = 0; i < 600; i++) {"
        "  const r = await fetch('/local/ended').then(r => r.text());"
        "  if (r !== 'no') return r;"
        "  await new Promise(r => setTimeout(r, 50));"
        "} return 'still running';",
        [&](base::Error err, std::string json) {
          if (err) pageError = err;
          seen = json;
          app->QuitAfter(std::chrono::milliseconds(20));
        });
  };
  ASSERT_FALSE(desktop::App::Create(opts, app));
  ASSERT_FALSE(app->Remote());
  app->SetHandler([&](const base::Context& ctx, const app::BridgeRequest& req) -> app::BridgeResponse {
    app::HeaderList text{{"Content-Type", "text/plain; charset=utf-8"}};
    if (req.target == "/") return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
    if (req.target == "/local/hang") {
      {
        std::lock_guard<std::mutex> lock(mu);
        hangStarted = true;
      }
      // Bounded: a call nobody ends stops waiting here and says so.
      bool ended = ctx.WaitFor(std::chrono::seconds(60));
      std::lock_guard<std::mutex> lock(mu);
      hangEnded = true;
      hangCancelled = ended;
      cv.notify_all();
      return {200, text, "hang"};
    }
    // One lock for both status routes, so each answer reads the three flags together.
    std::lock_guard<std::mutex> lock(mu);
    if (req.target == "/local/started") return {200, text, hangStarted ? "yes" : "no"};
    // "no" while the hang call still waits, then "cancelled" or "timed out" depending on how
    // WaitFor returned.
    if (req.target == "/local/ended") return {200, text, !hangEnded ? "no" : hangCancelled ? "cancelled" : "timed out"};
    return {404, text, "404 page not found\n"};
  });
  app->SetWindow({"Korvelin", 400, 300, 200, 200, {244, 244, 246, 255}, "/"});
  ASSERT_FALSE(app->Run());
  ASSERT_FALSE(pageError) << pageError.Message();
  // The original load and the reload.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(seen, "\"cancelled\"");
}

// How many of the program's windows GTK still holds.
int appWindowsLeft() {
  // The list's windows are not referenced by it, so only the list itself is freed. Only
  // GtkApplicationWindow instances are counted.
  GList* all = gtk_window_list_toplevels();
  int n = 0;
  for (GList* it = all; it != nullptr; it = it->next)
    if (GTK_IS_APPLICATION_WINDOW(it->data)) ++n;
  g_list_free(all);
  return n;
}

// A page calls the bridge on its own timers. When its application ends, the
// window and the page end with it: a window run after it in the same process
// (a restart) must meet none of the old page's calls, which would otherwise
// reach an application that no longer exists.
TEST(Window, ThePageEndsWithItsApplication) {
  testsupport::TempDir tmp;
  std::mutex mu;
  // Guarded by mu. Polls from the first page before and after its app ended, and any poll served
  // by the second app.
  int firstPolls = 0, firstPollsAfterEnd = 0, secondPolls = 0;
  bool firstEnded = false;
  // Polls every 20 ms; window.polls counts only the answered polls.
  const char* polling = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.polls = 0;
setInterval(() => fetch('/local/poll').then(() => { window.polls++; }, () => {}), 20);
</script></body></html>)";
  const char* quiet = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>second</body></html>)";

  // Runs one whole application. page is what "/" serves, wait is the script evaluated on the first
  // load, and first picks the counters the handler bumps. Every run uses the same appId and web
  // data directory, like a restart within one process.
  auto run = [&](const char* page, const char* wait, bool first) {
    desktop::Options opts;
    opts.appId = "app.korvel.desktop.lifetimetest";
    opts.name = "Korvelin";
    opts.webDataDir = tmp / "webview";
    std::unique_ptr<desktop::App> app;
    base::Error pageError;
    bool started = false;
    opts.loaded = [&](desktop::Page& p) {
      if (started) return;
      started = true;
      p.Evaluate(wait, [&](base::Error err, std::string) {
        pageError = err;
        app->Quit();
      });
    };
    ASSERT_FALSE(desktop::App::Create(opts, app));
    ASSERT_FALSE(app->Remote());
    // The second page never polls, so any poll the second app serves counts as secondPolls. The
    // first app's polls count as firstPollsAfterEnd once firstEnded is set.
    app->SetHandler([&, page, first](const base::Context&, const app::BridgeRequest& req) -> app::BridgeResponse {
      app::HeaderList text{{"Content-Type", "text/plain; charset=utf-8"}};
      if (req.target == "/") return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
      if (req.target == "/local/poll") {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) ++secondPolls;
        else if (firstEnded) ++firstPollsAfterEnd;
        else ++firstPolls;
        return {200, text, "ok"};
      }
      return {404, text, "404 page not found\n"};
    });
    app->SetWindow({"Korvelin", 400, 300, 200, 200, {244, 244, 246, 255}, "/"});
    ASSERT_FALSE(app->Run());
    {
      std::lock_guard<std::mutex> lock(mu);
      // Set as soon as Run returns, before the app is destroyed. Polls arriving between the two
      // therefore count as after the end.
      if (first) firstEnded = true;
    }
    // Destroys the app inside run, so the next run starts with none.
    app.reset();
    ASSERT_FALSE(pageError) << pageError.Message();
  };

  // The first page has been polling for a while when its application ends.
  run(polling, "for (let i = 0; i < 600 && window.polls < 5; i++) await new Promise(r => setTimeout(r, 20));"
               " return window.polls;",
      true);
  // Checked after the first app was destroyed and before the second is created.
  EXPECT_EQ(appWindowsLeft(), 0) << "a window outlived its application";
  // The second one stays up long enough for dozens of the old page's polls.
  run(quiet, "await new Promise(r => setTimeout(r, 1000)); return true;", false);

  std::lock_guard<std::mutex> lock(mu);
  // The wait script returns only once window.polls reached 5, or after 600 tries of 20 ms.
  EXPECT_GE(firstPolls, 5);
  EXPECT_EQ(firstPollsAfterEnd, 0);
  EXPECT_EQ(secondPolls, 0) << "the old page's calls reached the next window";
}

TEST(WorkerPool, RunsLongAndShortTasksSideBySide) {
  // The long task blocks until the short one ran. With a single worker the short task would queue
  // behind it, and longSawShort would be false after 60 s.
  desktop::WorkerPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  bool shortRan = false;
  bool longSawShort = false;
  pool.Submit([&] {
    std::unique_lock<std::mutex> lock(mu);
    longSawShort = cv.wait_for(lock, std::chrono::seconds(60), [&] { return shortRan; });
  });
  pool.Submit([&] {
    std::lock_guard<std::mutex> lock(mu);
    shortRan = true;
    cv.notify_all();
  });
  // Waits for both submitted tasks, so longSawShort is final here.
  pool.Join();
  EXPECT_TRUE(longSawShort);
  EXPECT_FALSE(pool.Submit([] {})) << "no work is taken after Join";
}

}  // namespace
