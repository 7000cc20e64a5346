// The desktop program's start: settings, components, window, event loop.
#pragma once

#include "base/error.h"
#include "startup/runtime.h"

namespace startup {

// Builds everything and runs the window until it closes. Returns no error
// when another copy already runs (its window is brought forward instead) or
// holds the data directory.
base::Error runDesktop(const Lookup& env);
base::Error runDesktop();

// Shows a start-up failure: standard error, and a message box when a display is there.
void reportDesktopError(const base::Error& err);

}  // namespace startup
