// release-sign: the publishers' side of self-updates.
//
//   release-sign public-key --key FILE
//       prints the Base64 public key to put into "public_key" of the release
//       settings (src/startup/embed/releases.json)
//   release-sign manifest --key FILE --version X.Y.Z --asset PLATFORM=INSTALLER...
//                         [--date TEXT] [--notes-file FILE] [--min-version X.Y.Z]
//                         [--output FILE]
//       writes the signed "latest.json" of a release (default ./latest.json)
//
// The private key is a PEM file made with "openssl genpkey -algorithm ed25519";
// it stays with the publisher and is never copied by this tool.
#include <iostream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "sign.h"

namespace {

constexpr const char* kUsage =
    "usage: release-sign public-key --key FILE\n"
    "       release-sign manifest --key FILE --version X.Y.Z --asset PLATFORM=INSTALLER [--asset ...]\n"
    "                             [--date TEXT] [--notes-file FILE] [--min-version X.Y.Z] [--output FILE]\n";

constexpr std::size_t kNotesCap = 64 << 10;

int fail(const std::string& message) {
  std::cerr << "release-sign: " << message << std::endl;
  return 1;
}

int usage(const std::string& why) {
  std::cerr << "release-sign: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  if (command != "public-key" && command != "manifest") return usage("unknown command " + command);

  std::string keyPath, output = "latest.json", notesFile;
  releasesign::ReleaseInput in;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return usage(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--key") {
      keyPath = value;
    } else if (command == "public-key") {
      return usage("public-key takes only --key");
    } else if (flag == "--version") {
      in.version = value;
    } else if (flag == "--date") {
      in.date = value;
    } else if (flag == "--notes-file") {
      notesFile = value;
    } else if (flag == "--min-version") {
      in.minVersion = value;
    } else if (flag == "--output") {
      output = value;
    } else if (flag == "--asset") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return usage("--asset wants PLATFORM=INSTALLER, for example windows-amd64=dist/Korvelin-setup.exe");
      if (!in.assets.emplace(value.substr(0, eq), value.substr(eq + 1)).second)
        return usage("two installers for " + value.substr(0, eq));
    } else {
      return usage("unknown option " + flag);
    }
  }
  if (keyPath.empty()) return usage("--key is required");

  std::unique_ptr<releasesign::Key> key;
  if (auto e = releasesign::Key::Load(keyPath, key)) return fail(e.Message());
  if (command == "public-key") {
    std::cout << base::Base64Encode(key->PublicKey()) << std::endl;
    return 0;
  }

  if (in.version.empty()) return usage("--version is required");
  if (in.assets.empty()) return usage("at least one --asset is required");
  if (!notesFile.empty() && base::fs::ReadFile(notesFile, in.notes, kNotesCap))
    return fail("cannot read the notes file " + notesFile);
  in.notes = base::TrimSpace(in.notes);

  std::string release, manifest;
  if (auto e = releasesign::ReleaseText(in, release)) return fail(e.Message());
  if (auto e = releasesign::Manifest(*key, release, manifest)) return fail(e.Message());
  base::fs::WriteOptions opts;
  opts.mode = 0644;
  if (auto e = base::fs::WriteAtomic(output, manifest, opts)) return fail("cannot write " + output + ": " + e.Message());
  std::cerr << "release-sign: wrote " << output << " for version " << in.version << std::endl;
  return 0;
}
