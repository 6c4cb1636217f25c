// How the JSON reader and writer see a record's field: what its `json` tag
// says (key, left out, read in place, omitempty), read in one pass.
#pragma once

#include <string_view>

#include "commons/record.hpp"

namespace gw::json::fields {

/// What the `json` tag says about a field.
struct Info {
    std::string_view key;    // the name part of the tag, else the declared name
    bool skipped = false;    // the tag is "-": the field is left out of JSON altogether
    bool flattened = false;  // an embedded record without a JSON name: its fields count
                             // as the enclosing record's
    bool omitEmpty = false;  // the option "omitempty"
};

Info Describe(const record::Field& f);

}  // namespace gw::json::fields
