// The two fixed keys of Magpie's gateway. Magpie accepts the local token from
// callers on this computer for image requests, and writes the Claude Desktop
// gateway key into every Claude Desktop profile it wires. The driver and the
// stand-in gateway read them from here so the two always agree.
#pragma once

#include <string_view>

namespace magpie::keys {

// Bearer token the gateway accepts from local callers (six lower-case letters).
inline constexpr std::string_view LocalToken = "nestlk";

// Bearer key of Claude Desktop's gateway profiles (21 characters, lower-case
// words joined by hyphens). Asking /v1/models with it gives Claude Desktop's list.
inline constexpr std::string_view DesktopGatewayKey = "magpie-claude-gateway";

static_assert(LocalToken.size() == 6);
static_assert(DesktopGatewayKey.size() == 21);

}  // namespace magpie::keys
