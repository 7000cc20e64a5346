// The updater shown in fixture mode: a scripted check that finds nothing
// (scenario ""), or finds version 9.9.0, "downloads" it over three seconds
// and offers it ("ready"; "required" marks it mandatory; "failed" is a
// mandatory one whose download fails at the end). Installs nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "update/app_updater.h"

namespace update {

class Preview final : public AppUpdater {
 public:
  // scenario: "", "ready", "required" or "failed" (start-up refuses anything else).
  Preview(std::string current, std::string scenario, const base::Clock* clock = nullptr);

  void Start() override;  // starts the scripted check
  void Close() override {}
  State Get() override;
  base::Error Install() override;  // always refuses: nothing is installed in a preview
  base::Error Refresh() override;  // restarts the scripted check

 private:
  const std::string current_;
  const std::string scenario_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> start_;
};

}  // namespace update
