// The site's USDT deposit service: plain JSON answers reached with the
// session's bearer token. A missing service never breaks the wallet.
#include "platform/json_forms.h"
#include "platform/wire.h"

namespace platform {

namespace {
constexpr std::string_view kPNGDataURL = "data:image/png;base64,";
}

base::Error Client::USDTEmbedConfig(const base::Context& ctx, platform::USDTEmbedConfig& out) {
  platform::USDTEmbedConfig c;
  Decode dest = Into(c);
  if (auto err = doPlain(ctx, "GET", "/usdt-pay/api/embed-config", &dest)) {
    const APIError* api = AsAPIError(err);
    if (api && (api->Status == 401 || api->Status == 403)) return err;
    // No service, or one that answers nonsense: the method is simply not offered.
    out = platform::USDTEmbedConfig{};
    return {};
  }
  out = std::move(c);
  return {};
}

base::Error Client::USDTBootstrap(const base::Context& ctx, platform::USDTBootstrap& out) {
  platform::USDTBootstrap b;
  Decode dest = Into(b);
  if (auto err = doPlain(ctx, "GET", "/usdt-pay/api/bootstrap", &dest)) return err;
  // Only a PNG picture is shown as the address's QR code; anything else could carry script.
  for (auto& chain : b.Chains)
    if (chain.QRDataURL.size() <= kPNGDataURL.size() || chain.QRDataURL.rfind(kPNGDataURL, 0) != 0)
      chain.QRDataURL.clear();
  out = std::move(b);
  return {};
}

base::Error Client::USDTStatus(const base::Context& ctx, platform::USDTStatus& out) {
  platform::USDTStatus s;
  Decode dest = Into(s);
  if (auto err = doPlain(ctx, "GET", "/usdt-pay/api/status", &dest)) return err;
  out = std::move(s);
  return {};
}

}  // namespace platform
