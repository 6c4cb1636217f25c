// The JSON writer, with the service's escaping: \" and \\; \n \r \t; every
// other byte below 0x20 and <, > and & as \u00XX (lower-case hex); bytes that
// are not valid UTF-8 as \ufffd; U+2028 and U+2029 escaped; all else unchanged.
#pragma once

#include <string>
#include <string_view>

#include "commons/err.hpp"
#include "commons/json/value.hpp"
#include "commons/record.hpp"

namespace gw::json {

/// Appends `s` as a JSON string (quotes included).
void AppendString(std::string& out, std::string_view s);

/// Appends a raw value compacted: whitespace outside strings dropped, <, > and
/// & escaped wherever they stand, U+2028/U+2029 escaped, every other byte as
/// received. Fails, appending nothing, when `raw` is not exactly one valid
/// JSON value (surrounding whitespace allowed).
Result<void> AppendCompact(std::string& out, std::string_view raw);

/// Appends standard Base64 with padding (RFC 4648, section 4).
void AppendBase64(std::string& out, std::string_view bytes);

/// Appends a value tree.
Result<void> AppendValue(std::string& out, const Value& v);

/// Encodes a described record: members in field order under their JSON keys
/// (fields of an embedded record without a JSON name in place, "-" left out);
/// a field whose `json` tag carries ",omitempty" is left out when zero or
/// empty (a record: all its fields zero). Raw values are written compacted,
/// an absent one as null; lists as arrays (an empty one as []), byte lists as
/// Base64 text. Fails on NaN or infinity and on a raw value that is not valid JSON.
Result<std::string> Encode(const record::Desc& desc, const void* record);

template <record::Described T>
Result<std::string> Encode(const T& rec) {
    return Encode(record::DescOf<T>(), &rec);
}

}  // namespace gw::json
