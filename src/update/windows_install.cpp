#include "update/windows_install.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/os.h"
#include "base/text.h"

namespace update {

namespace {

// Windows path clean-up as the OS sees paths: either slash separates, "."
// and ".." are resolved, and the drive or share prefix is kept.
std::string WinClean(std::string path) {
  // For example "C:/a/./b/../c" becomes "C:\a\c": the volume is "C:", the path is rooted, "." is
  // skipped and ".." pops "b".
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string volume;
  std::size_t i = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    volume = path.substr(0, 2);
    i = 2;
  } else if (path.rfind("\\\\", 0) == 0) {
    // \\server\share
    std::size_t server = path.find('\\', 2);
    // For "\\srv\share\x" the volume is "\\srv\share" and parsing resumes at the backslash that
    // follows it; without a share, the whole path is the volume.
    std::size_t share = server == std::string::npos ? std::string::npos : path.find('\\', server + 1);
    volume = path.substr(0, share);
    i = share == std::string::npos ? path.size() : share;
  }
  bool rooted = i < path.size() && path[i] == '\\';
  std::vector<std::string> parts;
  std::size_t start = i;
  // The bound is <= so the last segment is read; after it, start passes the size and the loop
  // ends.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." cancels a real part. At the root it is dropped; in a relative path with nothing to
      // cancel it is kept, so "..\a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  // A path that cleans to nothing is written as "." rather than as an empty string.
  if (out.empty()) out = ".";
  return out;
}

std::string OwnPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "";
  // readlink does not add a terminator, so the buffer is cut to the n bytes returned. A failure
  // gives "", which PlatformInstallFor rejects.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

const std::string& UpdateScript() {
  // The script is built once and the same string is returned on every call; %1, %2 and %3 take the
  // pid, installer and program in the order installWindows passes them.
  static const std::string script = [] {
    const char* lines[] = {
        "@echo off",
        "set n=0",
        ":wait",
        "tasklist /FI \"PID eq %1\" /NH 2>NUL | find /I \"korvel\" >NUL",
        "if errorlevel 1 goto install",
        "set /a n+=1",
        "if %n% gtr 120 exit /b 1",
        "ping -n 2 127.0.0.1 >NUL",
        "goto wait",
        ":install",
        "\"%~2\" /S",
        "start \"\" \"%~3\"",
        "del \"%~2\"",
        "(goto) 2>NUL & del \"%~f0\"",
    };
    std::string s;
    for (const char* line : lines) {
      s += line;
      s += "\r\n";
    }
    return s;
  }();
  return script;
}

base::Error installWindows(const std::string& installer, const std::string& exe, int pid, const Starter& start) {
  // The installer's folder, whichever separator its path uses.
  std::size_t sep = installer.find_last_of("/\\");
  std::string dir = sep == std::string::npos ? "." : installer.substr(0, sep);
  std::string script = dir + (sep == std::string::npos ? "/" : installer.substr(sep, 1)) + "update.cmd";

  base::fs::WriteOptions wo;
  wo.mode = 0600;
  if (auto e = base::fs::WriteAtomic(script, UpdateScript(), wo)) return e;

  base::proc::Command command;
  command.path = "cmd.exe";
  command.args = {"/C", script, std::to_string(pid), installer, exe};
  command.capture = base::proc::Capture::None;
  // An injected starter replaces StartDetached, so tests can observe the command without starting
  // anything.
  if (start) return start(command);
  return base::proc::StartDetached(command);
}

InstallRoutine PlatformInstallFor(const Platform& p) {
  if (p.goos != "windows" || p.localAppData.empty()) return nullptr;
  std::string expected = WinClean(p.localAppData + "\\Programs\\korvel\\korvel.exe");
  // Both paths are cleaned and compared without regard to case, so different separators or letter
  // case still match the expected location.
  if (p.exe.empty() || !base::AsciiEqualFold(WinClean(p.exe), expected)) return nullptr;
  // exe, pid and start are captured by value, so the routine does not depend on p after this
  // returns.
  return [exe = p.exe, pid = p.pid, start = p.start](const std::string& installer) {
    return installWindows(installer, exe, pid, start);
  };
}

InstallRoutine PlatformInstall() {
  Platform p;
  p.goos = base::os::RunningOS();
  p.exe = OwnPath();
  if (const char* v = std::getenv("LOCALAPPDATA")) p.localAppData = v;
  p.pid = static_cast<int>(::getpid());
  return PlatformInstallFor(p);
}

}  // namespace update
