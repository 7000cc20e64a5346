// The publishing procedure of the README, end to end: a key pair made with
// openssl, the public half read with release-sign, a release signed with
// release-sign and laid out as it is uploaded, served from loopback, and the
// real updater checking, downloading and verifying it.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "install/loopback.h"
#include "support/test_support.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCurrent = "0.1.9";
const std::string kVersion = "9.1.0";
const std::string kSetup = "Korvelin-setup-9.1.0.exe";

base::proc::Result run(const std::string& path, const std::vector<std::string>& args) {
  base::proc::Command c;
  c.path = path;
  c.args = args;
  c.capture = base::proc::Capture::Separate;
  c.timeout = 60s;
  base::proc::Result r;
  base::Error e = base::proc::Run(base::Context::Background(), c, r);
  // A refusal is an exit status the tests look at; anything else is a fault here.
  if (e && !e.Is(base::proc::ErrExitStatus())) ADD_FAILURE() << path << ": " << e.Message();
  return r;
}

std::string tool() { return testsupport::BinaryDir() + "/tools/release-sign/release-sign"; }

// A key pair made the way the README says; the private file is owner-only.
std::string newKey(const testsupport::TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  auto r = run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string publicKey(const std::string& key) {
  auto r = run(tool(), {"public-key", "--key", key});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string raw;
  EXPECT_FALSE(base::Base64Decode(base::TrimSpace(r.out), raw)) << r.out;
  EXPECT_EQ(raw.size(), 32u);
  return raw;
}

class ReleaseSign : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installer with bytes of every value, as uploaded next to the manifest.
    for (int i = 0; i < 300000; ++i) installer_.push_back(static_cast<char>((i * 7919) & 0xff));
    testsupport::WriteFile(tmp_ / ("dist/" + kSetup), installer_);
    testsupport::WriteFile(tmp_ / "notes.txt", "修好了更新后托盘图标消失的问题。\n");
    key_ = newKey(tmp_, "release.pem");
    fs::create_directories(tmp_ / "site/latest/download");
    // The mirror and the code host serve the same uploaded release.
    site_.server().set_mount_point("/code-host/korvel/korvelin/releases", tmp_ / "site");
    site_.server().set_mount_point("/", tmp_ / "site");
    site_.Start();
  }

  // release-sign manifest for the installer in dist/, written where a release host serves it.
  base::proc::Result sign(const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"manifest", "--key", key, "--version", kVersion, "--date", "2026-12-15",
                                     "--notes-file", tmp_ / "notes.txt", "--min-version", "0.1.0",
                                     "--asset", "windows-amd64=" + (tmp_ / ("dist/" + kSetup)),
                                     "--output", tmp_ / "site/latest/download/latest.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(tool(), args);
  }

  void upload() {
    fs::create_directories(tmp_ / ("site/download/v" + kVersion));
    testsupport::WriteFile(tmp_ / ("site/download/v" + kVersion + "/" + kSetup), installer_);
  }

  // The real updater of this program, its release source the loopback host.
  std::unique_ptr<update::Updater> updater(const std::string& pub) {
    update::Options o;
    o.Current = kCurrent;
    o.Repo = "korvel/korvelin";
    o.Mirror = site_.Url("/");
    o.GitHub = site_.Url("/code-host/");
    o.PublicKey = pub;
    o.Dir = tmp_ / "data/update";
    o.GOOS = "windows";
    o.GOARCH = "amd64";
    o.Install = [this](const std::string& path) {
      installed_.push_back(path);
      return base::Error();
    };
    std::unique_ptr<update::Updater> u;
    base::Error e = update::Updater::New(std::move(o), u);
    EXPECT_FALSE(e) << e.Message();
    return u;
  }

  testsupport::TempDir tmp_;
  testsupport::HttpServer site_;
  std::string installer_;
  std::string key_;
  std::vector<std::string> installed_;
};

