// What start-up holds of an updater: the Service's view (Get, Install,
// Refresh) plus starting and stopping the background work. Both the real
// updater and the fixture-mode preview provide it.
#pragma once

#include "update/control.h"

namespace update {

class AppUpdater : public Control {
 public:
  // Stops the background work; idempotent.
  virtual void Close() = 0;
  // Starts the background work.
  virtual void Start() = 0;
};

}  // namespace update
