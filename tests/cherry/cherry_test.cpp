// The Cherry Studio driver: the registry's command values, the release
// feed, the import link's bytes, detection with its short cache (a fake
// registry on Windows, a throw-away XDG data folder and the real xdg-mime on
// Linux), and the one-click install from the loopback release host with a
// real silent installer (a script) run to completion.
#include "cherry/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "release_host.h"
#include "support/test_support.h"

namespace cherry {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;

// A registry held in memory; counts the reads.
class FakeRegistry : public Registry {
 public:
  // Values are keyed by hive tag, key path, "|" and value name, for example "HKLM:" + kUninstall +
  // "\\{ab12}|DisplayName". The counter goes up on every call, found or not, so a test can tell
  // whether Status went back to the registry.
  bool Read(Hive hive, const std::string& key, const std::string& name, std::string& out) const override {
    ++reads;
    auto it = values.find(tag(hive) + key + "|" + name);
    if (it == values.end()) return false;
    out = it->second;
    return true;
  }
  // Lists the direct subkeys of key that hold at least one value.
  std::vector<std::string> Subkeys(Hive hive, const std::string& key) const override {
    std::vector<std::string> out;
    std::string prefix = tag(hive) + key + "\\";
    for (const auto& [k, v] : values) {
      if (!k.starts_with(prefix)) continue;
      // The subkey name is the text between the prefix and the first '|', so "{ab12}|DisplayName"
      // under the Uninstall prefix gives "{ab12}".
      std::string sub = k.substr(prefix.size(), k.find('|') - prefix.size());
      // Names that still hold a backslash belong to deeper keys and are skipped. All values of one
      // subkey share the prefix "sub|" and so sit next to each other in the sorted map, which is
      // why comparing with the last name pushed is enough to drop repeats.
      if (sub.find('\\') == std::string::npos && (out.empty() || out.back() != sub)) out.push_back(sub);
    }
    return out;
  }
  // Setting the same hive, key and name again replaces the value.
  void set(Hive hive, const std::string& key, const std::string& name, const std::string& value) {
    values[tag(hive) + key + "|" + name] = value;
  }
  static std::string tag(Hive h) { return h == Hive::CurrentUser ? "HKCU:" : "HKLM:"; }

  std::map<std::string, std::string> values;
  // Mutable so the const Read can count.
  mutable std::atomic<int> reads{0};
};

// Default value of the cherrystudio scheme's open command. The tests write it under the current
// user once the program counts as started.
const std::string kLink = "Software\\Classes\\cherrystudio\\shell\\open\\command";
// Parent key whose subkeys detection walks with Subkeys, reading DisplayName, DisplayVersion,
// InstallLocation and DisplayIcon.
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Builds an App that reads only the given fake registry. Every environment lookup returns empty,
// so no variable set on the test machine changes what is detected.
std::unique_ptr<App> windowsApp(const FakeRegistry& reg, App::OpenURL open = nullptr) {
  auto app = App::New(std::move(open), "", "", "", false);
  app->goos = "windows";
  app->arch = "amd64";
  app->registry = &reg;
  app->env = [](const std::string&) { return std::string(); };
  return app;
}

// The cases show program() taking a quoted path up to its closing quote, cutting an unquoted value
// after ".exe" in any case, dropping an ",0" icon index, and keeping the rest of an unterminated
// quote. An unquoted value with no ".exe", and an empty value, both give "".
TEST(Cherry, ProgramOfARegistryValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("C:\Program Files\Cherry Studio\Cherry Studio.exe" "%1")", R"(C:\Program Files\Cherry Studio\Cherry Studio.exe)"},
      {R"(  C:\Apps\Cherry Studio.EXE --open "%1")", R"(C:\Apps\Cherry Studio.EXE)"},
      {R"(C:\Apps\cherry.exe,0)", R"(C:\Apps\cherry.exe)"},
      {R"("unterminated)", "unterminated"},
      {"cherry --open", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(program(c.in), c.want) << c.in;
}

// The feed text mixes a single-quoted sum, a CRLF line, a size that is not a number, an entry with
// no sha512, and top-level path and sha512 lines.
TEST(Cherry, TheFeedGivesTheVersionAndTheInstallers) {
  manifestData m;
  ASSERT_FALSE(parseManifest("version: \"1.6.0\"\nfiles:\n"
                             "  - url: Cherry-Studio-1.6.0-win-x64-setup.exe\n    sha512: 'AAA='\n    size: 120\n"
                             "  - url: Cherry-Studio-1.6.0-win-arm64-setup.exe\r\n    sha512: BBB=\n    size: x\n"
                             "  - url: Cherry-Studio-1.6.0-x64-portable.exe\n    blockMapSize: 9\n"
                             "path: Cherry-Studio-1.6.0-win-x64-setup.exe\nsha512: ZZZ=\n",
                             m));
  EXPECT_EQ(m.Version, "1.6.0");
  // Three entries, not four: the top-level path and sha512 lines after the list do not add a file.
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].URL, "Cherry-Studio-1.6.0-win-x64-setup.exe");
  // The single quotes around the sum are stripped.
  EXPECT_EQ(m.Files[0].Sum, "AAA=");
  EXPECT_EQ(m.Files[0].Size, 120);
  EXPECT_EQ(m.Files[1].Sum, "BBB=");
  EXPECT_EQ(m.Files[1].Size, 0);  // an unreadable size counts as unknown
  EXPECT_EQ(m.Files[2].Sum, "");

