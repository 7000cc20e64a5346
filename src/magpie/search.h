// The search of the computer for an installed Magpie executable: the likely
// places per operating system, tried in a fixed order, first usable file wins.
// The OS is a value, so the Windows and macOS rules run as logic anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace magpie {

// Read-only access to the Windows registry. Only Windows has one; the Linux
// build uses NoRegistry(), which finds nothing. Tests use a fake.
class Registry {
 public:
  enum class Hive { CurrentUser, LocalMachine };
  virtual ~Registry() = default;
  // The string value `name` of `key` (an empty name is the key's default
  // value). False when the key or the value is missing.
  virtual bool Read(Hive hive, const std::string& key, const std::string& name, std::string& out) const = 0;
  // Replaces environment references (%NAME%); false when that fails.
  virtual bool Expand(const std::string& value, std::string& out) const = 0;
};
const Registry& NoRegistry();
// The registry of this computer (NoRegistry() outside Windows).
const Registry& SystemRegistry();

// One search for the executable.
struct finder {
  using list = std::vector<std::string>;

  std::string goos;                                  // "windows", "darwin", "linux"
  std::string home;                                  // the user's home folder
  std::function<std::string(const std::string&)> env;  // variable name -> value
  list apps;                                         // application folders (macOS)
  list system;                                       // system program folders
  std::function<list()> spotlight;                   // macOS file index: bundle paths; may be empty
  std::function<list()> registered;                  // Windows registry candidates; may be empty
  std::function<list()> shellPath;                   // folders of the login shell's PATH; may be empty

  // The first usable executable of the sources in order, or empty.
  std::string find() const;
  // The candidate sources for this OS, in order.
  std::vector<std::function<list()>> sources() const;
  // The first usable candidate (folders are searched for names()).
  std::string first(const list& candidates) const;
  // The resolved executable for path, or empty.
  std::string usable(const std::string& path) const;

  list dirs() const;
  list bundles() const;
  list spotlit() const;
  list desktopEntries() const;
  list downloads() const;
  list names() const;
  list pathEntries() const;

 private:
  std::string variable(const std::string& name) const { return env ? env(name) : std::string(); }
  std::string join(std::string_view dir, std::string_view name) const;
  bool absolute(std::string_view path) const;
};

// Candidates from the Windows registry, in order: App Paths, the Run value
// (reduced to its program), the user's Path, the machine's Path.
std::vector<std::string> registered(const Registry& reg);

// The program path of a command line ("C:\x\magpie.exe --tray" -> "C:\x\magpie.exe").
std::string runCommand(std::string_view line);
// The first word of a text, or the quoted text when it starts with a quote.
std::string firstWord(std::string_view text);
// The program of a desktop entry's "Exec=" line in its [Desktop Entry] section.
std::string desktopExec(std::string_view entry);

// The folders of the user's login shell's PATH (empty when it cannot be read).
std::vector<std::string> loginShellPath();
// Application bundles named magpie.app found by the macOS file index.
std::vector<std::string> spotlight();

// A finder for this computer.
finder systemFinder();
// KORVEL_MAGPIE_BINARY when set (unchanged), else the search of this computer.
std::string locateInstalled();

}  // namespace magpie
