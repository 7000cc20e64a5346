// The search for an installed Magpie: sources in order per OS, folder and
// file rules, Windows registry and launcher rules (as logic, with real files).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "magpie/app.h"
#include "magpie/search.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Expected paths go through canonical() because usable() returns the resolved path; canonical()
// throws if the path does not exist, so it is only called on files the test has written.
std::string canon(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Builds a finder for goos "linux" whose env lookup reads a fixed map captured by value; any name
// not in the map reads as an empty string, so unset and empty variables look the same to the
// finder.
finder linuxFinder(const std::string& home, std::map<std::string, std::string> vars) {
  finder f;
  f.goos = "linux";
  f.home = home;
  f.env = [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  return f;
}

// Answers registry reads from a flat map keyed "HKCU|key|name" or "HKLM|key|name"; a missing entry
// returns false and leaves out untouched.
class fakeRegistry : public Registry {
 public:
  std::map<std::string, std::string> values;  // "hive|key|name" -> value
  bool Read(Hive hive, const std::string& key, const std::string& name, std::string& out) const override {
    // An empty value name gives a key ending in "|", which is how the App Paths default value is
    // stored below.
    auto it = values.find(std::string(hive == Hive::CurrentUser ? "HKCU" : "HKLM") + "|" + key + "|" + name);
    if (it == values.end()) return false;
    out = it->second;
    return true;
  }
  // Replaces every "%HOME%" with home and always fills out, but reports failure whenever the input
  // holds "%BROKEN%", so the caller gets a result either way and has to decide what to do with it.
  bool Expand(const std::string& value, std::string& out) const override {
    out = value;
    for (std::size_t at; (at = out.find("%HOME%")) != std::string::npos;) out.replace(at, 6, home);
    return value.find("%BROKEN%") == std::string::npos;
  }
  // Must be set before registered() is called, or %HOME% expands to an empty string.
  std::string home;
};

// runCommand strips the surrounding whitespace and the quotes around a quoted program and drops
// the arguments after it; firstWord works on the untrimmed text, so leading spaces give "". An
// unclosed quote gives "" from both.
TEST(SearchHelpers, CommandLinesAndWords) {
  struct Case {
    std::string in, runCommand, firstWord;
  } cases[] = {
      {R"("C:\Program Files\magpie\magpie.exe" --tray)", R"(C:\Program Files\magpie\magpie.exe)",
       R"(C:\Program Files\magpie\magpie.exe)"},
      {R"(C:\Tools\Magpie.EXE --tray now)", R"(C:\Tools\Magpie.EXE)", R"(C:\Tools\Magpie.EXE)"},
      {R"(C:\Tools\magpie --tray)", R"(C:\Tools\magpie)", R"(C:\Tools\magpie)"},
      {R"("C:\unclosed\magpie.exe)", "", ""},
      {"  /usr/bin/magpie gui  ", "/usr/bin/magpie", ""},  // firstWord does not trim
  };
  // Each input is checked against both helpers; streaming c.in labels the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(runCommand(c.in), c.runCommand) << c.in;
    EXPECT_EQ(firstWord(c.in), c.firstWord) << c.in;
  }
}

// Only Exec lines inside [Desktop Entry] count, and only the first of them (/second is ignored). A
// quoted path keeps its space and field codes such as %U are dropped. Exec lines in other
// sections, or before any section header, give "".
TEST(SearchHelpers, DesktopExecReadsOnlyTheDesktopEntrySection) {
  EXPECT_EQ(desktopExec("[Desktop Action tray]\nExec=/opt/other/magpie tray\n[Desktop Entry]\nName=Magpie\n"
                        "Exec=\"/opt/Magpie App/magpie\" %U\nExec=/second\n"),
            "/opt/Magpie App/magpie");
  EXPECT_EQ(desktopExec("[Desktop Action tray]\nExec=/opt/other/magpie tray\n"), "");
  EXPECT_EQ(desktopExec("Exec=/before/any/section\n[Desktop Entry]\nName=x\n"), "");
  // Whitespace around the section header and after "Exec=" is ignored, and the arguments after the
  // program are dropped.
  EXPECT_EQ(desktopExec("  [Desktop Entry]  \n  Exec=  /usr/bin/magpie gui\n"), "/usr/bin/magpie");
}

// usable() returns "" unless the path is an existing regular file with an execute bit. A symlink
// resolves to its target, so both spellings give the same canonical path.
TEST(Search, UsableNeedsAnExecutableFileAndResolvesLinks) {
  TempDir t;
  WriteFile(t / "bin/magpie", "#!/bin/sh\n", 0755);
  WriteFile(t / "plain/magpie", "data", 0644);
  std::filesystem::create_directories(t / "dir/magpie");
  std::filesystem::create_symlink(t / "bin/magpie", t / "link");
  // With no variables set, first() only looks at its own argument list and returns the first
  // usable hit. The empty entry, the relative one, the folder holding a directory named magpie and
  // the folder holding a non-executable file all fail before bin.
  finder f = linuxFinder(t.path(), {});
  EXPECT_EQ(f.usable(t / "bin/magpie"), canon(t / "bin/magpie"));
  EXPECT_EQ(f.usable(t / "link"), canon(t / "bin/magpie"));
  EXPECT_EQ(f.usable(t / "plain/magpie"), "");
  EXPECT_EQ(f.usable(t / "dir/magpie"), "");
  EXPECT_EQ(f.usable(t / "missing"), "");
  // A folder candidate is searched for the file names.
  EXPECT_EQ(f.first({"", "relative/bin", t / "dir", t / "plain", t / "bin"}), canon(t / "bin/magpie"));
}

// Changing the working directory makes "rel" and "rel/magpie" exist relative to it, which shows
// that relative entries are refused by their form, not because they are missing. The directory is
// process-wide, so it is put back at the end.
TEST(Search, RelativeCandidatesAreSkippedEvenWhenTheyExist) {
  TempDir t;
  WriteFile(t / "rel/magpie", "#!/bin/sh\n", 0755);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  // On Linux PATH is split at ":", so "rel" is a relative entry and t/nothing is absolute but does
  // not exist; the home folder does not exist either.
  finder f = linuxFinder(t / "home", {{"PATH", "rel:" + t / "nothing"}});
  // Clearing system stops real folders on the test machine, such as /usr/bin, from satisfying
  // find().
  f.system = {};
  EXPECT_EQ(f.first({"rel", "rel/magpie"}), "");
  EXPECT_EQ(f.find(), "");
  std::filesystem::current_path(cwd);
}

// Every file here is 0644: on Windows usable() goes by the extension. A .cmd launcher resolves to
// magpie-windows-amd64.exe in the same folder, ".EXE" in capitals counts, and .bat does not count.
TEST(Search, WindowsExtensionRules) {
  TempDir t;
  WriteFile(t / "a/magpie.cmd", "@echo off\n", 0644);
  WriteFile(t / "a/magpie-windows-amd64.exe", "MZ", 0644);
  WriteFile(t / "b/magpie.cmd", "@echo off\n", 0644);
  WriteFile(t / "c/MAGPIE.EXE", "MZ", 0644);
  WriteFile(t / "d/magpie.bat", "@echo off\n", 0644);
  // A default finder with only goos set is enough for usable(), first() and names().
  finder f;
  f.goos = "windows";
  // Windows needs no execute bit; the extension decides.
  EXPECT_EQ(f.usable(t / "a/magpie.cmd"), canon(t / "a/magpie-windows-amd64.exe"));
  // A launcher with no executable beside it gives nothing.
  EXPECT_EQ(f.usable(t / "b/magpie.cmd"), "");
  EXPECT_EQ(f.usable(t / "c/MAGPIE.EXE"), canon(t / "c/MAGPIE.EXE"));
  EXPECT_EQ(f.usable(t / "d/magpie.bat"), "");
  // In a folder the names are tried in order: magpie.cmd comes last.
  EXPECT_EQ(f.first({t / "a"}), canon(t / "a/magpie-windows-amd64.exe"));
  // Folder a holds no magpie.exe, so the amd64 name, which comes before magpie.cmd in names(), is
  // found first.
  EXPECT_EQ(f.names(), (finder::list{"magpie.exe", "magpie-windows-amd64.exe", "magpie-windows-arm64.exe", "magpie.cmd"}));
}

// registered() reads in this order: the user's App Paths default value, the user's Run entry
// "magpie" (cut to its program by the run-command rule, which drops the quotes and --tray), the
// user's Path split at ";", then the machine's Path. Every value goes through Expand.
TEST(Search, RegistryCandidatesInOrder) {
  TempDir t;
  fakeRegistry reg;
  reg.home = t.path();
  const std::string cu = "HKCU|", lm = "HKLM|";
  reg.values[cu + "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\magpie.exe|"] = "%HOME%/app/magpie.exe";
  reg.values[cu + "Software\\Microsoft\\Windows\\CurrentVersion\\Run|magpie"] = "\"%HOME%/run/magpie.exe\" --tray";
  reg.values[cu + "Environment|Path"] = "%HOME%/u1;%HOME%/u2";
  // A value that cannot be expanded is used as it stands.
  reg.values[lm + "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment|Path"] =
      "%BROKEN%\\x;C:\\Windows";
  EXPECT_EQ(registered(reg), (std::vector<std::string>{t / "app/magpie.exe", t / "run/magpie.exe", t / "u1",
                                                       t / "u2", "%BROKEN%\\x", "C:\\Windows"}));
  // With no registry there are no candidates at all.
  EXPECT_TRUE(registered(NoRegistry()).empty());

  // A registry candidate naming the launcher yields the executable beside it.
  WriteFile(t / "run/magpie.cmd", "@echo off\n", 0644);
  WriteFile(t / "run/magpie-windows-amd64.exe", "MZ", 0644);
  // The Run entry now names the launcher itself. find() reaches it through f.registered, and
  // usable() swaps it for the executable beside it. The App Paths candidate t/app/magpie.exe was
  // never written, so it is skipped.
  reg.values[cu + "Software\\Microsoft\\Windows\\CurrentVersion\\Run|magpie"] = t / "run/magpie.cmd";
  finder f;
  f.goos = "windows";
  f.home = t / "home";
  f.env = [](const std::string&) { return std::string(); };
  // The lambda captures reg by reference, so find() sees the registry as it is when find() runs.
  f.registered = [&] { return registered(reg); };
  EXPECT_EQ(f.find(), canon(t / "run/magpie-windows-amd64.exe"));
}

// With LOCALAPPDATA empty, the first two folders fall back to home + "/AppData/Local". These are
// only path strings; none of them exists on disk.
TEST(Search, WindowsFoldersDownloadsAndSourceOrder) {
  TempDir t;
  std::string home = t / "home";
  finder f;
  f.goos = "windows";
  f.home = home;
  std::map<std::string, std::string> vars{{"LOCALAPPDATA", ""}, {"PATH", ""}};
  // The lookup captures vars by reference, so later assignments to vars change what this same
  // finder sees.
  f.env = [&vars](const std::string& k) { return vars.count(k) ? vars[k] : std::string(); };
  EXPECT_EQ(f.dirs(), (finder::list{home + "/AppData/Local/Programs/magpie", home + "/AppData/Local/magpie",
                                    home + "/.local/bin", home + "/magpie", home + "/Desktop"}));
  // Only the first entry is checked here; it is built from LOCALAPPDATA and joined with
  // backslashes.
  vars["LOCALAPPDATA"] = "C:\\Users\\me\\AppData\\Local";
  EXPECT_EQ(f.dirs()[0], "C:\\Users\\me\\AppData\\Local\\Programs\\magpie");
  f.home = "";
  vars["LOCALAPPDATA"] = "";
  EXPECT_TRUE(f.dirs().empty());  // nothing is guessed without a home folder
  // The home is restored because downloads() and the later find() calls read it.
  f.home = home;

  // Downloads: newest first.
  WriteFile(home + "/Downloads/magpie-old.exe", "MZ", 0644);
  WriteFile(home + "/Downloads/Magpie-new.exe", "MZ", 0644);
  WriteFile(home + "/Downloads/other.exe", "MZ", 0644);
  // Only names that start with magpie in any case are listed, so other.exe is left out. Explicit
  // modification times fix the newest-first order, since files written in quick succession can
  // share a timestamp.
  auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(home + "/Downloads/magpie-old.exe", now - std::chrono::hours(48));
  std::filesystem::last_write_time(home + "/Downloads/Magpie-new.exe", now - std::chrono::hours(1));
  EXPECT_EQ(f.downloads(), (finder::list{home + "/Downloads/Magpie-new.exe", home + "/Downloads/magpie-old.exe"}));
  // The folders and PATH hold nothing yet, so find() falls through to the downloads.
  EXPECT_EQ(f.find(), canon(home + "/Downloads/Magpie-new.exe"));

  // PATH (split at ";") comes before the downloads; the registry before both.
  WriteFile(t / "p/magpie.exe", "MZ", 0644);
  // On Windows PATH splits at ";". The relative entry is skipped and t/p wins over the downloads.
  vars["PATH"] = "relative;" + t / "p";
  EXPECT_EQ(f.find(), canon(t / "p/magpie.exe"));
  WriteFile(t / "r/magpie.exe", "MZ", 0644);
  // A registry candidate that is a folder is searched for the names, and it beats PATH.
  f.registered = [&] { return finder::list{t / "r"}; };
  EXPECT_EQ(f.find(), canon(t / "r/magpie.exe"));
}

// dirs() only builds strings, so /home/u need not exist. Duplicates keep their first place:
// MAGPIE_BIN_DIR equals the default .local/bin, and GOBIN equals a system entry. GOPATH entries
// each get "/bin", and the empty and relative entries are dropped.
TEST(Search, UnixFoldersAreListedOnceInOrder) {
  std::string home = "/home/u";
  finder f = linuxFinder(home, {{"MAGPIE_BIN_DIR", "/home/u/.local/bin"},
                                {"PREFIX", "/data/data/com.termux/files/usr"},
                                {"GOBIN", "/usr/local/bin"},
                                {"GOPATH", "/g1::relative:/g2"}});
  // A fixed system list makes the expected order independent of the machine running the test.
  f.system = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"};
  EXPECT_EQ(f.dirs(), (finder::list{"/home/u/.local/bin", "/data/data/com.termux/files/usr/bin",
                                    "/home/u/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin",
                                    "/usr/bin", "/snap/bin", "/home/u/bin", "/g1/bin", "/g2/bin"}));
  // On darwin the same PREFIX adds nothing, and with no GOPATH set home/go/bin is used instead.
  finder mac = linuxFinder(home, {{"PREFIX", "/short/com.termux"}});
  mac.goos = "darwin";
  EXPECT_EQ(mac.dirs(), (finder::list{"/home/u/.local/bin", "/home/u/bin", "/home/u/go/bin"}));
}

// The sources are tried in this order: desktop entries found through the XDG data folders (the
// relative XDG_DATA_HOME is ignored), then the home folders, then PATH, then shellPath. Removing
// each winner in turn exposes the next source.
TEST(Search, LinuxPrefersTheDesktopEntryThenFoldersThenPathThenShell) {
  TempDir t;
  std::string home = t / "home";
  WriteFile(t / "opt/magpie", "#!/bin/sh\n", 0755);
  WriteFile(home + "/.local/bin/magpie", "#!/bin/sh\n", 0755);
  WriteFile(t / "path/magpie", "#!/bin/sh\n", 0755);
  WriteFile(t / "shell/magpie", "#!/bin/sh\n", 0755);
  WriteFile(t / "data/applications/magpie.desktop", "[Desktop Entry]\nExec=" + t / "opt/magpie" + " %U\n");
  std::map<std::string, std::string> vars{{"XDG_DATA_HOME", "relative"}, {"XDG_DATA_DIRS", t / "data"},
                                          {"PATH", t / "path"}};
  finder f = linuxFinder(home, {});
  f.env = [&vars](const std::string& k) { return vars.count(k) ? vars[k] : std::string(); };
  // shellPath is a callable source tried after PATH.
  f.shellPath = [&] { return finder::list{t / "shell"}; };
  EXPECT_EQ(f.desktopEntries(), finder::list{t / "opt/magpie"});
  EXPECT_EQ(f.find(), canon(t / "opt/magpie"));
  std::filesystem::remove(t / "opt/magpie");
  EXPECT_EQ(f.find(), canon(home + "/.local/bin/magpie"));
  std::filesystem::remove(home + "/.local/bin/magpie");
  EXPECT_EQ(f.find(), canon(t / "path/magpie"));
  std::filesystem::remove(t / "path/magpie");
  EXPECT_EQ(f.find(), canon(t / "shell/magpie"));
  f.shellPath = nullptr;  // an absent source gives nothing
  // Every remaining file has been removed or its source cleared, so the search ends empty.
  EXPECT_EQ(f.find(), "");
}

// bundles() lists magpie.app/Contents/MacOS/magpie under each folder in apps, then under
// home/Applications, whether or not the file exists. find() keeps only the candidates that are
// usable.
TEST(Search, MacBundlesAndSpotlight) {
  TempDir t;
  std::string home = t / "home";
  WriteFile(t / "Apps/magpie.app/Contents/MacOS/magpie", "#!/bin/sh\n", 0755);
  WriteFile(t / "Found/Magpie Beta.app/Contents/MacOS/magpie", "#!/bin/sh\n", 0755);
  finder f = linuxFinder(home, {});
  f.goos = "darwin";
  f.apps = {t / "Apps"};
  EXPECT_EQ(f.bundles(), (finder::list{t / "Apps/magpie.app/Contents/MacOS/magpie",
                                       home + "/Applications/magpie.app/Contents/MacOS/magpie"}));
  EXPECT_EQ(f.find(), canon(t / "Apps/magpie.app/Contents/MacOS/magpie"));
  // With apps cleared, only the missing home/Applications bundle is left, so find() falls through
  // to spotlit().
  f.apps = {};
  // spotlit() drops the results that are not .app bundles and maps each bundle, whatever its name,
  // to Contents/MacOS/magpie inside it.
  f.spotlight = [&] { return finder::list{t / "Found/notes.txt", t / "Found/Magpie Beta.app"}; };
  EXPECT_EQ(f.spotlit(), finder::list{t / "Found/Magpie Beta.app/Contents/MacOS/magpie"});
  EXPECT_EQ(f.find(), canon(t / "Found/Magpie Beta.app/Contents/MacOS/magpie"));
}

// KORVEL_MAGPIE_BINARY is returned by locateInstalled() as it stands, even when it names a folder.
// App still rejects a non-executable folder, so binaryPath() is "". After the variable changes,
// Rescan() picks up the new value without resolving it, so the expected value is not passed
// through canon.
TEST(Search, FixedBinaryFolderIsNotExecutableAndNoSearchIsMade) {
  TempDir t;
  ::setenv("KORVEL_MAGPIE_BINARY", t.path().c_str(), 1);
  EXPECT_EQ(locateInstalled(), t.path());  // returned unchanged, without searching
  auto app = App::New("", {}, "", "", "", {});
  EXPECT_EQ(app->binaryPath(), "");
  WriteFile(t / "magpie", "#!/bin/sh\n", 0755);
  ::setenv("KORVEL_MAGPIE_BINARY", (t / "magpie").c_str(), 1);
  app->Rescan();
  EXPECT_EQ(app->binaryPath(), t / "magpie");
  ::unsetenv("KORVEL_MAGPIE_BINARY");
}

}  // namespace
}  // namespace magpie