  // Each of these gives the same message: no version, a file list with no entries, an entry
  // without "- ", and an empty quoted version.
  for (const std::string& bad : {std::string("files:\n  - url: a-win-x64-setup.exe\n"), std::string("version: 1.0\nfiles:\n"),
                                 std::string("version: 1.0\nfiles:\n  url: a\n"), std::string("version: ''\nfiles:\n  - url: a\n")})
    EXPECT_EQ(parseManifest(bad, m).Message(), "清单格式不对") << bad;
  // A comment line of 70,000 characters still makes parsing fail, with some message.
  std::string longLine = "version: 1.0\nfiles:\n  - url: a\n# " + std::string(70000, 'x') + "\n";
  EXPECT_FALSE(parseManifest(longLine, m).Message().empty());
  // These arch names map to the endings of the installer file names in the feed.
  EXPECT_EQ(setupSuffix("amd64"), "-win-x64-setup.exe");
  EXPECT_EQ(setupSuffix("arm64"), "-win-arm64-setup.exe");
}

// The JSON keys come out in the order id, baseUrl, apiKey, name, type. That is not the order of
// the Provider's constructor arguments, so the link fixes its own order.
TEST(Cherry, TheImportLinkCarriesTheProviderInItsOrder) {
  imageapp::Provider p{"korvel-u7-g3", "Korvel 画图", "openai", "https://api.korvel.app/v1", "sk-test+/="};
  std::string link;
  ASSERT_FALSE(importLink(p, link));
  std::string json = R"({"id":"korvel-u7-g3","baseUrl":"https://api.korvel.app/v1","apiKey":"sk-test+/=",)"
                     R"("name":"Korvel 画图","type":"openai"})";
  std::string data = base::Base64Encode(json);
  std::string escaped;
  // Only '+', '/' and '=' are percent-encoded. The rest of the standard Base64 alphabet is letters
  // and digits, which a query string carries as they are.
  for (char c : data) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  EXPECT_EQ(link, "cherrystudio://providers/api-keys?data=" + escaped + "&v=1");
  std::string back;
  // The data decodes back to the same JSON bytes, the UTF-8 name included.
  ASSERT_FALSE(base::Base64Decode(data, back));
  EXPECT_EQ(back, json);
}

