// The desktop window: one GTK application with one web view whose content
// comes from the bridge handler through the custom scheme
// korvel://app.localhost/, answered in process (no listening socket). Each
// request runs on a worker thread and is finished on the GTK thread, so the
// window never waits for a bridge operation. The only part of the program
// that touches GTK or WebKit; this header keeps them out of its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge_types.h"
#include "base/context.h"
#include "base/error.h"

namespace desktop {

// Answers one request of the window (the bridge handler, or a test's own).
using Serve = std::function<app::BridgeResponse(const base::Context&, const app::BridgeRequest&)>;

// The scheme and host the window's pages live under.
inline constexpr std::string_view kScheme = "korvel";
inline constexpr std::string_view kHost = "app.localhost";
inline constexpr std::string_view kOrigin = "korvel://app.localhost";
// The window's own script (header as a drag region), served here and never
// by the bridge.
inline constexpr std::string_view kRuntimeScriptPath = "/korvel-runtime.js";

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Colour background;
  std::string startPath = "/";
};

// The loaded page, usable on the UI thread from Options::loaded.
class Page {
 public:
  virtual ~Page() = default;
  // Runs a script in the page; done gets the JSON text of its (awaited) value.
  virtual void Evaluate(const std::string& script, std::function<void(base::Error, std::string json)> done) = 0;
  // Writes a PNG picture of what the web view shows.
  virtual void SavePNG(const std::string& path, std::function<void(base::Error)> done) = 0;
};

struct Options {
  std::string appId;        // single-instance identifier, e.g. "app.korvel.desktop"
  std::string name;         // display name
  std::string description;
  std::string webDataDir;   // the web view's own storage (local storage, caches)
  // Called on the UI thread when the application ends, before Run returns.
  std::function<void()> shutdown;
  // Opens an outside address in the default browser (links leaving the app).
  std::function<base::Error(const std::string& url)> openURL;
  // Called on the UI thread whenever the window finished loading a page.
  std::function<void(Page&)> loaded;
  // Most bridge operations at once; more wait for a free worker.
  int maxWorkers = 64;
};

class App {
 public:
  // Opens the display and takes the single-instance identifier. When another
  // process already holds it, that process is asked to bring its window
  // forward and the returned App is Remote(): do not run it.
  static base::Error Create(Options options, std::unique_ptr<App>& out);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  bool Remote() const;
  // The handler every request of the window goes to; replaceable at any time.
  void SetHandler(Serve serve);
  // The main window, built when the event loop starts.
  void SetWindow(WindowOptions window);
  // Runs the event loop until the application ends. The window and its page
  // end with it, and every bridge request in flight has ended when it returns.
  base::Error Run();
  // Ends the event loop; may be called from any thread.
  void Quit();
  // Ends the event loop once delay has passed, from the loop itself (nothing
  // runs if the loop has ended by then); may be called from any thread.
  void QuitAfter(std::chrono::steady_clock::duration delay);

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when a display can be opened (initialises GTK once).
bool DisplayAvailable();
// A modal error box brought to the front; returns when the user closed it.
// Does nothing without a display.
void ShowError(const std::string& caption, const std::string& text);
// Opens a URL or deep link with the desktop's default handler.
base::Error OpenURL(const std::string& url);

}  // namespace desktop
