// The stand-in's loopback gateway ("serve" and "tray").
#pragma once

#include "state.h"

namespace standin {

// Listens on 127.0.0.1 at the settings port until SIGTERM or SIGINT; returns
// the exit status (0 after a polite stop, 1 when the port cannot be taken).
int Serve(const Folder& folder, const Control& control, bool noAccounts);

}  // namespace standin