TEST(Cherry, WindowsDetectionImportAndItsShortCache) {
  TempDir t;
  std::string exe = t / "Cherry Studio.exe";
  WriteFile(exe, "", 0755);
  FakeRegistry reg;
  base::FakeClock clock;
  std::vector<std::string> opened;
  auto app = windowsApp(reg, [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  });
  app->clock = &clock;
  auto ctx = base::Context::Background();
  imageapp::Provider p{"korvel-u1-g2", "n", "openai", "https://b", "k"};

  // Missing: asked again only after 3 seconds.
  EXPECT_FALSE(app->Status(ctx).Installed);
  // Snapshot of the read count, to show the next Status call reads nothing.
  int reads = reg.reads;
  // Two seconds is inside the three-second window, so the cached "missing" answer is reused.
  clock.Advance(2s);
  EXPECT_FALSE(app->Status(ctx).Installed);
  EXPECT_EQ(reg.reads, reads);
  // Import checks detection first and refuses while nothing is found.
  EXPECT_EQ(app->Import(ctx, p).Message(), "没有检测到 Cherry Studio");

  // Installed but never started: no link registered yet.
  reg.set(Registry::Hive::LocalMachine, kUninstall + "\\{ab12}", "DisplayName", "Cherry Studio 1.6.0");
  reg.set(Registry::Hive::LocalMachine, kUninstall + "\\{ab12}", "DisplayVersion", "1.6.0");
  // A quoted location ending in escaped backslashes, in Windows form. On this host it names no
  // file.
  reg.set(Registry::Hive::LocalMachine, kUninstall + "\\{ab12}", "InstallLocation", "\"" + t.path() + "\\\\\"");
  // With 2 + 2 = 4 seconds since the first look, the cache has run out and the registry is read
  // again.
  clock.Advance(2s);
  imageapp::Status s = app->Status(ctx);
  EXPECT_FALSE(s.Installed);  // the location is a Windows path that does not exist here
  // With the icon value, program() strips the quotes and ",0" and yields exe, which exists.
  reg.set(Registry::Hive::LocalMachine, kUninstall + "\\{ab12}", "DisplayIcon", "\"" + exe + "\",0");
  clock.Advance(4s);
  s = app->Status(ctx);
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Path, exe);
  EXPECT_EQ(s.Version, "1.6.0");
  // Found but with no link under the current user: Installed is true and Error holds the hint,
  // which Import returns unchanged.
  EXPECT_EQ(s.Error, "先打开一次 Cherry Studio，它会登记导入链接，然后点重新检测");
  EXPECT_EQ(app->Import(ctx, p).Message(), s.Error);

  // Started once: the link is registered for the current user.
  reg.set(Registry::Hive::CurrentUser, kLink, "", "\"" + exe + "\" \"%1\"");
  clock.Advance(4s);
  s = app->Status(ctx);
  EXPECT_EQ(s.Error, "");
  // Import now builds the link and passes it to the open callback exactly once.
  ASSERT_FALSE(app->Import(ctx, p));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("cherrystudio://providers/api-keys?data="));
  // A program found without a problem is not looked for again.
  reads = reg.reads;
  // Even an hour later the registry is not read again: a clean result stays cached.
  clock.Advance(1h);
  EXPECT_TRUE(app->Status(ctx).Installed);
  EXPECT_EQ(reg.reads, reads);

  // An App made without an OpenURL callback refuses Import, whatever detection finds.
  auto closed = windowsApp(reg);
  EXPECT_EQ(closed->Import(ctx, p).Message(), "当前环境不能打开其他应用");
}

TEST(Cherry, AFixedProgramComesFromTheSettingOrTheEnvironment) {
  TempDir t;
  WriteFile(t / "cherry", "", 0755);
  FakeRegistry reg;
  auto app = windowsApp(reg);
  std::string fixed = t / "cherry";
  // Only KORVEL_CHERRY_APP is answered. It names the file written above, so the program is found
  // with an empty registry.
  app->env = [fixed](const std::string& name) { return name == "KORVEL_CHERRY_APP" ? fixed : std::string(); };
  EXPECT_EQ(app->Status(base::Context::Background()).Path, fixed);
  EXPECT_EQ(app->Status(base::Context::Background()).Error, "");
  // The second argument is a program setting. One that names a missing file leaves the program not
  // installed, and the empty fake registry offers nothing else.
  auto missing = App::New(nullptr, t / "nothing", "", "", false);
  missing->registry = &reg;
  EXPECT_FALSE(missing->Status(base::Context::Background()).Installed);
}

