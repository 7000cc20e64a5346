// The contract between the Service and the local model gateway driver (the
// Magpie driver is its one implementation): the mandatory Engine operations,
// five optional capabilities the Service discovers at each use, the plain
// records passed across, and the one typed error, Outdated.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace base::json {
class Reader;
}

namespace engine {

using Json = nlohmann::ordered_json;  // same type as base::json::Value

// Base URLs of one site key by wire protocol. Any may be empty, not all.
struct Endpoints {
  std::string Chat;       // OpenAI chat-completions base URL
  std::string Responses;  // OpenAI responses base URL
  std::string Messages;   // Anthropic messages base URL
  std::string Gemini;     // Gemini base URL

  bool Empty() const { return Chat.empty() && Responses.empty() && Messages.empty() && Gemini.empty(); }
};

// One site key prepared for import into the gateway. In memory only; the
// APIKey must never reach a log or an error text.
struct Provider {
  std::string ID;    // ^[a-z0-9][a-z0-9-]{0,100}$, "korvel-u<user>-g<group>-k<key>"
  std::string Name;  // display name in the gateway
  std::string APIKey;
  engine::Endpoints Endpoints;
  std::string ModelsURL;   // may be empty
  std::string BalanceURL;  // may be empty
  std::vector<std::string> Models;  // at least one
  bool NativeCompaction = false;
  bool ForwardUserAgent = false;
  std::string Icon;  // SVG or PNG bytes; may be empty
};

// True when id matches ^[a-z0-9][a-z0-9-]{0,100}$.
bool ValidProviderID(std::string_view id);

// Status words of a Result row set by the driver. The Service adds its own.
namespace status {
inline constexpr const char* Configured = "configured";
inline constexpr const char* Already = "already";
inline constexpr const char* Added = "added";
inline constexpr const char* Skipped = "skipped";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Manual = "manual";
inline constexpr const char* None = "none";
inline constexpr const char* Other = "other";
inline constexpr const char* Noted = "noted";
}  // namespace status

// One row per coding agent or per step.
struct Result {
  std::string ID;       // "id": agent id ("codex") or step id ("magpie-agents", "magpie-note")
  std::string Name;     // "name"
  std::string Status;   // "status": one of the status words
  std::string Detail;   // "detail": may be empty, always sent
  std::string Model;    // "model", omitted when empty
  std::string Command;  // "command", omitted when empty
  std::string App;      // "app", omitted when empty: "installed", "running" or ""
  std::string Family;   // "family", omitted when empty: "claude", "gpt", "gemini", "grok"
  std::string Offer;    // "offer", omitted when empty
};
Json toJson(const Result& r);
base::Error fromJson(base::json::Reader& r, Result& out);

// The outcome of Apply. In memory only.
struct Applied {
  std::string ProviderID;
  bool Imported = false;     // the import command succeeded
  bool ModelsReady = false;  // the gateway lists the provider's models
  std::vector<Result> Results;  // empty unless wiring was asked for
};

// The gateway's state as the page sees it.
struct Status {
  bool Installed = false;    // "installed"
  bool Installable = false;  // "installable", omitted when false (filled by the Service)
  std::string Path;          // "path", omitted when empty
  bool Running = false;      // "running"
  bool Ready = false;        // "ready"
  std::string Version;       // "version", always sent
  std::string Error;         // "error", omitted when empty
};
Json toJson(const Status& s);

// The image-tool set-up at one moment; stored in the Service's draw receipt,
// so its keys are a stored format.
struct Drawing {
  std::string Model;                 // "model", omitted when empty
  bool Tool = false;                 // "tool"
  std::vector<std::string> Tools;    // "tools", always sent (an empty list as [])
  std::vector<std::string> Readers;  // "readers", omitted when empty
  bool Advised = false;              // "advised", omitted when false
};
Json toJson(const Drawing& d);
base::Error fromJson(base::json::Reader& r, Drawing& out);

// One routing chain.
struct Chain {
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  std::vector<std::string> Members;  // "members", provider-qualified ids in routing order
};
Json toJson(const Chain& c);
base::Error fromJson(base::json::Reader& r, Chain& out);

// What the gateway lists.
struct Catalog {
  std::vector<std::string> Models;  // "models": every provider-qualified id except chains
  std::map<std::string, std::vector<std::string>> Subscriptions;  // "subscriptions": "claude"/"codex" -> ids
};
Json toJson(const Catalog& c);

// One drawn picture. In memory only.
struct Picture {
  std::string Model;  // the model that drew it
  std::string Type;   // MIME type, always "image/..."
  std::string Data;   // the image bytes
};

// The installed gateway is too old for a feature. Travels as an error
// (payload of base::Error) and as JSON in the Service's replies.
struct Outdated {
  std::string Have;  // "have", omitted when empty
  std::string Need;  // "need"

