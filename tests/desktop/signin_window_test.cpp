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
};

// One run of the whole program: waits for the first page, keeps a picture of
// it, signs in when asked (another picture), then closes the window.
class Launcher {
 public:
  Launcher(startup::Lookup env, std::string artifacts) : env_(std::move(env)), artifacts_(std::move(artifacts)) {}

  base::Error Go(const startup::Runtime* runtime, bool signIn, const std::string& name, Visit& out) {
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
            page.SavePNG(artifacts_ + "/" + name + "-signed-in.png", [&, quit](base::Error snap2) {
              pageErr = snap2;
              quit();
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

}  // namespace
