// The coding agents Magpie knows and the two agents that also have a desktop
// application. Plain tables, in the order results are listed.
#pragma once

#include <array>
#include <string_view>

namespace magpie {

struct harness {
  std::string_view id;       // Magpie's command word for the agent
  std::string_view name;     // the name Magpie's "ls" prints for it
  std::string_view command;  // the agent's own command; empty for Claude Desktop
  std::string_view family;   // "claude", "gpt", "gemini", "grok" or empty
  bool draws;                // can take the image tool
};

inline constexpr std::array<harness, 12> harnesses{{
    {"claude", "Claude Code", "claude", "claude", true},
    {"claude-desktop", "Claude Desktop \u00b7 Code", "", "claude", false},
    {"codex", "Codex", "codex", "gpt", true},
    {"opencode", "OpenCode", "opencode", "", true},
    {"gemini", "Gemini CLI", "gemini", "gemini", true},
    {"qwen", "Qwen Code", "qwen", "", false},
    {"kimi", "Kimi Code", "kimi", "", true},
    {"crush", "Crush", "crush", "", true},
    {"droid", "Droid", "droid", "", true},
    {"codebuddy", "CodeBuddy Code", "codebuddy", "", true},
    {"qoder", "Qoder", "qodercli", "", true},
    {"grok", "Grok Build", "grok", "grok", true},
}};

// The harness with this id, or nullptr.
constexpr const harness* harnessOf(std::string_view id) {
  for (const auto& h : harnesses)
    if (h.id == id) return &h;
  return nullptr;
}

struct desktop {
  std::string_view agent;     // agent id
  std::string_view bundleID;  // macOS bundle identifier
  std::array<std::string_view, 2> names;  // bundle folder names, in order; empty entries unused
  std::string_view store;     // Windows Store package name
};

inline constexpr std::array<desktop, 2> desktops{{
    {"codex", "com.openai.codex", {"ChatGPT.app", "Codex.app"}, "OpenAI.Codex"},
    {"claude-desktop", "com.anthropic.claudefordesktop", {"Claude.app", ""}, "Claude"},
}};

// The desktop application of this agent, or nullptr.
constexpr const desktop* desktopOf(std::string_view agent) {
  for (const auto& d : desktops)
    if (d.agent == agent) return &d;
  return nullptr;
}

}  // namespace magpie
