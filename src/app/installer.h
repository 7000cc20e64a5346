// The Service's private installer capability: an engine or chat-application
// driver that can install (or upgrade) its application in one click offers
// it. Asked with dynamic_cast, like the engine's optional capabilities.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "install/progress.h"

namespace app {

class Installer {
 public:
  virtual ~Installer() = default;
  virtual base::Error Install(const base::Context& ctx) = 0;
  // A one-click install or upgrade is possible on this computer.
  virtual bool Installable() = 0;
  virtual install::Progress Progress() = 0;
};

}  // namespace app
