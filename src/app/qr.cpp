// QR codes through libqrencode: the encoder gives the module matrix, we draw
// each dark module as one square of an SVG path.
#include "app/qr.h"

#include <qrencode.h>

#include <memory>

#include "base/encoding.h"

namespace app {

namespace {
constexpr int kQuiet = 4;  // light modules around the symbol, as scanners expect
constexpr std::size_t kMaxText = 2048;
}  // namespace

base::Error QRImage(std::string_view text, std::string& out) {
  if (text.empty() || text.size() > kMaxText) return base::Error::New("二维码内容为空或过长");
  const std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return base::Error::New("无法生成二维码");
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (code->data[y * width + x] & 1)
        path += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h1v1h-1z";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
                          std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
                          std::to_string(size) + "\" height=\"" + std::to_string(size) +
                          "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
  out = "data:image/svg+xml;base64," + base::Base64Encode(svg);
  return {};
}

}  // namespace app
