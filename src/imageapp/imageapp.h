// The contract between the Service and the chat application that takes
// image-capable providers (the Cherry Studio driver is its one implementation).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace imageapp {

using Json = nlohmann::ordered_json;  // same type as base::json::Value

// One provider handed to the chat application. In memory only; APIKey never
// reaches a log or an error text.
struct Provider {
  std::string ID;
  std::string Name;
  std::string Type;  // the application's provider type, chosen by the Service
  std::string BaseURL;
  std::string APIKey;
};

// Installation state of the chat application as the page sees it.
struct Status {
  bool Installed = false;    // "installed"
  bool Installable = false;  // "installable", omitted when false
  std::string Path;          // "path", omitted when empty
  std::string Version;       // "version", omitted when empty
  std::string Error;         // "error", omitted when empty
};
Json toJson(const Status& s);

class App {
 public:
  virtual ~App() = default;
  // Hands the provider to the application (Cherry Studio opens an import link).
  virtual base::Error Import(const base::Context& ctx, const Provider& p) = 0;
  virtual imageapp::Status Status(const base::Context& ctx) = 0;
};

}  // namespace imageapp
