/*
 * Locates an installed magpie executable. locateInstalled takes an explicit path from the
 * environment, or else builds a finder from the running OS, home folder, environment and probe
 * hooks (Spotlight, registry, login shell) and calls find. find walks OS-specific sources in
 * priority order, calling each one only if the earlier ones found nothing. first returns the first
 * absolute candidate, file or folder, that usable resolves to an existing executable. The hooks
 * are std::function fields, so a finder can be built with other OS values and lookups, and the
 * registry here always reads empty.
 */
#include "magpie/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/ascii.h"
#include "base/files.h"
#include "base/os.h"
#include "base/process.h"
#include "base/text.h"

namespace magpie {
namespace {

namespace stdfs = std::filesystem;

// substr clamps, so a short s compares unequal rather than throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Empty pieces are kept. For example, "a::b" gives ["a", "", "b"], and "" gives [""].
std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Looping while start <= size yields a trailing empty piece after a final separator.
  while (start <= s.size()) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) at = s.size();
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// The folder part of a path, split at the last "/" or "\".
std::string folderOf(std::string_view path) {
  // For example, "C:\m\magpie.cmd" gives "C:\m", while "/magpie" gives "" because the separator is
  // at index 0.
  auto at = path.find_last_of("/\\");
  if (at == std::string_view::npos) return "";
  return std::string(path.substr(0, at));
}

class noRegistry : public Registry {
 public:
  // Every lookup reports a missing value.
  bool Read(Hive, const std::string&, const std::string&, std::string&) const override { return false; }
  // Expansion is the identity and always succeeds.
  bool Expand(const std::string& value, std::string& out) const override {
    out = value;
    return true;
  }
};

}  // namespace

const Registry& NoRegistry() {
  // One shared instance, built on first use.
  static const noRegistry r;
  return r;
}

// This build runs on Linux only; the Windows registry is not available here.
const Registry& SystemRegistry() { return NoRegistry(); }

// ---- finder ---------------------------------------------------------------

