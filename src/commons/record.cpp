// Field access of any width, zero values, type names and the tag grammar.
#include "commons/record.hpp"

#include <cstring>

namespace gw::record {
namespace {

// The range test runs before the cast because the cast keeps only the low bits: 200 into an int8_t
// would turn into -56. On a misfit p is left untouched.
template <class T>
bool storeIf(void* p, std::int64_t v) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return false;
    }
    *static_cast<T*>(p) = static_cast<T>(v);
    return true;
}

// An unsigned v needs only the upper bound. 256 is refused for uint8_t, where the bare cast would
// store 0.
template <class T>
bool storeIfU(void* p, std::uint64_t v) {
    if (v > std::numeric_limits<T>::max()) {
        return false;
    }
    *static_cast<T*>(p) = static_cast<T>(v);
    return true;
}

}  // namespace

bool StoreInt(void* p, int bits, std::int64_t v) {
    switch (bits) {
        case 8:
            return storeIf<std::int8_t>(p, v);
        case 16:
            return storeIf<std::int16_t>(p, v);
        case 32:
            return storeIf<std::int32_t>(p, v);
        // Widths other than 8, 16 and 32 are taken as 64 bits and write eight bytes, so bits must
        // match the object behind p.
        default:
            return storeIf<std::int64_t>(p, v);
    }
}

bool StoreUint(void* p, int bits, std::uint64_t v) {
    switch (bits) {
        case 8:
            return storeIfU<std::uint8_t>(p, v);
        case 16:
            return storeIfU<std::uint16_t>(p, v);
        case 32:
            return storeIfU<std::uint32_t>(p, v);
        default:
            return storeIfU<std::uint64_t>(p, v);
    }
}

// Widening keeps the sign: an int8_t holding -1 comes back as -1, not 255.
std::int64_t LoadInt(const void* p, int bits) {
    switch (bits) {
        case 8:
            return *static_cast<const std::int8_t*>(p);
        case 16:
            return *static_cast<const std::int16_t*>(p);
        case 32:
            return *static_cast<const std::int32_t*>(p);
        default:
            return *static_cast<const std::int64_t*>(p);
    }
}

std::uint64_t LoadUint(const void* p, int bits) {
    switch (bits) {
        case 8:
            return *static_cast<const std::uint8_t*>(p);
        case 16:
            return *static_cast<const std::uint16_t*>(p);
        case 32:
            return *static_cast<const std::uint32_t*>(p);
        default:
            return *static_cast<const std::uint64_t*>(p);
    }
}

// Unlike the integer stores this reports no misfit. A 32-bit field rounds to the nearest float, so
// 0.1 does not read back as exactly the same double.
void StoreFloat(void* p, int bits, double v) {
    if (bits == 32) {
        *static_cast<float*>(p) = static_cast<float>(v);
    } else {
        *static_cast<double*>(p) = v;
    }
}

double LoadFloat(const void* p, int bits) {
    return bits == 32 ? *static_cast<const float*>(p) : *static_cast<const double*>(p);
}

// desc is read only for Record and list only for List, so each may be null for the other kinds.
bool IsZero(Kind kind, int bits, const Desc* desc, const ListOps* list, void* p) {
    switch (kind) {
        case Kind::Text:
            return static_cast<const std::string*>(p)->empty();
        case Kind::Bool:
            return !*static_cast<const bool*>(p);
        case Kind::Int:
            return LoadInt(p, bits) == 0;
        case Kind::Uint:
            return LoadUint(p, bits) == 0;
        case Kind::Float:
            // Negative zero compares equal to 0.0 and counts as zero; NaN does not.
            return LoadFloat(p, bits) == 0.0;
        case Kind::Raw:
            return !static_cast<const json::Raw*>(p)->present();
        case Kind::List:
            // Only the length matters: a list holding a single 0 is not zero.
            return list->size(p) == 0;
        case Kind::Record:
            for (const Field& f : desc->fields) {
                if (!IsZero(f, p)) {
                    return false;
                }
            }
            return true;
    }
    return true;
}

// Turns the record's address into the field's, so record must be of the type the Field was made
// for. Together with the Record case above, this recurses through nested records.
bool IsZero(const Field& f, void* record) {
    return IsZero(f.kind, f.bits, f.desc(), f.list, f.in(record));
}

