// The provider icon: the site's mark with the vendor's mark in a badge,
// composed from the icon files, and the plain site mark whenever a piece is
// missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/targets.h"
#include "assets/frontend.h"
#include "base/embedded.h"

namespace {

// The site mark. In every composition only its first path's data appears, although a line break
// splits that path tag; the rect and the second path are dropped, and the trailing newline
// survives only when the file comes back as is.
const std::string kSite =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 96 96\"><rect width=\"96\" height=\"96\"/>"
    "<path\n d=\"M10 10h76v76z\"/><path d=\"M0 0z\"/></svg>\n";
// A monochrome mark with spaces before its svg tag. Composed, its opening tag takes the badge
// geometry and class "mono" in place of fill="currentColor", its title line goes, and the rest of
// the body is kept as written.
const std::string kMono =
    "  <svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"currentColor\">\n"
    "  <title>Mark</title>\n  <path d=\"M0 0h24v24z\"/>\n</svg>\n";
// A coloured mark without xmlns and with two titles, one spanning a line break; both titles go,
// the fill stays, and no mono class is added.
const std::string kColour =
    "<svg viewBox=\"0 0 16 16\"><title>A\nB</title><circle r=\"8\" fill=\"#d97757\"/><title>C</title></svg>";

// Emitted right after the root tag: the ink, disc and mono classes get one fill in light mode and
// another under the dark colour-scheme query, so the composed marks carry classes, not fills.
const std::string kStyle =
    "<style>.ink{fill:#1c1c21}.disc{fill:#fff;stroke:rgba(0,0,0,.14)}.mono{fill:#1c1c21}"
    "@media (prefers-color-scheme:dark){.ink{fill:#ededf1}.disc{fill:#2c2c31;stroke:rgba(255,255,255,.16)}"
    ".mono{fill:#ededf1}}</style>";
// The disc is centred at 73,73 with radius 26, so 73 + 26 = 99 plus half the stroke width of 2
// reaches 100, the edge of the root view box. The 32-unit badge mark at x=57 spans 57 to 89,
// centred on 73.
const std::string kDisc = "<circle class=\"disc\" cx=\"73\" cy=\"73\" r=\"26\" stroke-width=\"2\"/>";

platform::Group group(const char* platform) {
  platform::Group g;
  g.ID = 12;
  g.Platform = platform;
  return g;
}

TEST(ProviderIcon, ComposesTheSiteMarkWithTheVendorBadge) {
  const std::string prolog = "<?xml version=\"1.0\"?>" + kColour;  // files hold views: it must outlive them
  const std::vector<base::EmbeddedFile> files{{"korvelin.svg", kSite},
                                              {"vendors/openai.svg", kMono},
                                              {"vendors/claude-color.svg", kColour},
                                              {"vendors/gemini-color.svg", prolog},
                                              {"vendors/xai.svg", "<svgx viewBox=\"0 0 1 1\"></svgx>"}};
  const base::EmbeddedTree tree(files);
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">" + kStyle;
  // The site mark as placed when the vendor mark sits in the badge: 84 units square at the origin,
  // first path only, under the ink class with the even-odd fill rule.
  const std::string site84 =
      "<svg x=\"0\" y=\"0\" width=\"84\" height=\"84\" viewBox=\"-6 -4 108 108\"><path class=\"ink\" "
      "fill-rule=\"evenodd\" d=\"M10 10h76v76z\"/></svg>";
  struct Case {
    const char* name;
    const char* platform;
    // Swaps the roles: the vendor mark is drawn 70 units square at 4,4, and the site mark, 34
    // units square at 56,57, goes in the badge.
    bool vendorFirst;
    std::string want;
  };
  // Expected strings are whole: root tag and style, the large mark, the disc, the badge mark, then
  // the closing tag. A case with no usable vendor mark gets kSite back byte for byte: no vendor
  // file for the platform, a name differing only in case, a file opening with an XML prolog, or a
  // root element named svgx.
  const std::vector<Case> cases{
      {"openai: a monochrome vendor mark in the badge", "openai", false,
       head + site84 + kDisc +
           "<svg x=\"57\" y=\"57\" width=\"32\" height=\"32\" viewBox=\"0 0 24 24\" class=\"mono\">\n"
           "  <path d=\"M0 0h24v24z\"/>\n</svg></svg>"},
      {"anthropic: a coloured mark keeps its colours, titles go", "anthropic", false,
       head + site84 + kDisc +
           "<svg x=\"57\" y=\"57\" width=\"32\" height=\"32\" viewBox=\"0 0 16 16\"><circle r=\"8\" "
           "fill=\"#d97757\"/></svg></svg>"},
      {"vendor first: the vendor large, the site in the badge", "openai", true,
       head +
           "<svg x=\"4\" y=\"4\" width=\"70\" height=\"70\" viewBox=\"0 0 24 24\" class=\"mono\">\n"
           "  <path d=\"M0 0h24v24z\"/>\n</svg>" +
           kDisc +
           "<svg x=\"56\" y=\"57\" width=\"34\" height=\"34\" viewBox=\"-6 -4 108 108\"><path class=\"ink\" "
           "fill-rule=\"evenodd\" d=\"M10 10h76v76z\"/></svg></svg>"},
      {"composite has no vendor mark", "composite", false, kSite},
      {"an unknown platform has none either", "deepseek", false, kSite},
      {"a platform name differing in case is unknown", "OpenAI", false, kSite},
      {"a vendor file that does not begin with its svg tag", "gemini", false, kSite},
      {"antigravity reads the same Gemini file", "antigravity", false, kSite},
      {"an element that only begins like svg", "grok", false, kSite},
  };
  for (const auto& c : cases) EXPECT_EQ(app::providerIcon(&tree, c.vendorFirst, group(c.platform)), c.want) << c.name;

  // With no tree, or a tree lacking the site file, there is no mark to fall back on, and the
  // result is the empty string even for a platform that has a vendor file.
  EXPECT_EQ(app::providerIcon(nullptr, false, group("openai")), "");
  const std::vector<base::EmbeddedFile> noSite{{"vendors/openai.svg", kMono}};
  const base::EmbeddedTree withoutSite(noSite);
  EXPECT_EQ(app::providerIcon(&withoutSite, false, group("openai")), "");
  // A site mark without path data, or a vendor mark without a view box: the plain site mark.
  const std::string flat = "<svg viewBox=\"0 0 1 1\"><rect width=\"1\" height=\"1\"/></svg>";
  const std::vector<base::EmbeddedFile> noPath{{"korvelin.svg", flat}, {"vendors/openai.svg", kMono}};
  const base::EmbeddedTree withoutPath(noPath);
  EXPECT_EQ(app::providerIcon(&withoutPath, false, group("openai")), flat);
  const std::vector<base::EmbeddedFile> noBox{{"korvelin.svg", kSite}, {"vendors/openai.svg", "<svg><path d=\"M0 0z\"/></svg>"}};
  const base::EmbeddedTree withoutBox(noBox);
  EXPECT_EQ(app::providerIcon(&withoutBox, false, group("openai")), kSite);
}

// The program's own icon files compose for every platform with a vendor mark.
TEST(ProviderIcon, TheProgramsOwnMarksCompose) {
  std::vector<base::EmbeddedFile> icons;
  // Drops the six-character "icons/" prefix so names match the layout used above: the site file at
  // the root, marks under vendors/.
  for (const auto& f : frontendTree().Files())
    if (f.name.starts_with("icons/")) icons.push_back({f.name.substr(6), f.bytes});
  const base::EmbeddedTree tree(icons);
  // Its bytes are what a failed composition returns, so each icon below is compared against them.
  const base::EmbeddedFile* site = tree.Find("korvelin.svg");
  ASSERT_NE(site, nullptr);
  struct Case {
    const char* platform;
    const char* file;
    bool mono;
  };
  for (const auto& c : std::vector<Case>{{"anthropic", "vendors/claude-color.svg", false},
                                         {"openai", "vendors/openai.svg", true},
                                         {"gemini", "vendors/gemini-color.svg", false},
                                         {"antigravity", "vendors/gemini-color.svg", false},
                                         {"grok", "vendors/xai.svg", true}}) {
    ASSERT_NE(tree.Find(c.file), nullptr) << c.file;
    const std::string icon = app::providerIcon(&tree, false, group(c.platform));
    // Checks shape, not exact bytes: the 84-unit site mark shows composition took place, no title
    // survives, and the mono class appears exactly when the vendor mark is monochrome.
    EXPECT_NE(icon, std::string(site->bytes)) << c.platform;
    EXPECT_NE(icon.find("width=\"84\" height=\"84\""), std::string::npos) << c.platform;
    EXPECT_EQ(icon.find("<title>"), std::string::npos) << c.platform;
    EXPECT_EQ(icon.find("class=\"mono\"") != std::string::npos, c.mono) << c.platform;
  }
  EXPECT_EQ(app::providerIcon(&tree, false, group("composite")), std::string(site->bytes));
}

}  // namespace
