/*
 * Tests install::Fetch, which downloads a URL into a folder, checks its length and checksum, and
 * hands back the path of the verified file. FetchTest serves a fixed payload, a redirect to it and
 * a 404 through an httplib HttpServer, and Run fills in the arguments that rarely change, using
 * the URL itself as the official address unless a test names another. FetchStream tests use
 * RawServer to write HTTP by hand, for bodies that break off, fall silent, trickle or are
 * cancelled midway. Most tests also check the Tracker's last state and that a failed download
 * leaves the folder empty.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "install/fetch.h"
#include "install/loopback.h"
#include "support/test_support.h"

namespace install {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::RawServer;
using testsupport::TempDir;

// The two checksum forms the fetcher takes: sha256 as hex and sha512 as base64.
std::string Sha256Hex(const std::string& s) { return base::HexEncode(base::Sha256(s)); }
std::string Sha512B64(const std::string& s) { return base::Base64Encode(base::Sha512(s)); }

// The error_code form of directory_iterator does not throw, so a folder that does not exist yields
// an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// 131 is odd, so (i * 131 + 7) & 0xff runs through all 256 byte values every 256 bytes: i = 0
// gives 7, i = 1 gives 138, i = 2 gives 13.
std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// A server with one file at /file, a redirect to it, a 404 and a body that
// does not match its announced length.
class FetchTest : public ::testing::Test {
 protected:
  using Error = base::Error;
  void SetUp() override {
    // 300 * 1024 = 307200 bytes.
    body_ = Payload(300 * 1024);
    srv_.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    srv_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/file");
    });
    srv_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    srv_.Start();
    // dir_ is not created here, so a test can check whether Fetch itself created it.
    dir_ = tmp_ / "downloads";
  }

  // The official address only changes the wording of a checksum error; with an empty one the
  // download URL serves as both.
  Error Run(const std::string& url, std::int64_t size, const std::string& algorithm, const std::string& sum,
            std::string& path, const std::string& official = "") {
    return Fetch(base::Context::Background(), url, dir_, tracker_, official.empty() ? url : official, size,
                 algorithm, sum, path, opts_);
  }

  HttpServer srv_;
  TempDir tmp_;
  std::string dir_;
  std::string body_;
  // tracker_ is shared by every Run within a test, so its state after a call shows how far that
  // call got.
  Tracker tracker_;
  // opts_ holds the defaults, and a test may change a field, such as unknownSizeCap, before
  // calling Run.
  FetchOptions opts_;
};

TEST_F(FetchTest, VerifiedFileIsHandedOverWithBothChecksumForms) {
  struct Case {
    const char* algorithm;
    std::string sum;
  } cases[] = {{"sha256", Sha256Hex(body_)}, {"sha512", Sha512B64(body_)}};
  for (const auto& c : cases) {
    std::string path;
    ASSERT_FALSE(Run(srv_.Url("/file"), static_cast<std::int64_t>(body_.size()), c.algorithm, c.sum, path))
        << c.algorithm;
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), dir_);
    // rfind with position 0 tests only for a prefix, so 0 means the name starts with ".download-".
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(".download-", 0), 0u);
    EXPECT_EQ(testsupport::ReadFileOrDie(path), body_);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Progress p = tracker_.Get();
    EXPECT_EQ(p.State, "installing");
    EXPECT_EQ(p.Done, static_cast<std::int64_t>(body_.size()));
    EXPECT_EQ(p.Total, static_cast<std::int64_t>(body_.size()));
    std::filesystem::remove(path);
  }
}

TEST_F(FetchTest, RedirectsAreFollowed) {
  std::string path;
  ASSERT_FALSE(Run(srv_.Url("/moved"), static_cast<std::int64_t>(body_.size()), "sha256", Sha256Hex(body_), path));
  EXPECT_EQ(testsupport::ReadFileOrDie(path), body_);
}

TEST_F(FetchTest, ChecksumIsComparedExactlyAndWordedByWhereTheFileCameFrom) {
  std::string hexUpper = Sha256Hex(body_);
  for (auto& ch : hexUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string b64 = Sha512B64(body_);
  // A 64-byte sha512 in base64 is 88 characters ending in two '=' signs; cutting at the first '='
  // leaves 86, which must be refused.
  std::string b64Unpadded = b64.substr(0, b64.find('='));
  struct Case {
    std::string name, algorithm, sum, official, want;
  } cases[] = {
      {"upper-case hex", "sha256", hexUpper, "", "下载的文件与官方校验值不符，没有安装"},
      {"upper-case hex from a mirror", "sha256", hexUpper, "https://github.com/o/r/releases/download/v1.0.0/f",
       "从镜像下载的文件与官方校验值不符，没有安装"},
      {"sha512 as hex", "sha512", base::HexEncode(base::Sha512(body_)), "", "下载的文件与官方校验值不符，没有安装"},
      {"sha512 without padding", "sha512", b64Unpadded, "", "下载的文件与官方校验值不符，没有安装"},
      {"sha256 of other bytes", "sha256", Sha256Hex("other"), "", "下载的文件与官方校验值不符，没有安装"},
  };
  for (const auto& c : cases) {
    std::string path;
    base::Error err = Run(srv_.Url("/file"), static_cast<std::int64_t>(body_.size()), c.algorithm, c.sum, path, c.official);
    // On a mismatch no path is handed back, the downloaded file is gone, and the tracker stops at
    // "verifying".
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(path, "") << c.name;
    EXPECT_TRUE(Entries(dir_).empty()) << c.name;
    EXPECT_EQ(tracker_.Get().State, "verifying") << c.name;
  }
}

TEST_F(FetchTest, LengthMustMatchAKnownSize) {
  // The message shows received / expected: n - 1 expected stops reading at (n - 1) + 1 = n bytes,
  // and n + 1 expected gets the whole body of n.
  const auto n = static_cast<std::int64_t>(body_.size());
  struct Case {
    std::int64_t size;
    std::string want;
  } cases[] = {
      {n - 1, "下载的文件大小不对（" + std::to_string(n) + " / " + std::to_string(n - 1) + " 字节），没有安装"},
      {n + 1, "下载的文件大小不对（" + std::to_string(n) + " / " + std::to_string(n + 1) + " 字节），没有安装"},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(Run(srv_.Url("/file"), c.size, "sha256", Sha256Hex(body_), path).Message(), c.want);
    EXPECT_TRUE(Entries(dir_).empty());
  }
}

TEST_F(FetchTest, OneByteTooManyIsSeenAsSizePlusOne) {
  // The body is read only to size + 1 bytes; the message shows that count.
  const auto size = static_cast<std::int64_t>(body_.size()) - 1000;
  std::string path;
  EXPECT_EQ(Run(srv_.Url("/file"), size, "sha256", Sha256Hex(body_), path).Message(),
            "下载的文件大小不对（" + std::to_string(size + 1) + " / " + std::to_string(size) + " 字节），没有安装");
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(FetchTest, UnknownSizeAcceptsAnyLengthAndShowsTheAnnouncedTotal) {
  // Both 0 and -1 mean the size is unknown, and Total then comes from the length the server
  // announced.
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}}) {
    std::string path;
    ASSERT_FALSE(Run(srv_.Url("/file"), size, "sha256", Sha256Hex(body_), path)) << size;
    EXPECT_EQ(testsupport::ReadFileOrDie(path), body_);
    EXPECT_EQ(tracker_.Get().Total, static_cast<std::int64_t>(body_.size()));
    std::filesystem::remove(path);
  }
}

TEST_F(FetchTest, ABodyOfUnknownSizeIsCutAtTheCap) {
  // The real cap is 2 GiB; a small one shows the same cut.
  opts_.unknownSizeCap = 1000;
  std::string path;
  ASSERT_FALSE(Run(srv_.Url("/file"), 0, "sha256", Sha256Hex(body_.substr(0, 1000)), path));
  EXPECT_EQ(testsupport::ReadFileOrDie(path), body_.substr(0, 1000));
  // 2147483648 is 2^31.
  EXPECT_EQ(FetchOptions().unknownSizeCap, std::int64_t{2147483648});
}

// The algorithm name is matched by case, so "SHA256" is refused like md5; an empty sum is refused
// too, and so are non-http schemes, a URL without a host or "//", and a line feed in the URL.
TEST_F(FetchTest, RefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string url, algorithm, sum, want;
  } cases[] = {
      {srv_.Url("/file"), "md5", "abc", "没有可用的校验值，没有安装"},
      {srv_.Url("/file"), "SHA256", Sha256Hex(body_), "没有可用的校验值，没有安装"},
      {srv_.Url("/file"), "sha256", "", "没有可用的校验值，没有安装"},
      {"ftp://127.0.0.1/file", "sha256", "ab", "下载地址无效"},
      {"https:///file", "sha256", "ab", "下载地址无效"},
      {"https:file", "sha256", "ab", "下载地址无效"},
      {"not a url", "sha256", "ab", "下载地址无效"},
      {"http://127.0.0.1/fi\nle", "sha256", "ab", "下载地址无效"},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(Run(c.url, 10, c.algorithm, c.sum, path).Message(), c.want) << c.url << " " << c.algorithm;
    // The download folder is never created and the tracker never leaves its empty state.
    EXPECT_FALSE(std::filesystem::exists(dir_)) << c.url;
    EXPECT_EQ(tracker_.Get().State, "");
  }
}

TEST_F(FetchTest, FailedRequestsLeaveNothingBehind) {
  std::string path;
  EXPECT_EQ(Run(srv_.Url("/missing"), 10, "sha256", Sha256Hex(body_), path).Message(), "下载失败：HTTP 404");
  EXPECT_TRUE(Entries(dir_).empty());

  // A port nobody listens on.
  std::string closed;
  {
    // The server ends with this scope, so its port no longer listens and the URL is refused.
    RawServer gone([](RawServer::Conn&) {});
    closed = gone.Url("/file");
  }
  base::Error err = Run(closed, 10, "sha256", Sha256Hex(body_), path);
  EXPECT_EQ(err.Message().rfind("下载失败：", 0), 0u) << err.Message();
  EXPECT_NE(err.Message(), "下载失败：");
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(FetchTest, AnUnwritableFolderIsReported) {
  // plainfile is an ordinary file, so plainfile/sub cannot be created as a folder.
  testsupport::WriteFile(tmp_ / "plainfile", "x");
  std::string path;
  base::Error err = Fetch(base::Context::Background(), srv_.Url("/file"), tmp_ / "plainfile/sub", tracker_,
                          srv_.Url("/file"), 10, "sha256", Sha256Hex(body_), path);
  EXPECT_EQ(err.Message().rfind("不能写入安装目录：", 0), 0u) << err.Message();
}

TEST(FetchStream, BodyBrokenOffIsAnInterruption) {
  // The server announces 1000 bytes, sends 100 and closes the connection.
  RawServer srv([](RawServer::Conn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
    c.Write(std::string(100, 'x'));
  });
  TempDir tmp;
  Tracker tracker;
  std::string path;
  base::Error err = Fetch(base::Context::Background(), srv.Url("/f"), tmp.path(), tracker, srv.Url("/f"), 1000,
                          "sha256", Sha256Hex("x"), path);
  EXPECT_EQ(err.Message().rfind("下载中断：", 0), 0u) << err.Message();
  EXPECT_TRUE(Entries(tmp.path()).empty());
  // The tracker stays at "downloading", showing the failure came before verification.
  EXPECT_EQ(tracker.Get().State, "downloading");
}

TEST(FetchStream, SilenceAfterTheHeadersEndsTheDownloadAsStalled) {
  RawServer srv([](RawServer::Conn& c) {
    c.ReadRequest();
    // Ten of the 1000 announced bytes, then the connection is held open and silent until the
    // server stops.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
    c.WaitUntilStopping();
  });
  TempDir tmp;
  Tracker tracker;
  FetchOptions opts;
  opts.stall = 300ms;
  std::string path;
  base::Error err = Fetch(base::Context::Background(), srv.Url("/f"), tmp.path(), tracker, srv.Url("/f"), 1000,
                          "sha256", Sha256Hex("x"), path, opts);
  // The expected text names 45 seconds even though this test sets 300 ms.
  EXPECT_EQ(err.Message(), "下载卡住了：45 秒没有收到数据，请检查网络后再试");
  EXPECT_TRUE(Entries(tmp.path()).empty());
}

TEST(FetchStream, ASlowTrickleIsNeverCutOff) {
  // Data arrives far more often than the stall time, but the whole download
  // takes longer than it: only silence may end a download.
  const std::string body(24, 'z');
  RawServer srv([&body](RawServer::Conn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // 24 bytes at 100 ms each take about 2.4 s, longer than the 1.5 s stall time, while no gap is
    // longer than 100 ms.
    for (char ch : body) {
      std::this_thread::sleep_for(100ms);
      if (!c.Write(std::string(1, ch))) return;
    }
  });
  TempDir tmp;
  Tracker tracker;
  FetchOptions opts;
  opts.stall = 1500ms;
  std::string path;
  ASSERT_FALSE(Fetch(base::Context::Background(), srv.Url("/f"), tmp.path(), tracker, srv.Url("/f"),
                     static_cast<std::int64_t>(body.size()), "sha256", Sha256Hex(body), path, opts));
  EXPECT_EQ(testsupport::ReadFileOrDie(path), body);
}

TEST(FetchStream, CancellingMidDownloadRemovesThePartialFile) {
  std::promise<void> started;
  // The promise is set once headers and 5000 body bytes have gone out, and WaitUntilStopping keeps
  // the download waiting for the remaining 95000.
  RawServer srv([&started](RawServer::Conn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    started.set_value();
    c.WaitUntilStopping();
  });
  TempDir tmp;
  Tracker tracker;
  auto ctx = base::Context::Background().WithCancel();
  auto result = std::async(std::launch::async, [&] {
    std::string path;
    return Fetch(ctx, srv.Url("/f"), tmp.path(), tracker, srv.Url("/f"), 100000, "sha256", Sha256Hex("x"), path);
  });
  testsupport::Await(started.get_future(), "the download to start");
  // The partial file exists while the download waits for more.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tracker.Get().Done > 0; })) << "no data was written";
  // Exactly one entry shows the partial file is written into the folder while the download runs.
  EXPECT_EQ(Entries(tmp.path()).size(), 1u);
  // Cancelling must end the waiting Fetch, which then returns the cancel message and removes the
  // partial file.
  ctx.Cancel();
  base::Error err = testsupport::Await(result, "the cancelled download to end");
  EXPECT_EQ(err.Message(), "已取消下载");
  EXPECT_TRUE(Entries(tmp.path()).empty());
}

}  // namespace
}  // namespace install