// Sets variables for one test and puts the old values back.
struct EnvGuard {
  // The value each variable had before its first set; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& k, const std::string& v) {
    // Only the first set of a variable saves the old value, so setting it twice still restores the
    // real original.
    if (!saved.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Restores every saved variable, unsetting those that had no value before.
  ~EnvGuard() {
    for (const auto& [k, v] : saved) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
};

TEST(Cherry, OnLinuxTheRegisteredLinkHandlerIsCherryStudio) {
  TempDir t;
  EnvGuard env;
  // HOME and every XDG folder point into the temp dir, so the handler lookup sees only the desktop
  // file written here and none of the machine's.
  env.set("HOME", t.path());
  env.set("XDG_DATA_HOME", t / "share");
  env.set("XDG_CONFIG_HOME", t / "config");
  env.set("XDG_DATA_DIRS", t / "system");
  // The space in the folder name makes the Exec line need quoting.
  std::string exe = t / "Cherry Studio/cherry-studio";
  WriteFile(exe, "#!/bin/sh\n", 0755);
  auto app = App::New(nullptr, "", "", "", false);
  app->goos = "linux";
  base::FakeClock clock;
  app->clock = &clock;
  auto ctx = base::Context::Background();
  EXPECT_FALSE(app->Status(ctx).Installed);
  EXPECT_FALSE(app->Installable());  // the feed has no Linux installer

  // The Path check below shows the main entry's Exec is used with its quotes and %U removed, not
  // the Exec=/bin/false of the desktop action.
  WriteFile(t / "share/applications/cherry-studio.desktop",
            "[Desktop Entry]\nType=Application\nName=Cherry Studio\nExec=\"" + exe +
                "\" %U\nMimeType=x-scheme-handler/cherrystudio;\n[Desktop Action New]\nExec=/bin/false\n");
  // Exactly three seconds is enough for the cached "missing" answer to be dropped.
  clock.Advance(3s);
  imageapp::Status s = app->Status(ctx);
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Path, exe);
  EXPECT_EQ(s.Error, "");
}

// The release host serving a silent installer (a script) that "installs"
// by writing the registry entry our fake registry reads from a file.
struct Feed {
  TempDir t;
  std::string program = t / "Programs/Cherry Studio.exe";
  std::string marker = t / "installed";
  std::string started = t / "started";
  std::unique_ptr<releasehost::Host> host;
  std::unique_ptr<App> app;
  FakeRegistry reg;

