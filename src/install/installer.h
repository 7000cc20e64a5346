// The one-click installer capability: a driver that can install (or upgrade)
// its outside application offers it next to its own interface. The Service
// asks for it with dynamic_cast, like the engine's optional capabilities, and
// the page follows a run through Progress.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "install/progress.h"

namespace install {

class Installer {
 public:
  virtual ~Installer() = default;
  // Installs or upgrades; returns at once without an error when a run of
  // this driver is already under way. Meant for a background task.
  virtual base::Error Install(const base::Context& ctx) = 0;
  // A one-click install or upgrade is possible on this computer.
  virtual bool Installable() = 0;
  // The current progress; takes no driver lock.
  virtual install::Progress Progress() = 0;
};

}  // namespace install
