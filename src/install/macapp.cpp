#include "install/macapp.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/os.h"
#include "base/process.h"
#include "base/text.h"

namespace install {

namespace {

using base::Error;

// The ".unpack-" folder: removed with everything in it on every way out.
struct UnpackDir {
  std::string path;
  ~UnpackDir() {
    // Best effort on every way out; the step's own outcome is what is reported.
    if (!path.empty()) (void)base::fs::RemoveAll(path);
  }
};

Error MakeUnpackDir(const std::string& parent, UnpackDir& out) {
  for (int attempt = 0;; ++attempt) {
    std::string name = base::fs::Join(parent, ".unpack-" + base::os::TempSuffix());
    if (::mkdir(name.c_str(), 0700) == 0) {
      out.path = std::move(name);
      return {};
    }
    if (errno != EEXIST || attempt >= 100) return base::os::PathError("mkdir", name, errno);
  }
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error RunTool(const base::Context& ctx, const std::string& tool, std::vector<std::string> args,
              std::string& output) {
  base::proc::Command command;
  command.path = tool;
  command.args = std::move(args);
  command.capture = base::proc::Capture::Combined;
  base::proc::Result result;
  Error err = base::proc::Run(ctx, command, result);
  output = result.out;
  return err;
}

}  // namespace

std::string firstLine(const std::string& output, const Error& err) {
  std::string s = base::TrimSpace(output);
  if (auto nl = s.find('\n'); nl != std::string::npos) s = base::TrimSpace(s.substr(0, nl));
  if (s.empty()) return err.Message();
  return s;
}

Error MacApp(const base::Context& ctx, const std::string& archive, const std::string& name,
             const std::string& dest, std::string& placed, const MacAppOptions& options) {
  placed.clear();
  UnpackDir tmp;
  if (auto e = MakeUnpackDir(base::fs::Dir(archive), tmp)) return e;

  std::string output;
  if (auto e = RunTool(ctx, options.unpackTool, {"-x", "-k", archive, tmp.path}, output)) {
    return Error::New("解压失败：" + firstLine(output, e));
  }

  const std::string unpacked = base::fs::Join(tmp.path, name);
  if (!PathExists(unpacked)) return Error::New("下载的文件里没有 " + name);

  if (auto e = base::fs::MakeDirs(dest, 0755)) return e;
  const std::string staging = base::fs::Join(dest, "." + name + ".new");
  const std::string final = base::fs::Join(dest, name);
  // A failed earlier run may have left a staged bundle behind. Should it
  // refuse to go, the move into its place below fails and says so.
  (void)base::fs::RemoveAll(staging);

  if (::rename(unpacked.c_str(), staging.c_str()) != 0) {
    // Across volumes a rename cannot work; copy the bundle instead.
    if (auto e = RunTool(ctx, options.unpackTool, {unpacked, staging}, output)) {
      (void)base::fs::RemoveAll(staging);  // the copy's failure is the one to report
      return Error::New("没能放进应用程序：" + firstLine(output, e));
    }
  }

  // An old bundle that cannot be removed makes the rename below fail and report.
  (void)base::fs::RemoveAll(final);
  if (::rename(staging.c_str(), final.c_str()) != 0) {
    return Error::Wrap("没能放进应用程序", base::os::RenameError(staging, final, errno));
  }
  placed = final;
  return {};
}

std::string ApplicationsIn(const std::string& systemFolder, const std::string& home) {
  std::string probe = base::fs::Join(systemFolder, ".korvel-probe-" + base::os::TempSuffix());
  int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return systemFolder;
  }
  return base::fs::Join(home, "Applications");
}

std::string Applications() { return ApplicationsIn("/Applications", base::fs::HomeDir()); }

}  // namespace install
