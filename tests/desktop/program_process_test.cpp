// korvelin as a real process under the X server: one window per user even
// when launched twice, quiet exits, start-up failures reported.
#include <gtest/gtest.h>

#include <regex>

#include "localstate/store.h"
#include "startup/children.h"
#include "support/test_support.h"

// Last: Xlib defines macros (None, Status ...) that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using childtest::Spawned;

// Path of the built korvelin binary, started as a child process by these tests.
std::string korvelin() { return childtest::builtTool("src/korvelin"); }

struct Shape {
  int width = 0, height = 0, minWidth = 0, minHeight = 0;
  // instance holds WM_CLASS's res_name and windowClass its res_class.
  std::string instance, windowClass;  // WM_CLASS
};

// Mapped top-level windows titled "Korvelin"; shape gets the last one's size and limits.
int countWindows(Shape* shape = nullptr) {
  // Windows come and go while we look (the first launch starting up): a
  // vanished one is skipped, not a reason for Xlib to end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Uses the DISPLAY variable. Without a display the test fails and -1 is returned, which never
  // equals a wanted count.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "no X display";
    return -1;
  }
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int n = 0;
  int count = 0;
  // Only the root's direct children are examined.
  if (XQueryTree(display, root, &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs{};
      char* name = nullptr;
      // Windows must be viewable and have a name. A failing call, for a window that vanished, just
      // skips it.
      if (XGetWindowAttributes(display, children[i], &attrs) != 0 && attrs.map_state == IsViewable &&
          XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        if (std::string(name) == "Korvelin") {
          ++count;
          // When several windows match, each overwrites shape, so the last one wins.
          if (shape != nullptr) {
            shape->width = attrs.width;
            shape->height = attrs.height;
            XSizeHints hints{};
            long supplied = 0;
            // The minimum size is filled in only when the hints carry PMinSize; otherwise it stays
            // 0.
            if (XGetWMNormalHints(display, children[i], &hints, &supplied) != 0 && (hints.flags & PMinSize)) {
              shape->minWidth = hints.min_width;
              shape->minHeight = hints.min_height;
            }
            XClassHint hint{};
            if (XGetClassHint(display, children[i], &hint) != 0) {
              shape->instance = hint.res_name != nullptr ? hint.res_name : "";
              shape->windowClass = hint.res_class != nullptr ? hint.res_class : "";
              // Xlib allocated these strings, so XFree releases them once they are copied.
              if (hint.res_name != nullptr) XFree(hint.res_name);
              if (hint.res_class != nullptr) XFree(hint.res_class);
            }
          }
        }
      }
      // The name is freed whether or not it matched.
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return count;
}

// Polls up to 1200 × 50 ms = 60 s. It stops early if the owner process exits and returns the last
// count, which may be below want.
int waitForWindows(Spawned& owner, int want) {
  int seen = 0;
  for (int i = 0; i < 1200 && owner.Running(); ++i) {  // a busy machine may need long to start WebKit
    seen = countWindows();
    if (seen >= want) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// Fixture mode against the given API site, with its own data folder.
std::map<std::string, std::string> fixtureVars(const std::string& site, const std::string& data) {
  return {{"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site}, {"KORVEL_DATA_DIR", data}};
}

TEST(KorvelinProcess, SecondLaunchOpensNoSecondWindow) {
  testsupport::TempDir tmp;
  childtest::FixtureSite site(tmp.path());
  std::string data = tmp / "data";
  auto env = childtest::environment(fixtureVars(site.URL(), data));
  Spawned first(tmp.path(), "first", korvelin(), {}, env);
  ASSERT_EQ(waitForWindows(first, 1), 1) << first.Err();

  Shape shape;
  countWindows(&shape);
  // Expected window size and minimum size: 660×600, at least 560×420.
  EXPECT_EQ(shape.width, 660);
  EXPECT_EQ(shape.height, 600);
  EXPECT_EQ(shape.minWidth, 560);
  EXPECT_EQ(shape.minHeight, 420);
  // The desktop finds the window's entry (name, icon) by its class.
  std::string entry = testsupport::ReadFileOrDie(testsupport::SourceDir() + "/packaging/linux/app.korvel.desktop.desktop");
  // The packaged desktop entry's StartupWMClass must equal the window's WM_CLASS class.
  EXPECT_NE(entry.find("\nStartupWMClass=" + shape.windowClass + "\n"), std::string::npos) << shape.windowClass;
  EXPECT_EQ(shape.windowClass, "app.korvel.desktop");
  EXPECT_EQ(shape.instance, "app.korvel.desktop");

  // The second launch with the same settings exits 0 and opens no window, while the first keeps
  // running.
  Spawned second(tmp.path(), "second", korvelin(), {}, env);
  EXPECT_EQ(second.Exit(), 0) << second.Err();
  EXPECT_EQ(countWindows(), 1);
  EXPECT_TRUE(first.Running());

  // Stopping the first process ends with exit code 0.
  first.Terminate();
  EXPECT_EQ(first.Exit(), 0) << first.Err();
  std::unique_ptr<localstate::Store> store;
  // Opening the store succeeds only once the ended process has released the data directory.
  EXPECT_FALSE(localstate::Store::Open(data, store)) << "the data directory was released";
}

TEST(KorvelinProcess, DataDirectoryInUseEndsQuietly) {
  testsupport::TempDir tmp;
  std::string data = tmp / "data";
  ASSERT_FALSE(base::fs::MakeDirs(data));
  // The marker file and its content make the directory a fixture data folder.
  testsupport::WriteFile(data + "/.korvel-fixture", "korvel-isolated-fixture-v1\n", 0600);
  std::unique_ptr<localstate::Store> holder;
  // holder keeps the store open for the whole test, so the directory is in use when korvelin
  // starts.
  ASSERT_FALSE(localstate::Store::Open(data, holder));

  Spawned app(tmp.path(), "app", korvelin(), {},
              childtest::environment(fixtureVars("http://127.0.0.1:9", data)));
  // The busy directory ends the program with exit code 0, without this message on standard error
  // and without a window.
  EXPECT_EQ(app.Exit(), 0);
  EXPECT_EQ(app.Err().find("此数据目录已被另一个Korvelin进程使用"), std::string::npos) << app.Err();
  EXPECT_EQ(countWindows(), 0);
}

TEST(KorvelinProcess, StartFailuresGoToStandardErrorWithoutADisplay) {
  testsupport::TempDir tmp;
  struct Case {
    std::map<std::string, std::string> vars;
    std::string message;
  } cases[] = {
      {{{"KORVEL_FIXTURE", "true"}}, "KORVEL_FIXTURE must be 0 or 1"},
      {{{"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", "https://127.0.0.1:1"}, {"KORVEL_DATA_DIR", tmp / "d"}},
       "fixture API must be an HTTP loopback server, never the production site"},
      {{{"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", "http://127.0.0.1:1"}, {"KORVEL_DATA_DIR", tmp / "d"}},
       "cannot open the display"},
  };
  // The first two cases fail on the settings themselves. The third has valid settings and fails
  // only at opening the display.
  for (const auto& c : cases) {
    // Without a display there is no message box to wait for.
    Spawned app(tmp.path(), "app", korvelin(), {}, childtest::environment(c.vars, {"DISPLAY", "WAYLAND_DISPLAY"}));
    // Every case ends with exit code 1.
    EXPECT_EQ(app.Exit(), 1) << c.message;
    std::string err = app.Err();
    // A log line is a date, a time and one space before the message. Group 1 is the message,
    // compared whole.
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
    std::smatch m;
    bool found = false;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
      found = found || (*it)[1] == c.message;
    EXPECT_TRUE(found) << err;
  }
}

}  // namespace
