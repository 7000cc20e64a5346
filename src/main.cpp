// korvelin: the desktop program. Configuration comes from the environment
// only; the program takes no arguments.
#include "startup/run_desktop.h"

int main() {
  if (auto err = startup::runDesktop()) {
    startup::reportDesktopError(err);
    return 1;
  }
  return 0;
}
