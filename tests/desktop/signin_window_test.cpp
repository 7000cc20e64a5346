// Signing in inside the real window, and what survives a restart: in fixture
// mode the session lives in memory only; outside it, only the credential
// store (a real keyring daemon in a private session bus) carries it over.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/json.h"
#include "session/keychain.h"
#include "startup/children.h"
#include "startup/run_desktop.h"

namespace {

constexpr char kEmail[] = "demo@korvel.test";
constexpr char kPassword[] = "korvel-demo-2026";

// Shared by the page scripts below: waiting for entrance transitions to end
// (so pictures show the settled page), and the signed-in account's e-mail as
// the bridge reports it.
const std::string kHelpers = R"(
const calm = () => Promise.all(document.getAnimations()
  .filter(a => a.effect && a.effect.getTiming().iterations !== Infinity)
  .map(a => a.finished.catch(() => {})));
const account = async () => {
  const r = await fetch('/local/state?part=account', {headers: {'X-Korvel-Session': window.KORVEL.session}});
  const body = await r.json();
  return body.data && body.data.user ? String(body.data.user.email || '') : '';
};
)";

// Waits until the page settled on the sign-in card or the signed-in shell and
// says which, and whether the window's own runtime script came with it.
const std::string kArrive = kHelpers + R"(
const settled = () => document.querySelector('#login-form') || document.querySelector('.app-header:not(.login)');
for (let i = 0; i < 1200 && !settled(); i++) await new Promise(r => setTimeout(r, 50));
const header = document.querySelector('.app-header:not(.login)');
for (let i = 0; i < 200 && !(window.webkit && window.webkit.messageHandlers && document.querySelector('script[src="/korvel-runtime.js"]')); i++)
  await new Promise(r => setTimeout(r, 50));
const runtime = await fetch('/korvel-runtime.js');
await calm();
return {
  login: !!document.querySelector('#login-form'),
  signedIn: !!header,
  who: header ? await account() : '',
  runtimeStatus: runtime.status,
  runtimeLoaded: !!document.querySelector('script[src="/korvel-runtime.js"]'),
};
)";

// Fills the sign-in card as a user would and waits for the outcome.
std::string signInScript() {
  base::json::Value who = {{"email", kEmail}, {"password", kPassword}};
  return kHelpers + "const who = " + base::json::Encode(who) + R"(;
const put = (id, value) => {
  const el = document.getElementById(id);
  el.focus();
  el.value = value;
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
put('login-email', who.email);
put('login-password', who.password);
const remember = document.getElementById('login-remember');
if (!remember.checked) remember.click();
document.getElementById('login-submit').click();
const done = () => document.querySelector('.app-header:not(.login)') || document.querySelector('#login-error');
for (let i = 0; i < 1200 && !done(); i++) await new Promise(r => setTimeout(r, 50));
const header = document.querySelector('.app-header:not(.login)');
const error = document.querySelector('#login-error');
await calm();
return {signedIn: !!header, who: header ? await account() : '', error: error ? error.innerText : ''};
)";
}

struct Visit {
  base::json::Value arrived;
  base::json::Value signIn;  // null when not asked to sign in
  base::json::Value then;    // the answer of the script run after signing in, if any
};

// One run of the whole program: waits for the first page, keeps a picture of
// it, signs in when asked (another picture), then closes the window.
class Launcher {
 public:
  Launcher(startup::Lookup env, std::string artifacts) : env_(std::move(env)), artifacts_(std::move(artifacts)) {}