bool finder::absolute(std::string_view path) const {
  // Empty is never absolute. On Windows, "C:\" and "C:/" count, as does any path starting with a
  // separator (including UNC "\\host"), but drive-relative "C:foo" does not.
  if (path.empty()) return false;
  if (goos != "windows") return path[0] == '/';
  // A drive path ("C:\", "C:/"), a UNC path, or a path rooted on the current drive.
  if (path.size() >= 3 && base::IsAsciiAlpha(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return path[0] == '\\' || path[0] == '/';
}

// Windows accepts both separators; keep the one the folder already uses so a
// path stays in one style.
std::string finder::join(std::string_view dir, std::string_view name) const {
  char sep = '/';
  // Uses a backslash if dir contains one or contains no slash at all. So "C:/x" joins with '/',
  // while "C:\x" and "C:" join with '\'.
  if (goos == "windows") sep = dir.find('\\') != std::string_view::npos || dir.find('/') == std::string_view::npos ? '\\' : '/';
  std::string out(dir);
  // No separator is added after a dir that already ends in one, or to an empty dir, which yields
  // the bare name.
  if (!out.empty() && out.back() != sep && out.back() != '/') out += sep;
  out += name;
  return out;
}

finder::list finder::names() const {
  // Tried in this order inside each candidate folder.
  if (goos == "windows") return {"magpie.exe", "magpie-windows-amd64.exe", "magpie-windows-arm64.exe", "magpie.cmd"};
  return {"magpie"};
}

std::string finder::usable(const std::string& path) const {
  std::error_code ec;
  // canonical fails for a missing file and resolves symlinks, so the resolved path, not the given
  // one, is returned.
  stdfs::path resolved = stdfs::canonical(path, ec);
  if (ec) return "";
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  std::string r = resolved.string();
  if (goos == "windows") {
    auto slash = r.find_last_of("/\\");
    auto dot = r.find_last_of('.');
    // Only a dot after the last separator counts as an extension, compared lower-cased.
    std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? base::AsciiLower(r.substr(dot)) : "";
    if (ext == ".exe") return r;
    if (ext == ".cmd") {
      // A command file is the launcher some installs put on PATH; the real
      // executable sits beside it.
      std::string dir = folderOf(r);
      for (const char* name : {"magpie.exe", "magpie-windows-amd64.exe", "magpie-windows-arm64.exe"}) {
        // Recurses through usable, so each neighbour is canonicalised and checked as an .exe in
        // turn.
        std::string hit = usable(join(dir, name));
        if (!hit.empty()) return hit;
      }
    }
    // Any other extension is refused on Windows.
    return "";
  }
  // Any execute bit (owner, group or other) is accepted; it is not checked against the current
  // user.
  return (st.st_mode & 0111) != 0 ? r : "";
}

std::string finder::first(const list& candidates) const {
  for (const auto& c : candidates) {
    // Empty and relative candidates are skipped, including the empty pieces splitList produces.
    if (c.empty() || !absolute(c)) continue;
    if (base::fs::IsDir(c)) {
      for (const auto& name : names()) {
        std::string hit = usable(join(c, name));
        if (!hit.empty()) return hit;
      }
    } else {
      std::string hit = usable(c);
      if (!hit.empty()) return hit;
    }
  }
  return "";
}

// PATH is split on ';' on Windows and ':' elsewhere.
finder::list finder::pathEntries() const { return splitList(variable("PATH"), goos == "windows" ? ';' : ':'); }

finder::list finder::dirs() const {
  list out;
  auto add = [&](const std::string& dir) {
    // Keeps only absolute folders, each once. This also drops the "" that under returns when home
    // is unknown.
    if (absolute(dir) && std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  };
  // Joins only onto a known folder, so an unknown home never yields a rooted path.
  auto under = [&](const std::string& dir, std::initializer_list<std::string_view> parts) {
    if (dir.empty()) return std::string();
    std::string p = dir;
    for (auto part : parts) p = join(p, part);
    return p;
  };
  if (goos == "windows") {
    std::string base = variable("LOCALAPPDATA");
    // Falls back to home\AppData\Local when LOCALAPPDATA is unset.
    if (base.empty()) base = under(home, {"AppData", "Local"});
    add(under(base, {"Programs", "magpie"}));
    add(under(base, {"magpie"}));
    add(under(home, {".local", "bin"}));
    add(under(home, {"magpie"}));
    add(under(home, {"Desktop"}));
    return out;
  }
  // Insertion order is search priority: MAGPIE_BIN_DIR first, then ~/.local/bin, and so on down to
  // the GOPATH folders.
  add(variable("MAGPIE_BIN_DIR"));
  add(under(home, {".local", "bin"}));
  std::string prefix = variable("PREFIX");
  // Adds the bin folder only when PREFIX ends with the Termux usr path.
  if (prefix.size() > 20 && endsWith(prefix, "/com.termux/files/usr")) add(prefix + "/bin");
  if (goos != "darwin") add(under(home, {".linuxbrew", "bin"}));
  for (const auto& s : system) add(s);
  add(under(home, {"bin"}));
  add(variable("GOBIN"));
  std::string gopath = variable("GOPATH");
  if (!gopath.empty()) {
    // GOPATH is split on ':' and each non-empty entry contributes its bin folder; ~/go/bin is used
    // only when GOPATH is unset.
    for (const auto& entry : splitList(gopath, ':'))
      if (!entry.empty()) add(entry + "/bin");
  } else {
    add(under(home, {"go", "bin"}));
  }
  return out;
}

finder::list finder::bundles() const {
  // Each Applications folder, plus ~/Applications, is joined with the executable's path inside the
  // bundle.
  list folders = apps;
  if (!home.empty()) folders.push_back(join(home, "Applications"));
  list out;
  for (const auto& f : folders) out.push_back(join(f, "magpie.app/Contents/MacOS/magpie"));
  return out;
}

finder::list finder::spotlit() const {
  list out;
  if (!spotlight) return out;
  // Only results ending in ".app" are kept.
  for (const auto& p : spotlight())
    if (endsWith(p, ".app")) out.push_back(p + "/Contents/MacOS/magpie");
  return out;
}

finder::list finder::desktopEntries() const {
  list folders;
  std::string dataHome = variable("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when absolute; otherwise ~/.local/share is used.
  if (!dataHome.empty() && dataHome[0] == '/') folders.push_back(dataHome);
  else if (!home.empty()) folders.push_back(join(join(home, ".local"), "share"));
  std::string dataDirs = variable("XDG_DATA_DIRS");
  // Default data folders when XDG_DATA_DIRS is unset.
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (const auto& d : splitList(dataDirs, ':'))
    if (!d.empty()) folders.push_back(d);
  list out;
  for (const auto& f : folders) {
    std::string text;
    // Reads at most 1 MiB; a missing or unreadable entry just skips that folder.
    if (base::fs::ReadFile(f + "/applications/magpie.desktop", text, 1 << 20)) continue;
    std::string exec = desktopExec(text);
    if (!exec.empty()) out.push_back(exec);
  }
  return out;
}

finder::list finder::downloads() const {
  // Lists "magpie*.exe" files in ~/Downloads, matched case-insensitively.
  if (home.empty()) return {};
  std::string dir = join(home, "Downloads");
  struct entry {
    std::string path;
    bool timed;
    stdfs::file_time_type when;
  };
  std::vector<entry> found;
  std::error_code ec;
  // The error_code form never throws; a read error ends the listing with what was found so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string low = base::AsciiLower(name);
    if (!startsWith(low, "magpie") || !endsWith(low, ".exe")) continue;
    std::error_code tec;
    auto when = stdfs::last_write_time(it->path(), tec);
    found.push_back({join(dir, name), !tec, when});
  }
  // Newest first; a file whose time cannot be read compares as equal to any other.
  std::stable_sort(found.begin(), found.end(), [](const entry& a, const entry& b) {
    return a.timed && b.timed && a.when > b.when;
  });
  list out;
  for (const auto& e : found) out.push_back(e.path);
  return out;
}

std::vector<std::function<finder::list()>> finder::sources() const {
  auto op = [](const std::function<list()>& f) {
    // Wraps a hook that may be unset so that it yields no candidates instead of throwing
    // bad_function_call.
    return std::function<list()>([f] { return f ? f() : list{}; });
  };
  if (goos == "darwin")
    return {[this] { return bundles(); }, [this] { return dirs(); }, [this] { return pathEntries(); },
            [this] { return spotlit(); }, op(shellPath)};
  if (goos == "windows")
    return {op(registered), [this] { return dirs(); }, [this] { return pathEntries(); },
            [this] { return downloads(); }};
  return {[this] { return desktopEntries(); }, [this] { return dirs(); }, [this] { return pathEntries(); },
          op(shellPath)};
}

std::string finder::find() const {
  // Sources are called one at a time, so later probes (Spotlight, login shell, Downloads) run only
  // when earlier ones found nothing.
  for (const auto& source : sources()) {
    std::string hit = first(source());
    if (!hit.empty()) return hit;
  }
  return "";
}

// ---- helpers --------------------------------------------------------------

std::vector<std::string> registered(const Registry& reg) {
  using Hive = Registry::Hive;
  std::vector<std::string> out;
  // Reports whether the value exists. A failed expansion keeps the raw value.
  auto read = [&](Hive hive, const std::string& key, const std::string& name, std::string& value) {
    std::string raw;
    if (!reg.Read(hive, key, name, raw)) return false;
    if (!reg.Expand(raw, value)) value = raw;
    return true;
  };
  std::string v;
  // Order: App Paths default value, then the Run entry cut to its executable, then the user and
  // machine Path entries.
  if (read(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\magpie.exe", "", v))
    out.push_back(v);
  if (read(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "magpie", v))
    out.push_back(runCommand(v));
  if (read(Hive::CurrentUser, "Environment", "Path", v))
    for (auto& e : splitList(v, ';')) out.push_back(e);
  if (read(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "Path", v))
    for (auto& e : splitList(v, ';')) out.push_back(e);
  return out;
}

std::string firstWord(std::string_view text) {
  // A quoted command gives the text up to the closing quote, and an unclosed quote gives "".
  // Otherwise the text up to the first space is returned, or the whole text when there is none.
  if (!text.empty() && text[0] == '"') {
    auto close = text.find('"', 1);
    if (close == std::string_view::npos) return "";
    return std::string(text.substr(1, close - 1));
  }
  return std::string(text.substr(0, text.find(' ')));
}

std::string runCommand(std::string_view line) {
  std::string t = base::TrimSpace(line);
  // An unquoted line is cut just after its first ".exe", in any case, so spaces before it survive.
  // For example, "C:\Program Files\m\magpie.exe --hidden" gives "C:\Program Files\m\magpie.exe".
  if (!t.empty() && t[0] != '"') {
    auto at = base::AsciiLower(t).find(".exe");
    if (at != std::string::npos) return t.substr(0, at + 4);
  }
  return firstWord(t);
}

std::string desktopExec(std::string_view entry) {
  bool inEntry = false;
  for (const auto& raw : splitList(entry, '\n')) {
    std::string line = base::TrimSpace(raw);
    // A section header switches the search on only inside "[Desktop Entry]".
    if (startsWith(line, "[")) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    // The first Exec line wins, and only its first word is kept, so "magpie %U" gives "magpie".
    if (inEntry && startsWith(line, "Exec=")) return firstWord(base::TrimSpace(line.substr(5)));
  }
  return "";
}

std::vector<std::string> loginShellPath() {
  const char* shell = std::getenv("SHELL");
  // Only an absolute SHELL is run.
  if (!shell || shell[0] != '/') return {};
  base::proc::Command command;
  command.path = shell;
  // The newline before the PATH puts it on its own final line after any profile output.
  command.args = {"-l", "-c", "printf '\\n%s' \"$PATH\""};
  command.capture = base::proc::Capture::Separate;
  command.timeout = std::chrono::seconds(3);
  command.input = "";
  base::proc::Result r;
  // Any failure, including the 3-second timeout, yields no folders.
  if (base::proc::Run(base::Context::Background(), command, r)) return {};
  // Profile scripts may print their own lines first; the PATH is the last one.
  std::string out = r.out;
  auto nl = out.find_last_of('\n');
  std::string path = nl == std::string::npos ? out : out.substr(nl + 1);
  std::vector<std::string> dirs;
  for (auto& d : splitList(path, ':'))
    if (!d.empty()) dirs.push_back(d);
  return dirs;
}

std::vector<std::string> spotlight() {
  base::proc::Command command;
  command.path = "mdfind";
  // Asks Spotlight for items named magpie.app; each output line is one path.
  command.args = {"kMDItemFSName == 'magpie.app'c"};
  command.capture = base::proc::Capture::Separate;
  command.timeout = std::chrono::seconds(3);
  base::proc::Result r;
  if (base::proc::Run(base::Context::Background(), command, r)) return {};
  std::vector<std::string> out;
  for (auto& line : splitList(r.out, '\n')) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

finder systemFinder() {
  finder f;
  // Fills every field a finder reads from the running system.
  f.goos = base::os::RunningOS();
  f.home = base::fs::HomeDir();
  f.env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  f.spotlight = [] { return spotlight(); };
  f.registered = [] { return registered(SystemRegistry()); };
  f.shellPath = [] { return loginShellPath(); };
  // Windows gets no system folder list.
  if (f.goos == "darwin") {
    f.apps = {"/Applications"};
    f.system = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  } else if (f.goos != "windows") {
    f.system = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"};
  }
  return f;
}

std::string locateInstalled() {
  // A non-empty override is returned as-is, without the usable check.
  const char* fixed = std::getenv("KORVEL_MAGPIE_BINARY");
  if (fixed && *fixed) return fixed;
  return systemFinder().find();
}

}  // namespace magpie
