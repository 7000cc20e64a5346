// Replacing the installed program on Windows: a small command script waits
// for this process to exit, runs the verified installer silently, starts the
// new version and removes the installer and itself. Offered only where the
// program sits in the standard per-user location; the OS is a value so the
// logic runs in tests anywhere.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace update {

using InstallRoutine = std::function<base::Error(const std::string& installer)>;
// Starts a detached process (cmd.exe on Windows).
using Starter = std::function<base::Error(const base::proc::Command& command)>;

// The facts the install routine depends on.
struct Platform {
  std::string goos;          // "windows", "darwin", "linux"
  std::string exe;           // the running program's own path
  std::string localAppData;  // the environment's LOCALAPPDATA
  int pid = 0;               // this process
  Starter start;             // nullptr = base::proc::StartDetached
};

// This platform's install routine, or an empty function when this copy cannot
// replace itself (any OS but Windows, or a program outside
// %LOCALAPPDATA%\Programs\korvel\korvel.exe).
InstallRoutine PlatformInstall();
InstallRoutine PlatformInstallFor(const Platform& platform);

// The exact bytes of "update.cmd": 14 lines ended by CR LF.
const std::string& UpdateScript();

// Writes "update.cmd" next to the installer (owner-only) and starts
// cmd.exe /C script pid installer exe, detached.
base::Error installWindows(const std::string& installer, const std::string& exe, int pid,
                           const Starter& start = nullptr);

}  // namespace update
