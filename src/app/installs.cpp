// One-click installs of the outside applications (Magpie through the engine,
// Cherry Studio through the chat application): started in the background,
// cancelled while they still download, reported while the page polls.
#include "app/fault.h"
#include "app/service.h"
#include "install/installer.h"

namespace app {

namespace {

constexpr const char* kNotSupported = "不支持安装这个应用";
constexpr const char* kNotHere = "这台电脑不能一键安装，请从官网下载";
constexpr const char* kNotCancellable = "现在不能取消：没有在下载，或者已经在安装了";
constexpr const char* kNotCancellableCode = "not_cancellable";

}  // namespace

base::Error Service::installerFor(const std::string& name, install::Installer*& out) {
  out = nullptr;
  install::Installer* inst = nullptr;
  if (name == "cherry") inst = dynamic_cast<install::Installer*>(opts_.images);
  else if (name == "magpie") inst = dynamic_cast<install::Installer*>(opts_.engine);
  else return MakeFault(code::InvalidRequest, kNotSupported);
  if (!inst || !inst->Installable()) return MakeFault(code::Unavailable, kNotHere);
  out = inst;
  return {};
}

base::Error Service::InstallApp(const std::string& name) {
  install::Installer* inst = nullptr;
  if (auto e = installerFor(name, inst)) return e;
  std::lock_guard<std::mutex> lock(installMu_);
  if (closed_.load() || background_.Done()) return ClosedFault();
  // A run in progress goes on; the driver's tracker also makes a second run
  // a no-op, but its task may not have begun the run yet.
  if (inst->Progress().Running()) return {};
  auto& task = installTasks_[name];
  if (task && !task->finished->load()) return {};
  if (task && task->thread.joinable()) task->thread.join();
  // Ends with the Service, so closing the program also stops the install.
  base::Context ctx = background_.WithCancel();
  cancels_.insert_or_assign(name, ctx);
  task = std::make_unique<installTask>();
  auto finished = task->finished;
  task->thread = std::thread([inst, ctx, finished] {
    // The outcome is in the driver's progress record, which the page reads.
    (void)inst->Install(ctx);
    ctx.Cancel();
    finished->store(true);
  });
  return {};
}

base::Error Service::CancelInstall(const std::string& name) {
  install::Installer* inst = nullptr;
  if (auto e = installerFor(name, inst)) return e;
  std::string state = inst->Progress().State;
  if (state != "checking" && state != "downloading") return MakeFault(kNotCancellableCode, kNotCancellable);
  std::lock_guard<std::mutex> lock(installMu_);
  if (auto it = cancels_.find(name); it != cancels_.end()) it->second.Cancel();
  return {};
}

std::map<std::string, install::Progress> Service::Installs() {
  std::map<std::string, install::Progress> out;
  for (const char* name : {"magpie", "cherry"}) {
    install::Installer* inst = nullptr;
    if (!installerFor(name, inst)) out[name] = inst->Progress();
  }
  return out;
}

void Service::stopInstalls() {
  std::map<std::string, std::unique_ptr<installTask>> tasks;
  {
    std::lock_guard<std::mutex> lock(installMu_);
    tasks.swap(installTasks_);
  }
  // Their contexts ended with the background context; the drivers return soon.
  for (auto& [name, task] : tasks)
    if (task && task->thread.joinable()) task->thread.join();
}

}  // namespace app