  explicit Feed(const std::string& exitCode = "0") {
    // Running the "program" leaves the started file behind, so the test can see the program was
    // launched.
    WriteFile(program, "#!/bin/sh\ntouch '" + started + "'\n", 0755);
    releasehost::Options o;
    o.magpie = "unused";
    // The script exits 9 unless its arguments are exactly "/S", so only a silent run reaches the
    // marker. It prints "installing" and ends with the given exit code.
    o.cherry = "#!/bin/sh\n[ \"$*\" = /S ] || { echo \"not silent: $*\"; exit 9; }\necho installing\n"
               "touch '" + marker + "'\nexit " + exitCode + "\n";
    EXPECT_FALSE(releasehost::Host::Start(o, "127.0.0.1", 0, host));
    app = windowsApp(reg);
    app->tempDir = t / "tmp";
  }
  // Writes the uninstall entry that detection reads. The script touches no registry, so a test
  // calls this to stand for the installer's work.
  void installed() {
    reg.set(Registry::Hive::CurrentUser, kUninstall + "\\Cherry", "DisplayName", "Cherry Studio");
    reg.set(Registry::Hive::CurrentUser, kUninstall + "\\Cherry", "DisplayIcon", program);
    reg.set(Registry::Hive::CurrentUser, kUninstall + "\\Cherry", "DisplayVersion", "1.6.0");
  }
};

TEST(Cherry, InstallRunsTheVerifiedInstallerSilentlyAndStartsTheProgramOnce) {
  Feed f;
  // The feed URL with a trailing slash is accepted, as is the plain one in the failure test.
  auto app = App::New(nullptr, "", f.host->CherryFeed() + "/", "", false);
  app->goos = "windows";
  app->arch = "amd64";
  app->registry = &f.reg;
  app->tempDir = f.t / "tmp";
  // The installer's work shows in the registry once it has run.
  f.installed();
  ASSERT_FALSE(app->Install(base::Context::Background())) << app->Progress().Error;
  // The marker exists only if the script ran with "/S".
  EXPECT_TRUE(base::fs::Exists(f.marker));
  install::Progress p = app->Progress();
  EXPECT_EQ(p.State, "done");
  EXPECT_EQ(p.Version, "1.6.0");
  // The downloaded installer is removed from the korvel-cherry folder under tempDir after the
  // install.
  EXPECT_TRUE(std::filesystem::is_empty(f.t / "tmp/korvel-cherry"));  // the installer is not kept
  // The program is started without being waited on. This polls up to 100 × 50 ms = 5 s for its
  // marker.
  for (int i = 0; i < 100 && !base::fs::Exists(f.started); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(base::fs::Exists(f.started));
  // One download for the whole install.
  EXPECT_EQ(f.host->Downloads(), 1);
}

TEST(Cherry, InstallFailures) {
  auto ctx = base::Context::Background();
  {
    Feed f("3");
    auto app = App::New(nullptr, "", f.host->CherryFeed(), "", false);
    app->goos = "windows";
    app->registry = &f.reg;
    app->tempDir = f.t / "tmp";
    // Exit code 3 fails the install, and the message carries the script's output, "installing ".
    std::string msg = app->Install(ctx).Message();
    EXPECT_TRUE(msg.starts_with("Cherry Studio 安装程序没有完成：installing ")) << msg;
    EXPECT_EQ(app->Progress().Error, msg);
    // The downloaded installer is removed after a failed install too.
    EXPECT_TRUE(std::filesystem::is_empty(f.t / "tmp/korvel-cherry"));

    Feed ok;
    auto quiet = App::New(nullptr, "", ok.host->CherryFeed(), "", false);
    quiet->goos = "windows";
    quiet->registry = &ok.reg;  // nothing registers: the installer left no program behind
    quiet->tempDir = ok.t / "tmp";
    // The script succeeds, but nothing was registered, so no installed program is found.
    EXPECT_EQ(quiet->Install(ctx).Message(), "Cherry Studio 安装程序结束了，但没有找到装好的程序");

    // The served installer no longer matches the feed's sha512. It is refused before it runs, and
    // nothing is left behind.
    ok.host->SetMode(releasehost::Mode::WrongSum);
    EXPECT_EQ(quiet->Install(ctx).Message(), "下载的文件与官方校验值不符，没有安装");
    EXPECT_TRUE(std::filesystem::is_empty(ok.t / "tmp/korvel-cherry"));

  }
  Feed f;
  auto lost = App::New(nullptr, "", f.host->Url() + "/nowhere", "", false);
  lost->goos = "windows";
  // A feed path the host does not serve reports the HTTP status.
  EXPECT_EQ(lost->Install(ctx).Message(), "读不到 Cherry Studio 的最新版本：HTTP 404");
  // The last argument true turns one-click install off. Install then refuses before fetching
  // anything.
  auto off = App::New(nullptr, "", f.host->CherryFeed(), "", true);
  off->goos = "windows";
  EXPECT_FALSE(off->Installable());
  EXPECT_EQ(off->Install(ctx).Message(), "这台电脑不能一键安装 Cherry Studio，请从官网下载");
  // Neither the 404 feed nor the switched-off App downloaded anything from this host.
  EXPECT_EQ(f.host->Downloads(), 0);
}

}  // namespace
}  // namespace cherry
