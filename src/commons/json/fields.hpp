// How the JSON reader and writer see a record's fields: the JSON key of each
// field and the walk over fields with embedded records taken in place.
#pragma once

#include <string>
#include <string_view>

#include "commons/record.hpp"

namespace gw::json::fields {

/// What the `json` tag says about a field, read from the tag in one pass.
struct Info {
    std::string_view key;   // Key()
    bool skipped = false;   // Skipped()
    bool flattened = false; // Flattened()
    bool omitEmpty = false; // HasOption("omitempty")
};

Info Describe(const record::Field& f);

/// The field's JSON key: the name part of its `json` tag (before the first
/// ","), else its declared name.
std::string_view Key(const record::Field& f);

/// Whether the `json` tag leaves the field out of JSON altogether ("-").
bool Skipped(const record::Field& f);

/// Whether the `json` tag carries the option `opt` (after the first ",").
bool HasOption(const record::Field& f, std::string_view opt);

/// Whether the field is an embedded record without a JSON name of its own,
/// whose fields count as the enclosing record's.
bool Flattened(const record::Field& f);

}  // namespace gw::json::fields
