#include "magpie/paths.h"

#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "magpie/app.h"

namespace magpie {

namespace {

bool separator(const std::string& goos, char c) { return c == '/' || (goos == "windows" && c == '\\'); }

// The path's volume or root ("C:", "/" …) and its elements, lexically
// cleaned: "." dropped, ".." taking back one element where there is one.
struct cleaned {
  std::string root;
  std::vector<std::string> parts;
};

cleaned clean(const std::string& goos, std::string_view p) {
  cleaned c;
  std::size_t i = 0;
  if (goos == "windows" && p.size() >= 2 && p[1] == ':' && base::IsAsciiAlpha(p[0])) {
    c.root = std::string(p.substr(0, 2));
    i = 2;
  }
  if (i < p.size() && separator(goos, p[i])) c.root += '/';
  std::string part;
  for (; i <= p.size(); ++i) {
    if (i == p.size() || separator(goos, p[i])) {
      if (part == "..") {
        if (!c.parts.empty() && c.parts.back() != "..") c.parts.pop_back();
        else if (c.root.empty() || c.root.back() != '/') c.parts.push_back(part);
      } else if (!part.empty() && part != ".") {
        c.parts.push_back(part);
      }
      part.clear();
    } else {
      part += p[i];
    }
  }
  return c;
}

bool same(const std::string& goos, const std::string& a, const std::string& b) {
  return goos == "windows" ? base::AsciiEqualFold(a, b) : a == b;
}

}  // namespace

std::string dirFor(const std::string& goos, const std::string& path) {
  std::size_t at = path.find_last_of(goos == "windows" ? "\\/" : "/");
  if (at == std::string::npos) return "";
  if (at == 0) return path.substr(0, 1);
  if (goos == "windows" && at == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, at);
}

std::string baseFor(const std::string& goos, const std::string& path) {
  std::size_t at = path.find_last_of(goos == "windows" ? "\\/" : "/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool inside(const std::string& goos, const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  cleaned p = clean(goos, path);
  cleaned f = clean(goos, folder);
  // A relative path cannot be taken from a folder on another root.
  if (!same(goos, p.root, f.root)) return false;
  std::size_t common = 0;
  while (common < p.parts.size() && common < f.parts.size() && same(goos, p.parts[common], f.parts[common]))
    ++common;
  // Every element of the folder left over is a ".." of the relative path.
  if (common < f.parts.size()) return false;
  // The path's own leading ".." elements (a relative path) climb out too.
  return common < p.parts.size() ? p.parts[common] != ".." : true;
}

}  // namespace magpie
