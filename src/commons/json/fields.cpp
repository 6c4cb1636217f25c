#include "commons/json/fields.hpp"

namespace gw::json::fields {
namespace {

std::string_view jsonTag(const record::Field& f) {
    return record::TagLookup(f.tag, "json");
}

}  // namespace

Info Describe(const record::Field& f) {
    const std::string_view tag = jsonTag(f);
    const std::size_t comma = tag.find(',');
    const std::string_view name = tag.substr(0, comma);
    Info info;
    info.key = name.empty() ? f.name : name;
    info.skipped = tag == "-";
    info.flattened = f.embedded && f.kind == record::Kind::Record && name.empty();
    for (std::string_view rest = comma == std::string_view::npos ? "" : tag.substr(comma + 1);
         !rest.empty();) {
        const std::size_t next = rest.find(',');
        if (rest.substr(0, next) == "omitempty") {
            info.omitEmpty = true;
        }
        rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    }
    return info;
}

std::string_view Key(const record::Field& f) {
    std::string_view tag = jsonTag(f);
    std::string_view name = tag.substr(0, tag.find(','));
    return name.empty() ? f.name : name;
}

bool Skipped(const record::Field& f) {
    return jsonTag(f) == "-";
}

bool HasOption(const record::Field& f, std::string_view opt) {
    std::string_view tag = jsonTag(f);
    std::size_t comma = tag.find(',');
    while (comma != std::string_view::npos) {
        tag.remove_prefix(comma + 1);
        comma = tag.find(',');
        if (tag.substr(0, comma) == opt) {
            return true;
        }
    }
    return false;
}

bool Flattened(const record::Field& f) {
    if (!f.embedded || f.kind != record::Kind::Record) {
        return false;
    }
    std::string_view tag = jsonTag(f);
    return tag.substr(0, tag.find(',')).empty();
}


}  // namespace gw::json::fields
