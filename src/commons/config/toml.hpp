// The TOML reader of the settings loader (".toml" files, and the first try
// for files with other endings), over toml++.
#pragma once

#include <string_view>

#include "commons/config/target.hpp"
#include "commons/err.hpp"

namespace gw::configurator::toml {

/// Decodes a TOML document into the record `target`. A table key selects the
/// field whose key (the name part of the `toml` annotation, else the declared
/// name) equals it, else the first one equal to it ignoring letter case;
/// other keys are ignored; the fields of an embedded record without a `toml`
/// name are the enclosing table's. Texts take only strings, booleans only
/// booleans, integers only integers within the field's range; the first
/// mismatch ends the decode with an error (what was assigned before stays).
Result<void> Decode(std::string_view text, const Target& target);

}  // namespace gw::configurator::toml
