// Helpers for tests that run the programs as real child processes: standard
// output and error go to files so the first line can be read while the
// child runs.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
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

// One request to a child's server (a minute and a half at most); a killed
// child leaves status 0.
inline base::http::Response send(const std::string& method, const std::string& url, const std::string& body,
                                 base::http::Headers headers = {}) {
  base::http::Client client(base::http::Options{std::chrono::seconds(90)});
  base::http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = std::move(headers);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  base::http::Response resp;
  (void)client.Do(base::Context::Background(), req, resp);  // the status tells what came back
  return resp;
}

inline base::json::Value parse(const std::string& text) {
  base::json::Value v;
  EXPECT_FALSE(base::json::Parse(text, v)) << text;
  return v;
}

// A file's bytes; a missing file reads as empty.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of korvelin-bridge in fixture mode on a data folder, signed in as
// the demo user; env adds variables of its own.
class DemoBridge {
 public:
  DemoBridge(const std::string& folder, const std::string& name, const std::string& site, const std::string& data,
             std::map<std::string, std::string> env = {})
      : child_(folder, name, builtTool("tools/bridge-server/korvelin-bridge"), {}, bridgeEnv(folder, site, data, env)) {
    base_ = child_.FirstLine();
    EXPECT_TRUE(std::regex_match(base_, std::regex(R"(http://127\.0\.0\.1:[0-9]+/)"))) << base_ << child_.Err();
    std::smatch m;
    std::string boot = send("GET", base_ + "bootstrap.js", "").body;
    EXPECT_TRUE(std::regex_search(boot, m, std::regex(R"re("session":"([0-9a-f]{64})")re"))) << boot;
    token_ = m[1];
    auto login = call("POST", "local/session",
                      R"({"action":"login","email":"demo@korvel.test","password":"korvel-demo-2026","remember":false})");
    EXPECT_EQ(login.status, 200) << login.body;
  }

  base::http::Response call(const std::string& method, const std::string& path, const std::string& body) {
    return send(method, base_ + path, body, {{"X-Korvel-Session", token_}});
  }
  // SIGKILL, and the child reaped.
  void kill() {
    child_.Kill();
    child_.Exit();
  }

 private:
  static std::vector<std::string> bridgeEnv(const std::string& folder, const std::string& site, const std::string& data,
                                            std::map<std::string, std::string> env) {
    env.insert({{"KORVEL_FIXTURE", "1"},
                {"KORVEL_API_URL", site},
                {"KORVEL_DATA_DIR", data},
                {"HOME", folder + "/home"},
                {"XDG_CONFIG_HOME", folder + "/home/.config"}});
    return environment(env);
  }
  Spawned child_;
  std::string base_, token_;
};

}  // namespace childtest
