// What the Service needs from a self-updater: the real one and the preview
// used in fixture mode both provide it. It lives here, below the Service,
// so the updater never has to see the Service's package.
#pragma once

#include "base/error.h"
#include "update/state.h"

namespace update {

class Control {
 public:
  virtual ~Control() = default;
  // The state record, with live download progress.
  virtual State Get() = 0;
  // Acts on the current state: runs the verified installer, or opens the download page.
  virtual base::Error Install() = 0;
  // Starts one check in the background; fails only when updating is disabled.
  virtual base::Error Refresh() = 0;
};

}  // namespace update
