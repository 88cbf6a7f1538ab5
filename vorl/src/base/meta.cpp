/*
 * Finds a tree's root page by name and renders the map as text, leaving the Meta unchanged.
 */
#include "base/meta.h"

#include <fmt/format.h>

namespace vorl {

std::optional<PageId> meta_lookup(const Meta& meta, std::span<const std::uint8_t> name) {
  // The map's comparison accepts a raw span, so no key string is built.
  auto it = meta.inner.find(name);
  if (it == meta.inner.end()) return std::nullopt;
  return it->second;
}

std::string meta_debug(const Meta& meta) {
  std::string out = "Meta { inner: {";
  bool first = true;
  for (const auto& [name, root] : meta.inner) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", name.debug(), root);
  }
  out += "} }";
  return out;
}

}  // namespace vorl
