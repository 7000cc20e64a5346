// The stand-in's view of its configuration folder: Magpie's "settings.json"
// (read only, except what the driver writes), the stand-in's own state file
// and the control file that tells it what to pretend.
//
// Control file "standin.json" in the configuration folder (every member optional):
//   "version": "0.1.1300"            what "version" and /api/hello report
//   "name": "magpie"                 the name /api/hello reports (an impostor uses another)
//   "agents": {"claude": "—", ...}   detected agents (harness ids) and their initial models
//   "subscriptions": {"claude": ["claude-sonnet-4-5"], "codex": [...]}
//                                    models served through a subscription, under "<name>/"
//   "fail": {"import": {"exit": 1, "output": "text {args}"}, "images": {"status": 502, "output": "..."}}
//                                    a command (first one to three words) that fails; "{args}"
//                                    is replaced by the arguments; "images" fails the image route
//                                    with that status and {"error": {"message": output}}
//   "imageMime": ""                  the "mime_type" the image route gives its PNG (default "image/png")
//   "delay": {"serve": 25000, "import": 100}   milliseconds to wait before a command acts
//   "refuse": ["kimi"]               agents that refuse MCP servers and shared instructions
//   "desktopHidden": ["p/claude-x"]  models left out of Claude Desktop's list
//   "claudeLibrary": "/path"         Claude Desktop's configuration library that
//                                    "claude-desktop" wires (default: the XDG one)
//   "delay": {"models": 250}         an imported provider's models are listed this many
//                                    milliseconds after the import (default 250; -1: never)
//   "holdOnQuit": true               the gateway ignores a polite termination request, as
//                                    Magpie does while requests are in progress (SIGINT still ends it)
// The same can come from the environment (it wins over the file):
//   STANDIN_VERSION, STANDIN_NAME, STANDIN_AGENTS="claude,codex=openai/gpt-5",
//   STANDIN_HOLD_ON_QUIT=1, STANDIN_SUBSCRIPTIONS="claude=a,b;codex=c", STANDIN_FAIL="import,group add",
//   STANDIN_DELAY="serve=25000,import=100", STANDIN_IMAGE_FAIL="400:quota" (status and message
//   of a failing image route), STANDIN_IMAGE_MIME (set, even empty: the image's "mime_type").
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace standin {

using Value = base::json::Value;

struct Folder {
  std::string dir;  // Magpie's configuration folder
  std::string settings() const { return dir + "/settings.json"; }
  std::string state() const { return dir + "/state.json"; }
  std::string control() const { return dir + "/standin.json"; }
};

// XDG_CONFIG_HOME/magpie when that is absolute, else HOME/.config/magpie.
Folder FindFolder();

// Reads a JSON object; a missing or empty file gives an empty object.
base::Error ReadObject(const std::string& path, Value& out);
// Writes a JSON object atomically (owner-only), creating the folder.
base::Error WriteObject(const std::string& path, const Value& v);

// The control settings, file merged with the environment.
struct Control {
  std::string version = "0.1.1300";
  std::string name = "magpie";
  Value agents = Value::object();         // id -> initial model
  Value subscriptions = Value::object();  // name -> [model]
  Value fail = Value::object();
  Value delay = Value::object();
  std::vector<std::string> refuse;
  std::vector<std::string> desktopHidden;
  std::string claudeLibrary;
  long modelsDelay = 250;  // milliseconds from an import to its models being listed; < 0: never
  bool holdOnQuit = false;
  std::string imageMime = "image/png";
};
base::Error LoadControl(const Folder& f, Control& out);

// The gateway port from settings.json: its "port" when valid, else 3425.
int SettingsPort(const Folder& f);

// Milliseconds since the epoch.
long long NowMillis();

// Every model id the gateway lists, in order: providers' models (once their
// import is older than the models delay), chains as "group/<id>", then
// subscription models.
struct Served {
  std::string id;
  std::string owner;
};
std::vector<Served> ServedModels(const Value& state, const Control& c);
// The provider's models are listed by now.
bool Listed(const Value& provider, const Control& c);

}  // namespace standin
