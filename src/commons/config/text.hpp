// Letter case for the loader: Unicode upper case of environment variable
// names, and case-insensitive key comparison for the TOML reader.
#pragma once

#include <string>
#include <string_view>

namespace gw::configurator {

/// Maps each character of a UTF-8 text to its Unicode upper case (simple
/// one-to-one mappings: ASCII, Latin-1, Latin Extended-A and Additional,
/// Greek, Cyrillic, Armenian, Georgian, full-width Latin). Characters without
/// an upper case and bytes that are not valid UTF-8 are kept as they are.
std::string ToUpper(std::string_view text);

/// Whether two texts are equal when letter case is ignored (both upper-cased).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace gw::configurator
