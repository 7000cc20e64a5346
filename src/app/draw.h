// Handing an image group to the gateway's image tool for coding agents: the
// answers of POST /local/draw, POST /local/sketch and GET /local/image-links,
// and the rules that pick the image model, price a picture and word the note
// the agents read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/connect.h"
#include "app/prices.h"
#include "platform/catalog.h"

namespace localstate {
class Store;
}

namespace app {

// How far a hand-off to the image tool got: everything a connection tells,
// plus the model now set and the group's image models. Sent also with a
// failure.
struct Drawn : Connection {
  // Stages: checking, creating_key, loading_models, applying, drawing,
  // complete or partial; undone after an undo.
  std::string Model;                // "model", omitted when empty: provider id + "/" + model name
  std::vector<std::string> Models;  // "models", [] when none: the image models offered for drawing
};
nlohmann::ordered_json toJson(const Drawn& d);

// One test picture.
struct Sketch {
  std::string Model;  // "model", omitted when empty: the model that drew it
  std::string Image;  // "image": "data:<type>;base64,<picture>"
};
nlohmann::ordered_json toJson(const Sketch& s);

// One image-group key given to the chat application, with its last use.
struct ImageLink {
  std::int64_t GroupID = 0;  // "group_id"
  std::int64_t KeyID = 0;    // "key_id"
  std::string LastUsedAt;    // "last_used_at", omitted when empty
};
nlohmann::ordered_json toJson(const ImageLink& l);

// Image models the gateway's image tool prefers, best first.
const std::vector<std::string>& preferredImageModels();

// The listed models that can be offered for drawing, in list order: of the
// image kind (by the plaza's billing mode in this group when it has one) and
// not on the list of image models kept from drawing.
std::vector<std::string> imageModels(const std::vector<platform::Model>& listed, const PriceFacts& facts,
                                     std::int64_t group);

// The model to draw with when the user named none: the previous choice when
// still offered, else the first preferred one offered (for a "grok" group
// "grok-imagine-image" first), else the first offered. Empty when none is.
std::string defaultImage(const std::vector<std::string>& models, std::string_view previous,
                         std::string_view platform);

// The lowest site price of one picture of the model in the group (the
// per-call price and every per-call tier); none when the plaza does not
// price it per call.
std::optional<double> picturePrice(const PriceFacts& facts, std::int64_t group, std::string_view model);

// The note for the agents in the gateway's shared instructions.
std::string drawNote(std::string_view groupName, std::string_view model, bool codexDraws);

// The image links of the account: every image group whose chat-application
// key exists, with the key's last use.
std::vector<ImageLink> imageLinks(const localstate::Store& store, std::string_view device, std::int64_t user,
                                  const std::vector<platform::Group>& groups, const std::vector<platform::Key>& keys);

}  // namespace app