TEST_F(ReleaseSign, ASignedReleaseIsCheckedDownloadedVerifiedAndReady) {
  auto r = sign(key_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  upload();
  auto u = updater(publicKey(key_));
  ASSERT_FALSE(u->Check(base::Context::Background()));
  update::State s = u->Get();
  EXPECT_EQ(s.State, "ready") << s.Error;
  EXPECT_EQ(s.Version, kVersion);
  EXPECT_EQ(s.Notes, "修好了更新后托盘图标消失的问题。");
  EXPECT_FALSE(s.Required);
  const std::string downloaded = tmp_ / ("data/update/" + kSetup);
  EXPECT_EQ(testsupport::ReadFileOrDie(downloaded), installer_);
  ASSERT_FALSE(u->Install());
  EXPECT_EQ(installed_, std::vector<std::string>{downloaded});

  // The record carries what the updater needs, in the makers' order.
  base::json::Value env, rel;
  ASSERT_FALSE(base::json::Parse(testsupport::ReadFileOrDie(tmp_ / "site/latest/download/latest.json"), env));
  ASSERT_FALSE(base::json::Parse(env["release"].get<std::string>(), rel));
  std::vector<std::string> keys;
  for (const auto& [k, v] : rel.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "date", "notes", "min_version", "assets"}));
  EXPECT_EQ(rel["assets"]["windows-amd64"]["size"], installer_.size());
  EXPECT_EQ(rel["assets"]["windows-amd64"]["sha256"], base::HexEncode(base::Sha256(installer_)));
}

TEST_F(ReleaseSign, ManifestsTheProgramMustNotBelieveAreRefused) {
  const std::string badSignature = "更新信息的签名不对，已忽略";
  upload();

  // Signed with another key than the one in the release settings.
  std::string other = newKey(tmp_, "other.pem");
  ASSERT_EQ(sign(other).exitCode, 0);
  auto u = updater(publicKey(key_));
  EXPECT_TRUE(u->Check(base::Context::Background()));
  update::State s = u->Get();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "没能检查更新：" + badSignature);
  EXPECT_EQ(s.Version, "");
  EXPECT_FALSE(fs::exists(tmp_ / ("data/update/" + kSetup)));

  // The right key, but the "release" text re-serialised with other white
  // space: the same record, other bytes.
  ASSERT_EQ(sign(key_).exitCode, 0);
  const std::string path = tmp_ / "site/latest/download/latest.json";
  base::json::Value env, rel;
  ASSERT_FALSE(base::json::Parse(testsupport::ReadFileOrDie(path), env));
  ASSERT_FALSE(base::json::Parse(env["release"].get<std::string>(), rel));
  env["release"] = rel.dump(2);
  testsupport::WriteFile(path, base::json::Encode(env, false));
  u = updater(publicKey(key_));
  EXPECT_TRUE(u->Check(base::Context::Background()));
  s = u->Get();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "没能检查更新：" + badSignature);
  EXPECT_FALSE(fs::exists(tmp_ / ("data/update/" + kSetup)));
  EXPECT_TRUE(installed_.empty());
}

TEST_F(ReleaseSign, TheToolRefusesWhatTheProgramWouldRefuse) {
  testsupport::WriteFile(tmp_ / "dist/my setup.exe", "x");
  std::string loose = tmp_ / "loose.pem";
  fs::copy_file(key_, loose);
  ::chmod(loose.c_str(), 0644);
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::string> extra;
    std::string want;  // in the message on standard error
  } cases[] = {
      {"key readable by others", loose, {}, "readable by others"},
      {"not a key", tmp_ / "notes.txt", {}, "cannot read|not a PEM private key"},
      {"bad version", key_, {"--version", "v9.1"}, R"(版本号 "v9.1" 不是 1.2.3 的样子)"},
      {"file name with a blank", key_, {"--asset", "linux-amd64=" + (tmp_ / "dist/my setup.exe")},
       "更新信息里 linux-amd64 的文件不对"},
      {"missing installer", key_, {"--asset", "linux-amd64=" + (tmp_ / "dist/none.exe")}, "cannot open installer"},
  };
  ::chmod((tmp_ / "notes.txt").c_str(), 0600);
  for (const auto& c : cases) {
    fs::remove(tmp_ / "site/latest/download/latest.json");
    auto r = sign(c.key, c.extra);
    EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, ::testing::ContainsRegex(c.want)) << c.name;
    EXPECT_FALSE(fs::exists(tmp_ / "site/latest/download/latest.json")) << c.name << ": nothing half-made is left";
  }
}

}  // namespace