  // then, when given, runs once signed in; its answer and a picture are kept too.
  base::Error Go(const startup::Runtime* runtime, bool signIn, const std::string& name, Visit& out,
                 const std::string& then = "") {
    bool started = false;
    base::Error pageErr;
    auto parse = [&](base::Error e, const std::string& json, base::json::Value& into) {
      if (e) return e;
      if (base::json::Parse(json, into)) return base::Error::New("unreadable page answer: " + json);
      return base::Error();
    };
    startup::PageHook hook = [&](desktop::Page& page, const std::function<void()>& quit) {
      if (started) return;
      started = true;
      page.Evaluate(kArrive, [&, quit](base::Error e, std::string json) {
        if ((pageErr = parse(e, json, out.arrived))) return quit();
        page.SavePNG(artifacts_ + "/" + name + ".png", [&, quit](base::Error snap) {
          if ((pageErr = snap) || !signIn) return quit();
          page.Evaluate(signInScript(), [&, quit](base::Error e2, std::string json2) {
            if ((pageErr = parse(e2, json2, out.signIn))) return quit();
            page.SavePNG(artifacts_ + "/" + name + "-signed-in.png", [&, quit, then](base::Error snap2) {
              if ((pageErr = snap2) || then.empty()) return quit();
              page.Evaluate(kHelpers + then, [&, quit](base::Error e3, std::string json3) {
                if ((pageErr = parse(e3, json3, out.then))) return quit();
                page.SavePNG(artifacts_ + "/" + name + "-then.png", [&, quit](base::Error snap3) {
                  pageErr = snap3;
                  quit();
                });
              });
            });
          });
        });
      });
    };
    base::Error err = runtime != nullptr ? startup::runDesktop(*runtime, env_, hook) : startup::runDesktop(env_, hook);
    if (err) return err;
    if (!started) return base::Error::New("the window never loaded a page");
    return pageErr;
  }

 private:
  startup::Lookup env_;
  std::string artifacts_;
};

startup::Lookup lookupOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

bool remembered(platform::Tokens* held = nullptr) {
  std::string secret;
  bool found = false;
  base::Error err = session::secretstore::Get(session::kService, session::kAccount, secret, found);
  EXPECT_FALSE(err) << err.Message();
  if (found && held != nullptr) {
    EXPECT_FALSE(platform::DecodeTokens(secret, *held)) << "unreadable stored session";
  }
  return found;
}

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(artifacts_);
    // The keyring of this private session starts empty.
    ASSERT_FALSE(remembered());
  }
  testsupport::TempDir tmp_;
  childtest::FixtureSite site_{tmp_.path()};
  std::string artifacts_ = testsupport::BinaryDir() + "/artifacts";
};

TEST_F(SignInWindow, FixtureSessionStaysInMemory) {
  std::string data = tmp_ / "fixture-data";
  Launcher run(lookupOf({{"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site_.URL()}, {"KORVEL_DATA_DIR", data}}),
          artifacts_);

  Visit first;
  base::Error err = run.Go(nullptr, true, "korvelin-signin", first);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first.arrived["login"], true) << first.arrived.dump();
  EXPECT_EQ(first.arrived["signedIn"], false);
  EXPECT_EQ(first.arrived["runtimeStatus"], 200);
  EXPECT_EQ(first.arrived["runtimeLoaded"], true);
  ASSERT_TRUE(first.signIn.is_object());
  EXPECT_EQ(first.signIn["signedIn"], true) << first.signIn.dump();
  EXPECT_EQ(first.signIn["who"], kEmail) << first.signIn.dump();
  EXPECT_FALSE(remembered()) << "a fixture session reached the credential store";

  Visit again;
  err = run.Go(nullptr, false, "korvelin-fixture-restart", again);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(again.arrived["login"], true) << again.arrived.dump();
  EXPECT_EQ(again.arrived["signedIn"], false);
}

TEST_F(SignInWindow, RememberedSessionSurvivesRestartThroughTheKeyring) {
  // Normal (not fixture) settings, only pointed at the loopback site: the
  // session store is the real credential store.
  startup::Runtime rt;
  rt.apiBase = site_.URL();
  rt.dataDir = tmp_ / "Korvelin";
  rt.fixture = false;
  Launcher run(lookupOf({}), artifacts_);

  Visit first;
  base::Error err = run.Go(&rt, true, "korvelin-keyring-signin", first);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first.arrived["login"], true) << first.arrived.dump();
  ASSERT_TRUE(first.signIn.is_object());
  EXPECT_EQ(first.signIn["signedIn"], true) << first.signIn.dump();
  platform::Tokens held;
  ASSERT_TRUE(remembered(&held));
  ASSERT_FALSE(held.AccessToken.empty());

  Visit again;
  err = run.Go(&rt, false, "korvelin-keyring-restart", again);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(again.arrived["signedIn"], true) << again.arrived.dump();
  EXPECT_EQ(again.arrived["login"], false);
  EXPECT_EQ(again.arrived["who"], kEmail) << again.arrived.dump();

  // The tokens are in no file of the program's own, the web view's storage
  // included (only the file's name is shown: the tokens are secrets).
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rt.dataDir)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = testsupport::ReadFileOrDie(entry.path().string());
    EXPECT_EQ(bytes.find(held.AccessToken), std::string::npos) << "access token in " << entry.path();
    if (!held.RefreshToken.empty()) {
      EXPECT_EQ(bytes.find(held.RefreshToken), std::string::npos) << "refresh token in " << entry.path();
    }
  }
}

