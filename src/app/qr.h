// QR codes of payment texts, drawn as SVG pictures the pages can show
// without any script of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

// The QR code of text (error correction level M, a four-module quiet zone)
// as a "data:image/svg+xml;base64," URL. Fails for empty or overlong text.
base::Error QRImage(std::string_view text, std::string& out);

}  // namespace app
