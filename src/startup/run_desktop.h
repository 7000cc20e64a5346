// The desktop program's start: settings, components, window, event loop.
#pragma once

#include <functional>

#include "base/error.h"
#include "desktop/app.h"
#include "startup/runtime.h"

namespace startup {

// Builds everything and runs the window until it closes. Returns no error
// when another copy already runs (its window is brought forward instead) or
// holds the data directory.
base::Error runDesktop();

// The same with the environment given, and a hook called on the UI thread
// whenever the window finished loading a page (with a routine that ends the
// program), for tests of the whole program.
using PageHook = std::function<void(desktop::Page& page, const std::function<void()>& quit)>;
base::Error runDesktop(const Lookup& env, PageHook loaded = {});

// The same with settings already read (tests that need the keychain and a
// loopback site together, which no environment can ask for).
base::Error runDesktop(const Runtime& runtime, const Lookup& env, PageHook loaded);

// Shows a start-up failure: standard error, and a message box when a display is there.
void reportDesktopError(const base::Error& err);

}  // namespace startup
