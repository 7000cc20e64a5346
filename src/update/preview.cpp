/*
 * Simulates an update timeline measured from the last Start or Refresh. It reports "checking" for
 * one second, then "latest" when the scenario is empty. Otherwise it shows a fake 9.9.0 download
 * until four seconds, then "ready", or a failure for "failed". A null clock means the real clock
 * is used.
 */
#include "update/preview.h"

namespace update {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPreviewSize = 9437184;  // 9 MiB
constexpr auto kCheckTime = 1s;
constexpr auto kReadyAt = 4s;

}  // namespace

Preview::Preview(std::string current, std::string scenario, const base::Clock* clock)
    : current_(std::move(current)), scenario_(std::move(scenario)), clock_(clock ? *clock : base::Clock::Real()) {}

void Preview::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  start_ = clock_.Now();
}

base::Error Preview::Refresh() {
  Start();
  return {};
}

base::Error Preview::Install() { return base::Error::New("预览里不会真的安装更新"); }

// Copies start_ under the lock and builds the state without it. Before any Start, only Current and
// Enabled are set.
State Preview::Get() {
  std::optional<std::chrono::system_clock::time_point> start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    start = start_;
  }
  State s;
  s.Current = current_;
  s.Enabled = true;
  if (!start) return s;

  s.CheckedAt = *start;
  auto elapsed = clock_.Now() - *start;
  if (elapsed < kCheckTime) {
    s.State = "checking";
    return s;
  }
  if (scenario_.empty()) {
    s.State = "latest";
    return s;
  }
  s.Version = "9.9.0";
  s.Notes = "预览用的更新说明：修好了一些问题。";
  // "failed" is a mandatory version whose download breaks off, as a real
  // updater reports it: the version stays known, the state says why.
  s.Required = scenario_ == "required" || scenario_ == "failed";
  if (elapsed < kReadyAt) {
    using Ms = std::chrono::milliseconds;
    auto into = std::chrono::duration_cast<Ms>(elapsed - kCheckTime).count();
    auto span = std::chrono::duration_cast<Ms>(kReadyAt - kCheckTime).count();
    s.State = "downloading";
    s.Total = kPreviewSize;
    // Progress is linear over the three-second window. At 2.5 s, into is 1500 of a 3000 ms span,
    // so Done is 4718592, half of kPreviewSize.
    s.Done = kPreviewSize * into / span;
    return s;
  }
  if (scenario_ == "failed") {
    s.State = "failed";
    s.Error = "新版本 9.9.0 没有下载下来：预览里的下载半路断了";
    return s;
  }
  s.State = "ready";
  return s;
}

}  // namespace update
