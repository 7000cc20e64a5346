// The updater's state record, as the page sees it inside the update view.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace update {

struct State {
  std::string Current;   // "current": running version
  bool Enabled = false;  // "enabled": a release repository is configured
  std::string State;     // "state": "", "checking", "latest", "downloading", "ready", "manual", "failed"
  std::string Version;   // "version", omitted when empty
  std::string Notes;     // "notes", omitted when empty
  bool Required = false; // "required", omitted when false
  std::int64_t Done = 0;   // "done", omitted when 0
  std::int64_t Total = 0;  // "total", omitted when 0
  std::string Error;       // "error", omitted when empty
  std::optional<std::chrono::system_clock::time_point> CheckedAt;  // "checked_at", omitted when absent
};

}  // namespace update