  // "Magpie <have> 太旧，要 <need> 或更新的版本"; "（读不到版本）" stands in for an empty have.
  std::string Text() const;
  // An error carrying this record as its payload, with Text() as its message.
  base::Error AsError() const;
};
Json toJson(const Outdated& o);
// The Outdated carried anywhere on err's chain, or nullptr.
const Outdated* AsOutdated(const base::Error& err);

// A window of the gateway to open.
using View = std::string;
inline constexpr const char* ViewHarnesses = "harnesses";
inline constexpr const char* ViewUsage = "usage";

// The mandatory operations. Implementations accept calls from several
// threads at once. Errors carry complete Chinese sentences for the user.
class Engine {
 public:
  virtual ~Engine() = default;

  // Imports the provider (starting the gateway when needed); with wire set,
  // also points every detected agent at a suitable site model.
  virtual base::Error Apply(const base::Context& ctx, const Provider& p, bool wire, Applied& out) = 0;
  // Marks the driver closed and stops a gateway child it started itself.
  virtual void Close() = 0;
  // Makes sure the gateway answers, starting it and waiting when needed.
  virtual base::Error Prepare(const base::Context& ctx) = 0;
  // Quits and reopens the desktop application of "codex" or "claude-desktop".
  virtual base::Error RestartApp(const base::Context& ctx, const std::string& agent) = 0;
  // Returns one agent to the gateway's default model.
  virtual base::Error Restore(const base::Context& ctx, const std::string& agent) = 0;
  // Opens the gateway's window on the named page.
  virtual base::Error Show(const base::Context& ctx, const View& view) = 0;
  // Whether the gateway is installed, running and usable.
  virtual engine::Status Status(const base::Context& ctx) = 0;
};

// Optional: image generation through the gateway. Ask with dynamic_cast.
class Drawer {
 public:
  virtual ~Drawer() = default;
  // Sets the image model, gives the image tool to every agent that can draw,
  // writes the note when not empty. before receives the set-up as it was (the
  // undo record); rows one Result per agent plus a "magpie-note" row.
  virtual base::Error Draw(const base::Context& ctx, const std::string& imageModel, const std::string& note,
                           Drawing& before, std::vector<Result>& rows) = 0;
  // Empty when the installed gateway is new enough for Draw, else an Outdated
  // (need "0.1.1184") or the not-found error.
  virtual base::Error DrawReady(const base::Context& ctx) = 0;
  virtual base::Error GetDrawing(const base::Context& ctx, Drawing& out) = 0;
  // The current image generation model, or empty.
  virtual std::string ImageModel(const base::Context& ctx) = 0;
  virtual base::Error Sketch(const base::Context& ctx, const std::string& prompt, Picture& out) = 0;
  // Undoes a Draw, given the model it set and the Drawing it returned.
  virtual base::Error Undraw(const base::Context& ctx, const std::string& imageModel, const Drawing& before) = 0;
};

// Optional: the models the gateway lists.
class Cataloger {
 public:
  virtual ~Cataloger() = default;
  virtual base::Error Catalog(const base::Context& ctx, engine::Catalog& out) = 0;
};

// Optional: routing chains and agent models. Its Catalog is the same
// operation as Cataloger's; one override in the driver serves both.
class Chainer {
 public:
  virtual ~Chainer() = default;
  virtual base::Error Catalog(const base::Context& ctx, engine::Catalog& out) = 0;
  // found is false when the gateway has no chain of that id.
  virtual base::Error GetChain(const base::Context& ctx, const std::string& id, Chain& out, bool& found) = 0;
  // Empty when the gateway is new enough for chains, else an Outdated
  // (need "0.1.1246") or the not-found error.
  virtual base::Error ChainReady(const base::Context& ctx) = 0;
  // A missing chain is no error.
  virtual base::Error RemoveChain(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error SaveChain(const base::Context& ctx, const Chain& chain) = 0;
  // An empty model means the gateway's default.
  virtual base::Error SetTool(const base::Context& ctx, const std::string& agent, const std::string& model) = 0;
};

// Optional: the detected agents with their current models, desktop
// application state and the offered site model. prefix is "korvel-u<user>-".
class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Error Tools(const base::Context& ctx, const std::string& prefix, std::vector<Result>& out) = 0;
};

// Optional: forget that the last search for the gateway found nothing.
class Rescanner {
 public:
  virtual ~Rescanner() = default;
  virtual void Rescan() = 0;
};

// Capability look-ups; nullptr when the engine does not offer it.
template <class Cap>
Cap* Capability(Engine* e) {
  return e ? dynamic_cast<Cap*>(e) : nullptr;
}

}  // namespace engine