// Restores the type's zero, not the tag's default: a field tagged default:"10" becomes 0.
void Reset(Kind kind, int bits, const Desc* desc, const ListOps* list, void* p) {
    switch (kind) {
        case Kind::Text:
            static_cast<std::string*>(p)->clear();
            break;
        case Kind::Bool:
            *static_cast<bool*>(p) = false;
            break;
        case Kind::Int:
            // Zero fits every width, so the result can be ignored.
            StoreInt(p, bits, 0);
            break;
        case Kind::Uint:
            StoreUint(p, bits, 0);
            break;
        case Kind::Float:
            StoreFloat(p, bits, 0.0);
            break;
        case Kind::Raw:
            static_cast<json::Raw*>(p)->Text.clear();
            break;
        case Kind::List:
            list->resize(p, 0);
            break;
        case Kind::Record:
            ResetRecord(*desc, p);
            break;
    }
}

// Recurses through Reset into nested records. Lists are emptied rather than walked, so the depth
// is bounded by how records nest by value.
void ResetRecord(const Desc& desc, void* record) {
    for (const Field& f : desc.fields) {
        Reset(f.kind, f.bits, f.desc(), f.list, f.in(record));
    }
}

std::string TypeName(Kind kind, int bits, const Desc* desc, const ListOps* list) {
    switch (kind) {
        case Kind::Text:
            return "string";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int" + std::to_string(bits);
        case Kind::Uint:
            return "uint" + std::to_string(bits);
        case Kind::Float:
            return "float" + std::to_string(bits);
        case Kind::Record:
            return desc != nullptr ? std::string(desc->name) : "record";
        case Kind::Raw:
            return "raw JSON";
        case Kind::List:
            if (list == nullptr) {
                return "list";
            }
            // ListOps describes one level of elements, hence the nullptr: a vector of uint8_t
            // gives "[]uint8", a vector of string vectors gives "[]list".
            return "[]" + TypeName(list->elemKind, list->elemBits, list->elemDesc(), nullptr);
    }
    return "value";
}

// The tag grammar: pairs of key:"value" separated by blanks. A key is a run of
// characters other than blanks, control characters, ':' and '"'; the value is
// a double-quoted text whose backslash escapes are kept as written except \"
// and \\. A malformed tail ends the lookup with nothing found.
std::string_view TagLookup(std::string_view tag, std::string_view key) {
    // The result is a view into tag, backslashes included, so tag's storage must outlive it.
    std::size_t i = 0;
    const std::size_t n = tag.size();
    while (i < n) {
        while (i < n && tag[i] == ' ') {
            ++i;
        }
        std::size_t start = i;
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would end the key.
        while (i<n&& static_cast<unsigned char>(tag[i])> ' ' && tag[i] != ':' && tag[i] != '"' &&
               tag[i] != 0x7f) {
            ++i;
        }
        // The length test comes before the reads of tag[i] and tag[i + 1]. Trailing blanks also
        // end here, with an empty key.
        if (i == start || i + 1 >= n || tag[i] != ':' || tag[i + 1] != '"') {
            return {};
        }
        std::string_view name = tag.substr(start, i - start);
        i += 2;  // past :"
        std::size_t valueStart = i;
        while (i < n && tag[i] != '"') {
            // Skipping the escaped character keeps \" from closing the value. A backslash as the
            // last character moves i to n + 1, so the check below must be >= rather than ==.
            if (tag[i] == '\\') {
                ++i;
            }
            ++i;
        }
        if (i >= n) {
            return {};
        }
        std::string_view value = tag.substr(valueStart, i - valueStart);
        ++i;  // past the closing quote
        // Compared only once the value is known to be closed. The first of duplicate keys wins,
        // and a key with an empty value looks the same as an absent one.
        if (name == key) {
            return value;
        }
    }
    return {};
}

FormatTag ParseFormatTag(std::string_view tag, std::string_view format) {
    FormatTag t;
    t.text = TagLookup(tag, format);
    const std::size_t comma = t.text.find(',');
    // With no comma, find gives npos and substr takes the whole text. For json:"port,a,b" the name
    // is "port" and the options are "a,b"; for json:",a" the name is empty.
    t.name = t.text.substr(0, comma);
    if (comma != std::string_view::npos) {
        t.options = t.text.substr(comma + 1);
    }
    return t;
}

bool FormatTag::Has(std::string_view option) const noexcept {
    for (std::string_view rest = options; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        // Compares whole items, so "ab" does not satisfy "a". Looking for "b" in "a,b" rejects
        // "a", drops two characters and then matches the rest.
        if (rest.substr(0, comma) == option) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace gw::record
