// Importing one site key into Magpie: the checks that keep the key away from
// unsafe or mixed destinations, the import link, and the choice of the site
// model each coding agent is pointed at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"

namespace magpie {

// The first failed check, in a fixed order; nothing may reach Magpie after one.
base::Error validateProvider(const engine::Provider& p);

// "magpie://import?" + the provider as a form (keys sorted, "+" for spaces).
std::string importLink(const engine::Provider& p, const std::string& website);

// Image and video models, never offered to a coding agent.
bool media(std::string_view model);

// The site model to offer an agent of this family ("claude", "gpt",
// "gemini", "grok" or empty), from the provider-qualified served ids; "" when none fits.
std::string pick(const std::vector<std::string>& served, std::string_view family);

// The agent's current site model moved to the newest key of the same group,
// keeping a "[1m]" marker; "" when the agent does not use one of this user's models.
std::string kept(const std::vector<std::string>& served, std::string_view current, std::string_view prefix);

}  // namespace magpie