// The main flow in the real window: signed in, "Add to Magpie" on the
// Anthropic channel of the demo goes through the program's own Magpie (our
// stand-in), the row reaches its connected state with the focus still on the
// button, and the gateway lists the channel's models.
const char kAddToMagpie[] = R"(
const whole = () => document.querySelector('.connect[data-whole="yes"]');
for (let i = 0; i < 1200 && !whole(); i++) await new Promise(r => setTimeout(r, 50));
const sel = '[data-action="connect-kind"][data-kind="work"][data-group="1"]';
for (let i = 0; i < 1200 && !(document.querySelector(sel) && !document.querySelector(sel).disabled); i++)
  await new Promise(r => setTimeout(r, 50));
const button = document.querySelector(sel);
if (!button) return {error: 'no Add to Magpie button', page: document.body.innerText.slice(0, 2000)};
button.focus();
button.click();
const done = () => document.querySelector('.result-line.ok[data-result="work"], .result-line.error[data-result="work"]');
for (let i = 0; i < 2400 && !done(); i++) await new Promise(r => setTimeout(r, 50));
await calm();
const state = await (await fetch('/local/state', {headers: {'X-Korvel-Session': window.KORVEL.session}})).json();
const group = ((state.data || {}).groups || []).find(g => g.id === 1) || {};
return {
  ok: !!document.querySelector('.result-line.ok[data-result="work"]'),
  line: done() ? done().innerText : '',
  green: !!document.querySelector('[data-group-row="1"] .dot.green'),
  focusKept: document.activeElement === document.querySelector(sel),
  imported: !!group.imported,
};
)";

// Fixture mode keeps its session in memory, whatever the keyring holds from
// the tests before.
class ConnectWindow : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(artifacts_); }
  testsupport::TempDir tmp_;
  childtest::FixtureSite site_{tmp_.path()};
  std::string artifacts_ = testsupport::BinaryDir() + "/artifacts";
};

TEST_F(ConnectWindow, AddingAChannelToMagpie) {
  // The program's Magpie is our stand-in; in fixture mode it runs with a home
  // inside the fixture data folder.
  ASSERT_EQ(setenv("KORVEL_MAGPIE_BINARY", KORVEL_STANDIN, 1), 0);
  std::string data = tmp_ / "fixture-data";
  Launcher run(lookupOf({{"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site_.URL()}, {"KORVEL_DATA_DIR", data}}),
               artifacts_);
  Visit visit;
  base::Error err = run.Go(nullptr, true, "korvelin-connect", visit, kAddToMagpie);
  unsetenv("KORVEL_MAGPIE_BINARY");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(visit.signIn["signedIn"], true) << visit.signIn.dump();
  EXPECT_EQ(visit.then["ok"], true) << visit.then.dump();
  EXPECT_EQ(visit.then["green"], true) << visit.then.dump();
  EXPECT_EQ(visit.then["focusKept"], true) << visit.then.dump();
  EXPECT_EQ(visit.then["imported"], true) << visit.then.dump();

  // The stand-in's own state holds the channel's provider with its models.
  bool listed = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file() || entry.path().filename() != "state.json") continue;
    const std::string bytes = testsupport::ReadFileOrDie(entry.path().string());
    if (bytes.find("korvel-u1-g1-k") != std::string::npos && bytes.find("claude-") != std::string::npos) listed = true;
  }
  EXPECT_TRUE(listed) << "no provider of the channel in the stand-in's state under " << data;
}

}  // namespace
