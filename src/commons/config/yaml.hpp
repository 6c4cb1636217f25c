// The YAML 1.1 reader of the settings loader: environment values, defaults
// and ".yaml"/".yml" files decoded into a record, each value stored by the
// rules of its field's kind (the trees come from yaml_tree.hpp, the meaning
// of plain scalars from yaml_scalar.hpp).
#pragma once

#include <string_view>

#include "commons/config/target.hpp"
#include "commons/err.hpp"

namespace gw::configurator::yaml {

/// Decodes a YAML document into `target`. A text without a document (only
/// blanks or comments) leaves the target unchanged. Null resets the target to
/// its zero value; a mapping fills a record field by field (keys: the name
/// part of the `yaml` annotation, else the whole tag text when it has no ":",
/// else the declared name in lower case; the merge key "<<" is honoured). A
/// value that does not fit its field is an error; the other fields are still
/// filled and the first such error is returned.
Result<void> Decode(std::string_view text, const Target& target);

}  // namespace gw::configurator::yaml
