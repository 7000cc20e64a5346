// Magpie's image tool for coding agents, the pure parts: the note block the
// program owns inside Magpie's shared instructions, the tool library listing
// as the driver reads it, and the gateway's answer to an image request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"

namespace magpie {

// The lowest Magpie version that has the image tool.
inline constexpr const char* kDrawSince = "0.1.1184";

// The lines around the program's own block in the shared instructions.
inline constexpr std::string_view kNoteBegin = "<!-- korvel:begin · Korvelin写的生图说明，在Korvelin里改 -->";
inline constexpr std::string_view kNoteEnd = "<!-- korvel:end -->";

// The name of the image tool's MCP server in Magpie's tool library.
inline constexpr const char* kImageTool = "magpie-image";

// ^[a-z0-9][a-z0-9-]{0,100}/[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool validImageModel(std::string_view model);

// The document with the program's block replaced by the note (or removed
// when the note is empty): the text around an old block is joined with one
// blank line, outer line feeds are dropped, and a non-empty result ends with
// exactly one line feed.
std::string withNote(std::string_view doc, std::string_view note);

// From the "library" listing: whether the "magpie-image" MCP server exists
// and the agent ids it is attached to.
void parseImageTool(std::string_view listing, bool& exists, std::vector<std::string>& agents);
// From the "library" listing: the agent ids that read the shared instructions.
std::vector<std::string> parseReaders(std::string_view listing);

// The picture in the gateway's answer to an image request (status and body),
// or the error the user is told.
base::Error pictureOf(int status, std::string_view body, engine::Picture& out);

}  // namespace magpie
