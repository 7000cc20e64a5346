// Helpers for tests that run the programs as real child processes: standard
// output and error go to files so the first line can be read while the
// child runs.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "support/test_support.h"

namespace childtest {

// Our environment with some variables set and some removed.
inline std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                            const std::vector<std::string>& unset = {}) {
  std::vector<std::string> out;
  for (const auto& entry : base::proc::Environ()) {
    std::string key = entry.substr(0, entry.find('='));
    bool drop = set.count(key) > 0;
    for (const auto& u : unset) drop = drop || u == key;
    if (!drop) out.push_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

class Spawned {
 public:
  Spawned(const std::string& folder, const std::string& name, const std::string& program,
          const std::vector<std::string>& args, const std::vector<std::string>& env)
      : out_(folder + "/" + name + ".out"), err_(folder + "/" + name + ".err") {
    base::proc::Command command;
    command.path = "/bin/sh";
    command.args = {"-c", "out=$1; err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"", "sh", out_, err_, program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = env;
    command.capture = base::proc::Capture::None;
    started_ = !base::proc::Child::Start(command, child_);
    EXPECT_TRUE(started_) << program;
  }
  ~Spawned() {
    if (started_ && child_.Running()) {
      child_.Kill();
      Exit();
    }
  }

  // The first line of standard output, once written (empty if the child ends first).
  std::string FirstLine() {
    for (int i = 0; i < 1200; ++i) {  // generous: a busy machine may be slow to start us
      std::string text = read(out_);
      if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
      if (!child_.Running()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no first line from " << out_;
    return "";
  }
  // Waits for the end and gives the exit status (-1 when killed by a signal).
  int Exit() {
    if (exited_) return code_;
    base::proc::Result r;
    // The status in r tells all: a non-zero exit is an error too, and a child
    // that outlives the bound is killed and reads -1.
    (void)child_.Wait(base::Context::Background().WithTimeout(std::chrono::minutes(2)), r);
    exited_ = true;
    code_ = r.exitCode;
    return code_;
  }
  bool Running() { return child_.Running(); }
  void Terminate() { child_.Interrupt(); }
  // SIGKILL: no clean-up of any kind, as after a crash or a power cut.
  void Kill() { child_.Kill(); }
  std::string Out() const { return read(out_); }
  std::string Err() const { return read(err_); }

 private:
  static std::string read(const std::string& path) {
    std::string text;
    (void)base::fs::ReadFile(path, text);  // not written yet reads as empty
    return text;
  }
  std::string out_, err_;
  base::proc::Child child_;
  bool started_ = false;
  bool exited_ = false;
  int code_ = -1;
};

inline std::string builtTool(const std::string& relative) { return testsupport::BinaryDir() + "/" + relative; }

// The fixture site with the demo scenario, on a free loopback port.
class FixtureSite {
 public:
  explicit FixtureSite(const std::string& folder)
      : child_(folder, "fixture-site", builtTool("tools/fixture-site/fixture-site"),
               {"--listen", "127.0.0.1:0", "--scenario",
                testsupport::SourceDir() + "/tools/fixture-site/scenarios/demo.json"},
               environment({})) {
    url_ = child_.FirstLine();
    EXPECT_TRUE(url_.starts_with("http://127.0.0.1:")) << url_ << child_.Err();
  }
  ~FixtureSite() {
    child_.Terminate();
    child_.Exit();
  }
  const std::string& URL() const { return url_; }

 private:
  Spawned child_;
  std::string url_;
};

}  // namespace childtest
