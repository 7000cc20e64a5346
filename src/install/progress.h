// Progress of one install or download, and the lock-guarded holder each
// installing driver owns so the page can follow a run while it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace install {

// One install or download; a plain value, copied freely.
struct Progress {
  // "", "checking", "downloading", "verifying", "installing", "restarting", "done", "failed".
  std::string State;
  std::string Version;     // version being installed, set by the caller
  std::int64_t Done = 0;   // bytes received so far
  std::int64_t Total = 0;  // bytes expected; 0 when unknown
  std::string Error;       // why the run ended, when State is "failed"

  // True while a run is under way ("checking" to "restarting").
  bool Running() const;
};

// A mutex and one Progress. Ready for use as constructed; never shared
// between drivers. Change functions must not call back into the tracker.
class Tracker {
 public:
  // Starts a run: false (and no change) when one is already running;
  // otherwise the progress becomes {State: "checking"} and true is returned.
  bool Begin();
  // Runs fn on the progress under the lock; every write goes through here.
  void Set(const std::function<void(Progress&)>& fn);
  // A copy taken under the lock.
  Progress Get() const;
  // Ends a run: "failed" with the error's text (Version, Done, Total kept),
  // or "done" with the error cleared.
  void Finish(const base::Error& err);

 private:
  mutable std::mutex mu_;
  Progress p_;
};

}  // namespace install
