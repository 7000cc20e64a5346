// macOS placement of a downloaded application: unpack a zip that holds an
// application bundle and swap the bundle into the applications folder.
// Written as plain logic so it runs anywhere; the unpack tool is a value.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace install {

struct MacAppOptions {
  // The macOS copy/unpack tool: "-x -k archive dir" unpacks a zip archive,
  // "source destination" copies a bundle.
  std::string unpackTool = "ditto";
};

// Unpacks archive into a ".unpack-*" folder beside it, takes the bundle
// folder `name` (for instance "magpie.app") out of it and puts it into dest,
// replacing a bundle of that name. placed receives the bundle's full path.
base::Error MacApp(const base::Context& ctx, const std::string& archive, const std::string& name,
                   const std::string& dest, std::string& placed, const MacAppOptions& options = {});

// "/Applications" when the program may create files there, else the
// "Applications" folder in the user's home (which may not exist yet).
std::string Applications();
// The same choice between a system folder and a home folder, for tests.
std::string ApplicationsIn(const std::string& systemFolder, const std::string& home);

// The first line of an outside command's trimmed output; the error's text
// when the output is blank.
std::string firstLine(const std::string& output, const base::Error& err);

}  // namespace install
