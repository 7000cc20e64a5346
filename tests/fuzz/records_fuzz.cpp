// Fuzzes the fast reader of the site's large answers against the tree
// reader. An input is a JSON text read as a list of plaza groups, a list of
// keys and one group (the first byte chooses).
//
// What must hold, besides never crashing: whenever the fast reader takes a
// text, the tree reader takes it too and both give the same records, encoded
// byte for byte the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fast.h"
#include "platform/json_forms.h"

namespace {

[[noreturn]] void broken(const char* what, std::size_t size) {
  std::fprintf(stderr, "property broken: %s (%zu bytes of input)\n", what, size);
  std::abort();
}

template <class T>
void compare(std::string_view text) {
  base::json::FastDoc doc;
  T fast{};
  if (!doc.Parse(text) || !base::json::FastRead(doc.Root(), fast)) return;
  T tree{};
  if (base::json::DecodeText(text, tree, base::json::Mode::Lenient))
    broken("the fast reader took a text the tree reader refuses", text.size());
  if (base::json::Encode(base::json::ToValue(fast)) != base::json::Encode(base::json::ToValue(tree)))
    broken("the two readers read the same text differently", text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: compare<std::vector<platform::PlazaGroup>>(text); break;
    case 1: compare<std::vector<platform::Key>>(text); break;
    default: compare<platform::Group>(text); break;
  }
  return 0;
}
