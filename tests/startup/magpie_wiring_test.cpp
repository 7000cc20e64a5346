// The Magpie driver as start-up wires it in fixture mode: the program finds
// the stand-in through KORVEL_MAGPIE_BINARY, runs its gateway as our own
// child on a free port kept inside the fixture's engine home, and leaves no
// process behind once the program closes.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "fixture_site.h"
#include "magpie/app.h"
#include "startup/runtime.h"
#include "startup/wiring.h"
#include "support/test_support.h"

namespace {

// A version no default of the stand-in carries, so the test sees the stand-in's answer.
constexpr const char* kStandInVersion = "0.1.1377";

base::Error getHello(int port, base::http::Response& resp) {
  base::http::Options o;
  o.timeout = std::chrono::seconds(5);
  o.proxyFromEnvironment = false;
  base::http::Client client(o);
  base::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/hello";
  return client.Do(base::Context::Background(), req, resp);
}

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(MagpieWiring, FixtureModeRunsTheStandInGatewayAndStopsItOnClose) {
  // The driver's search and the stand-in read these from the process
  // environment; set them before any thread of ours starts.
  ASSERT_EQ(::setenv("KORVEL_MAGPIE_BINARY", KORVEL_STANDIN, 1), 0);
  ASSERT_EQ(::setenv("STANDIN_VERSION", kStandInVersion, 1), 0);

  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenario(testsupport::SourceDir() + "/tools/fixture-site/scenarios/demo.json"));
  ASSERT_FALSE(site.Start());

  testsupport::TempDir tmp;
  const std::string home = tmp / "home";
  std::filesystem::create_directories(home + "/.config");
  const std::map<std::string, std::string> vars = {
      {"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site.BaseURL()}, {"KORVEL_DATA_DIR", tmp / "data"}};
  startup::Lookup env = [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };

  startup::Runtime runtime;
  ASSERT_FALSE(startup::readRuntime(env, home + "/.config", home, runtime));
  ASSERT_TRUE(runtime.fixture);
  std::unique_ptr<startup::Program> program;
  bool inUse = true;
  auto noURL = [](const std::string&) { return base::Error(); };
  auto noQuit = [](std::chrono::steady_clock::duration) {};
  ASSERT_FALSE(startup::buildProgram(runtime, env, noURL, noQuit, program, inUse));
  ASSERT_FALSE(inUse);
  ASSERT_TRUE(program && program->magpie && program->service);

  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  magpie::App& driver = *program->magpie;

  // Found, not yet running: the version comes from the stand-in's "version".
  engine::Status before = driver.Status(ctx);
  EXPECT_TRUE(before.Installed);
  EXPECT_EQ(before.Path, KORVEL_STANDIN);
  EXPECT_FALSE(before.Running);
  EXPECT_EQ(before.Version, kStandInVersion);
  EXPECT_TRUE(before.Ready);
  EXPECT_EQ(before.Error, "");
  EXPECT_EQ(driver.servePid(), 0);

  // The gateway's port lives in the fixture's engine home, never the real home.
  ASSERT_FALSE(driver.Prepare(ctx));
  const std::string settingsFile = runtime.dataDir + "/engine-home/.config/magpie/settings.json";
  EXPECT_EQ(driver.configDir(), runtime.dataDir + "/engine-home/.config/magpie");
  EXPECT_FALSE(std::filesystem::exists(home + "/.config/magpie"));
  base::json::Value settings;
  ASSERT_FALSE(base::json::Parse(testsupport::ReadFileOrDie(settingsFile), settings));
  ASSERT_TRUE(settings.contains("port") && settings["port"].is_number_integer()) << settings.dump();
  const int port = settings["port"].get<int>();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, 3425);  // the user's own Magpie port is never borrowed

  base::http::Response resp;
  ASSERT_FALSE(getHello(port, resp));
  ASSERT_EQ(resp.status, 200);
  base::json::Value hello;
  ASSERT_FALSE(base::json::Parse(resp.body, hello));
  EXPECT_EQ(hello.value("name", ""), "magpie");
  EXPECT_EQ(hello.value("version", ""), kStandInVersion);

  const int pid = driver.servePid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processGone(pid));

  engine::Status running = driver.Status(ctx);
  EXPECT_TRUE(running.Running);
  EXPECT_TRUE(running.Ready);
  EXPECT_EQ(running.Version, kStandInVersion);
  EXPECT_EQ(running.Error, "");

  // A second Prepare uses the running gateway instead of starting another.
  ASSERT_FALSE(driver.Prepare(ctx));
  EXPECT_EQ(driver.servePid(), pid);

  // Closing the program closes the Service, which closes the engine: the
  // gateway child is stopped and reaped, and nothing answers on its port.
  ASSERT_FALSE(program->Close());
  EXPECT_TRUE(program->service->Closed());
  EXPECT_EQ(driver.servePid(), 0);
  EXPECT_TRUE(processGone(pid)) << "gateway child " << pid << " left behind";
  base::http::Response after;
  EXPECT_TRUE(getHello(port, after)) << "port " << port << " still answers: " << after.status;

  // A closed driver reports itself not ready and never starts Magpie again.
  engine::Status closed = driver.Status(ctx);
  EXPECT_FALSE(closed.Running);
  EXPECT_FALSE(closed.Ready);
  EXPECT_TRUE(driver.Prepare(ctx));
  EXPECT_EQ(driver.servePid(), 0);

  program.reset();
  site.Stop();
  ::unsetenv("STANDIN_VERSION");
  ::unsetenv("KORVEL_MAGPIE_BINARY");
}

}  // namespace
