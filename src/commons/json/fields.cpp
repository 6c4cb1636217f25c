// What a field's `json` tag says, read in one pass.
#include "commons/json/fields.hpp"

namespace gw::json::fields {

Info Describe(const record::Field& f) {
    const record::FormatTag tag = record::ParseFormatTag(f.tag, "json");
    Info info;
    info.key = tag.name.empty() ? f.name : tag.name;
    info.skipped = tag.text == "-";
    info.flattened = f.embedded && f.kind == record::Kind::Record && tag.name.empty();
    info.omitEmpty = tag.Has("omitempty");
    return info;
}

}  // namespace gw::json::fields
