// The TOML reader of the settings loader: a toml++ table decoded into a described record.
#include "commons/config/toml.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "commons/config/text.hpp"

namespace gw::configurator::toml {
namespace {

using record::Kind;

// Fields in declaration order under their keys (the name part of the `toml`
// annotation, else the declared name); the fields of an embedded record
// without a `toml` name stand in place, in the enclosing table.
void collect(const record::Desc& desc, void* rec,
             std::vector<std::pair<std::string, Target>>& out) {
    for (const record::Field& f : desc.fields) {
        const std::string_view name = record::ParseFormatTag(f.tag, "toml").name;
        // An embedded record with a toml name is not flattened; it takes the other branch and
        // expects a table under that name.
        if (f.embedded && f.kind == Kind::Record && name.empty()) {
            collect(*f.desc(), f.in(rec), out);
        } else {
            // The Target points into the record itself, so decoding through it writes the field in
            // place. The record must outlive the collected list.
            out.emplace_back(std::string(name.empty() ? f.name : name), Target::OfField(f, rec));
        }
    }
}

std::string typeName(const Target& t) {
    return record::TypeName(t.kind, t.bits, t.desc, t.list);
}

std::string nodeName(const ::toml::node& n) {
    switch (n.type()) {
        case ::toml::node_type::string:
            return "string";
        case ::toml::node_type::integer:
            return "integer";
        case ::toml::node_type::floating_point:
            return "float";
        case ::toml::node_type::boolean:
            return "boolean";
        case ::toml::node_type::date:
            return "date";
        case ::toml::node_type::time:
            return "time";
        case ::toml::node_type::date_time:
            return "date-time";
        case ::toml::node_type::table:
            return "table";
        case ::toml::node_type::array:
            return "array";
        case ::toml::node_type::none:
            break;
    }
    return "value";
}

Err mismatch(const ::toml::node& n, const std::string& key, const Target& t) {
    return Err("toml: line " + std::to_string(n.source().begin.line) + ": cannot decode " +
               nodeName(n) + " into " + typeName(t) + " (key " + key + ")");
}

// Declared ahead because table and into call each other for nested tables.
Result<void> into(const ::toml::node& n, const std::string& key, const Target& t);

Result<void> table(const ::toml::table& tbl, const record::Desc& desc, void* rec) {
    std::vector<std::pair<std::string, Target>> fields;
    collect(desc, rec, fields);
    for (auto&& [k, v] : tbl) {
        const std::string_view key = k.str();
        const Target* match = nullptr;
        for (const auto& [name, t] : fields) {
            if (name == key) {
                match = &t;
                break;
            }
            // The first match that ignores case is only remembered while the search goes on, since
            // a later exact match must win. With the fields "name" and "Name", the key "Name"
            // first matches "name" and then settles on "Name".
            if (match == nullptr && EqualFold(name, key)) {
                match = &t;
            }
        }
        if (match == nullptr) {
            continue;  // a key that names no field
        }
        // The first value that fails ends the table; fields decoded before it keep their new
        // values.
        if (auto r = into(v, std::string(key), *match); !r) {
            return r;
        }
    }
    return Ok();
}

Result<void> into(const ::toml::node& n, const std::string& key, const Target& t) {
    switch (t.kind) {
        case Kind::Text:
            if (!n.is_string()) {
                return mismatch(n, key, t);
            }
            *static_cast<std::string*>(t.p) = n.as_string()->get();
            return Ok();
        case Kind::Bool:
            if (!n.is_boolean()) {
                return mismatch(n, key, t);
            }
            *static_cast<bool*>(t.p) = n.as_boolean()->get();
            return Ok();
        case Kind::Int:
            // The field's width goes along with the value, and a refusal by StoreInt is reported
            // in the same way as a wrong type.
            if (!n.is_integer() || !record::StoreInt(t.p, t.bits, n.as_integer()->get())) {
                return mismatch(n, key, t);
            }
            return Ok();
        case Kind::Uint: {
            // TOML integers are signed 64-bit: a negative one fits no unsigned field.
            if (!n.is_integer() || n.as_integer()->get() < 0 ||
                !record::StoreUint(t.p, t.bits,
                                   static_cast<std::uint64_t>(n.as_integer()->get()))) {
                return mismatch(n, key, t);
            }
            return Ok();
        }
        case Kind::Float: {
            double v = 0;
            if (n.is_floating_point()) {
                v = n.as_floating_point()->get();
            } else if (n.is_integer()) {
                v = static_cast<double>(n.as_integer()->get());
            } else {
                return mismatch(n, key, t);
            }
            // A finite value such as 1e39 is beyond the range of a 32-bit float and is refused
            // before it is narrowed. Infinities and NaN pass, because a float can hold them.
            if (t.bits == 32 && std::isfinite(v) &&
                std::fabs(v) > std::numeric_limits<float>::max()) {
                return mismatch(n, key, t);
            }
            record::StoreFloat(t.p, t.bits, v);
            return Ok();
        }
        case Kind::Record:
            if (!n.is_table()) {
                return mismatch(n, key, t);
            }
            return table(*n.as_table(), *t.desc, t.p);
        case Kind::List: {
            if (!n.is_array() || t.list == nullptr) {
                return mismatch(n, key, t);
            }
            const ::toml::array& arr = *n.as_array();
            // Emptying the list first drops elements from an earlier file, so a later file's array
            // replaces the list instead of merging into old elements. Without it, a key missing
            // from a table in the array would leave the old element's value standing.
            t.list->resize(t.p, 0);
            t.list->resize(t.p, arr.size());
            for (std::size_t i = 0; i < arr.size(); ++i) {
                // The list has its final size before any element address is taken. An array inside
                // an array ends in a mismatch, because OfElement gives its target no list access.
                if (auto r = into(arr[i], key, Target::OfElement(*t.list, t.p, i)); !r) {
                    return r;
                }
            }
            return Ok();
        }
        case Kind::Raw:
            return mismatch(n, key, t);
    }
    return mismatch(n, key, t);
}

}  // namespace

Result<void> Decode(std::string_view text, const Target& target) {
    if (target.kind != Kind::Record) {
        return Err("toml: only a record can be decoded");
    }
    // TOML allows no control characters but tab and line ends anywhere in a document;
    // refuse them here, because toml++'s key parser asserts on some of them instead of
    // reporting a parse error.
    int line = 1;
    for (const char c : text) {
        // Where char is signed, bytes of 0x80 and above would be negative and count as control
        // characters; the unsigned value lets UTF-8 text through.
        const auto b = static_cast<unsigned char>(c);
        if (b == '\n') {
            ++line;
        } else if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            // The two hex digits are the high and low half of the byte, so 0x1b is split into 1
            // and b. The line number counts the newlines passed so far, starting from 1.
            return Err("toml: line " + std::to_string(line) + ": control character 0x" +
                       hex[b >> 4] + hex[b & 0xf] + " is not allowed");
        }
    }
    // Syntax errors from toml++ arrive as exceptions and are turned into an Err here, so callers
    // see a Result either way. Type mismatches come back from table as ordinary results.
    try {
        ::toml::table tbl = ::toml::parse(text);
        return table(tbl, *target.desc, target.p);
    } catch (const ::toml::parse_error& e) {
        return Err("toml: line " + std::to_string(e.source().begin.line) + ": " +
                   std::string(e.description()));
    }
}

}  // namespace gw::configurator::toml
