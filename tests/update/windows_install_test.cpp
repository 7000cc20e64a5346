/*
 * Checks the Windows self-update helpers. These are the exact batch script text, installWindows
 * writing it beside the installer and launching it, and PlatformInstallFor deciding from a
 * Platform description whether an install routine exists. The start callback receives the command
 * instead of a process being created, so the tests inspect the path and arguments directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "update/windows_install.h"
#include "support/test_support.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// The script waits for the process id in %1 to leave the task list. It tries up to 120 times about
// a second apart (ping -n 2) and gives up with exit code 1. It then runs installer %2 silently,
// starts %3, deletes the installer and finally deletes itself. CRLF endings and the 267-byte size
// are pinned exactly.
TEST(UpdateScript, IsTheFourteenCrLfLinesByteForByte) {
  const std::string expected =
      "@echo off\r\n"
      "set n=0\r\n"
      ":wait\r\n"
      "tasklist /FI \"PID eq %1\" /NH 2>NUL | find /I \"korvel\" >NUL\r\n"
      "if errorlevel 1 goto install\r\n"
      "set /a n+=1\r\n"
      "if %n% gtr 120 exit /b 1\r\n"
      "ping -n 2 127.0.0.1 >NUL\r\n"
      "goto wait\r\n"
      ":install\r\n"
      "\"%~2\" /S\r\n"
      "start \"\" \"%~3\"\r\n"
      "del \"%~2\"\r\n"
      "(goto) 2>NUL & del \"%~f0\"\r\n";
  EXPECT_EQ(UpdateScript(), expected);
  EXPECT_EQ(UpdateScript().size(), 267u);
}

TEST(InstallWindows, WritesTheScriptBesideTheInstallerAndStartsIt) {
  testsupport::TempDir tmp;
  const std::string installer = tmp / "korvel-setup-1.2.0.exe";
  testsupport::WriteFile(installer, "MZ");
  base::proc::Command started;
  int calls = 0;
  base::Error err = installWindows(installer, "C:\\Users\\a\\AppData\\Local\\Programs\\korvel\\korvel.exe", 4242,
                                   [&](const base::proc::Command& command) {
                                     started = command;
                                     ++calls;
                                     return base::Error();
                                   });
  ASSERT_FALSE(err) << err.Message();
  const std::string script = tmp / "update.cmd";
  EXPECT_EQ(testsupport::ReadFileOrDie(script), UpdateScript());
  // Permissions must be exactly owner read and write, with nothing for group or others.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(started.path, "cmd.exe");
  // The argument order matches the script: %1 pid, %2 installer, %3 the program to start again.
  EXPECT_EQ(started.args, (std::vector<std::string>{"/C", script, "4242", installer,
                                                    "C:\\Users\\a\\AppData\\Local\\Programs\\korvel\\korvel.exe"}));

  // A failed start is reported.
  err = installWindows(installer, "x.exe", 1, [](const base::proc::Command&) { return base::Error::New("boom"); });
  EXPECT_EQ(err.Message(), "boom");
}

// Only goos "windows" with the program under LocalAppData's Programs folder and the expected file
// name qualifies. The match ignores case, accepts forward slashes and resolves "." and "..". A
// different name, drive or folder, an empty LocalAppData, or another OS yields no routine.
TEST(PlatformInstall, OnlyTheStandardPerUserCopyOnWindowsCanReplaceItself) {
  const std::string local = "C:\\Users\\Ann\\AppData\\Local";
  struct Case {
    std::string goos, exe, localAppData;
    bool want;
  } cases[] = {
      {"windows", "C:\\Users\\Ann\\AppData\\Local\\Programs\\korvel\\korvel.exe", local, true},
      {"windows", "c:\\users\\ann\\appdata\\local\\programs\\KORVEL\\Korvel.EXE", local, true},
      {"windows", "C:/Users/Ann/AppData/Local/Programs/korvel/korvel.exe", local, true},
      {"windows", "C:\\Users\\Ann\\AppData\\Local\\Programs\\korvel\\sub\\..\\.\\korvel.exe", local, true},
      {"windows", "C:\\Users\\Ann\\Downloads\\korvel.exe", local, false},
      {"windows", "D:\\portable\\korvel\\korvel.exe", local, false},
      {"windows", "C:\\Users\\Ann\\AppData\\Local\\Programs\\korvel\\korvel-dev.exe", local, false},
      {"windows", "\\Programs\\korvel\\korvel.exe", "", false},
      {"darwin", "C:\\Users\\Ann\\AppData\\Local\\Programs\\korvel\\korvel.exe", local, false},
      {"linux", "C:\\Users\\Ann\\AppData\\Local\\Programs\\korvel\\korvel.exe", local, false},
  };
  for (const auto& c : cases) {
    Platform p;
    p.goos = c.goos;
    p.exe = c.exe;
    p.localAppData = c.localAppData;
    p.pid = 7;
    EXPECT_EQ(static_cast<bool>(PlatformInstallFor(p)), c.want) << c.goos << " " << c.exe;
  }
  // This build runs on Linux: no install routine here.
  EXPECT_FALSE(PlatformInstall());
}

// The returned routine takes only the installer path; pid and exe come from Platform, and
// update.cmd is written into the installer's folder.
TEST(PlatformInstall, TheRoutineRunsTheScriptForTheRunningCopy) {
  testsupport::TempDir tmp;
  Platform p;
  p.goos = "windows";
  p.exe = "C:\\Users\\Ann\\AppData\\Local\\Programs\\korvel\\korvel.exe";
  p.localAppData = "C:\\Users\\Ann\\AppData\\Local";
  p.pid = 99;
  std::vector<std::string> args;
  p.start = [&](const base::proc::Command& command) {
    args = command.args;
    return base::Error();
  };
  auto routine = PlatformInstallFor(p);
  ASSERT_TRUE(routine);
  ASSERT_FALSE(routine(tmp / "setup.exe"));
  EXPECT_EQ(args, (std::vector<std::string>{"/C", tmp / "update.cmd", "99", tmp / "setup.exe", p.exe}));
}

}  // namespace
}  // namespace update
