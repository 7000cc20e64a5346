// The whole program in fixture mode, in this process: the real back end
// behind the window, pages through the custom scheme, the bridge answering.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "localstate/store.h"
#include "startup/children.h"
#include "startup/run_desktop.h"

namespace {

// Waits for the page's own start, then asks the bridge with the page's token
// and once without it.
const char* kProbe = R"(
for (let i = 0; i < 400 && !(window.KORVEL && document.body && document.body.innerText.trim()); i++)
  await new Promise(r => setTimeout(r, 50));
const token = window.KORVEL ? window.KORVEL.session : '';
const ok = await fetch('/local/update', {headers: {'X-Korvel-Session': token}});
const refused = await fetch('/local/update');
return {origin: location.origin, fixture: window.KORVEL ? window.KORVEL.fixture : null,
        status: ok.status, update: await ok.json(), refused: refused.status, refusedText: await refused.text()};
)";

TEST(KorvelinWindow, ServesItsPagesAndTheBridgeThroughTheScheme) {
  testsupport::TempDir tmp;
  childtest::FixtureSite site(tmp.path());
  std::string data = tmp / "data";
  std::map<std::string, std::string> vars = {
      {"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site.URL()}, {"KORVEL_DATA_DIR", data}};
  startup::Lookup env = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  std::string artifact = testsupport::BinaryDir() + "/artifacts/korvelin-window.png";
  std::filesystem::create_directories(testsupport::BinaryDir() + "/artifacts");
  std::filesystem::remove(artifact);

  base::json::Value probe;
  base::Error pageError;
  bool probed = false;
  std::string numeric;
  auto err = startup::runDesktop(env, [&](desktop::Page& page, const std::function<void()>& quit) {
    if (probed) return;
    probed = true;
    numeric = std::setlocale(LC_NUMERIC, nullptr);
    page.Evaluate(kProbe, [&, quit](base::Error e, std::string json) {
      if (e || base::json::Parse(json, probe)) {
        pageError = e ? e : base::Error::New("unreadable probe: " + json);
        quit();
        return;
      }
      page.SavePNG(artifact, [&, quit](base::Error snapErr) {
        pageError = snapErr;
        quit();
      });
    });
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(pageError) << pageError.Message();
  EXPECT_EQ(probe["origin"], "korvel://app.localhost");
  EXPECT_EQ(probe["fixture"], true);
  EXPECT_EQ(probe["status"], 200);
  EXPECT_EQ(probe["update"]["data"]["current"], "0.1.9");
  EXPECT_EQ(probe["refused"], 403);
  EXPECT_EQ(probe["refusedText"], "forbidden\n");
  // The toolkit took the user's locale (the test runs under C.UTF-8), but
  // numbers keep the "." decimal point.
  EXPECT_EQ(numeric, "C");

  // Closing the window closed the Service: the data directory is free, the
  // fixture marker and the web view's storage live inside it.
  std::unique_ptr<localstate::Store> store;
  EXPECT_FALSE(localstate::Store::Open(data, store));
  EXPECT_EQ(testsupport::ReadFileOrDie(data + "/.korvel-fixture"), "korvel-isolated-fixture-v1\n");
  EXPECT_TRUE(std::filesystem::is_directory(data + "/webview"));
  std::string png = testsupport::ReadFileOrDie(artifact);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// English and Russian text puts a Latin font first, so its quotes and
// apostrophes keep their narrow Latin width; Chinese puts the CJK font first
// (its punctuation is full width). Measured on ten marks in the page's own
// font for each language, with a sample line left in the screenshot.
const char* kFontProbe = R"(
for (let i = 0; i < 400 && !document.getElementById('login-form'); i++)
  await new Promise(r => setTimeout(r, 50));
// The sign-in card in English, as an English user meets it.
(await import('/i18n.js')).setLocale('en');
await new Promise(r => setTimeout(r, 100));
const root = document.documentElement;
const measure = (lang, text) => {
  root.lang = lang;
  const s = document.createElement('span');
  s.textContent = text;
  s.style.whiteSpace = 'pre';
  document.body.appendChild(s);
  const w = s.getBoundingClientRect().width;
  s.remove();
  return w;
};
const out = {size: parseFloat(getComputedStyle(document.body).fontSize)};
for (const lang of ['en', 'ru', 'zh-CN'])
  out[lang] = {single: measure(lang, '’'.repeat(10)), double: measure(lang, '“'.repeat(10))};
root.lang = 'en';
const sample = document.createElement('p');
sample.id = 'font-sample';
sample.textContent = 'Codex’s built-in image tool is unaffected. Ask to “draw…” in Claude Code. Ваш «Korvelin».';
const zh = document.createElement('p');
zh.lang = 'zh-CN';
zh.textContent = '“画一张” 不影响 Codex 自带的生图工具。';
const main = document.getElementById('main') || document.body;
main.prepend(sample, zh);
return out;
)";

TEST(KorvelinWindow, LatinPunctuationTakesALatinFontOutsideChinese) {
  testsupport::TempDir tmp;
  childtest::FixtureSite site(tmp.path());
  std::map<std::string, std::string> vars = {
      {"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site.URL()}, {"KORVEL_DATA_DIR", tmp / "data"}};
  startup::Lookup env = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  std::string artifact = testsupport::BinaryDir() + "/artifacts/korvelin-window-fonts.png";
  std::filesystem::create_directories(testsupport::BinaryDir() + "/artifacts");

  base::json::Value probe;
  base::Error pageError;
  bool probed = false;
  auto err = startup::runDesktop(env, [&](desktop::Page& page, const std::function<void()>& quit) {
    if (probed) return;
    probed = true;
    page.Evaluate(kFontProbe, [&, quit](base::Error e, std::string json) {
      if (e || base::json::Parse(json, probe)) {
        pageError = e ? e : base::Error::New("unreadable probe: " + json);
        quit();
        return;
      }
      page.SavePNG(artifact, [&, quit](base::Error snapErr) {
        pageError = snapErr;
        quit();
      });
    });
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(pageError) << pageError.Message();
  const double em = probe["size"].get<double>();
  ASSERT_GT(em, 0);
  for (const char* lang : {"en", "ru"}) {
    SCOPED_TRACE(lang);
    // A Latin right quote or opening double quote is about a third of an em.
    EXPECT_LT(probe[lang]["single"].get<double>(), 10 * 0.5 * em);
    EXPECT_LT(probe[lang]["double"].get<double>(), 10 * 0.6 * em);
  }
  // In Chinese the CJK font draws them at full width.
  EXPECT_GT(probe["zh-CN"]["single"].get<double>(), 10 * 0.8 * em);
  EXPECT_GT(probe["zh-CN"]["double"].get<double>(), 10 * 0.8 * em);
}

}  // namespace
