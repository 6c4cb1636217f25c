// The JSON decoder: validated text into a described record, mismatches reported once.
#include "commons/json/reader.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "commons/ascii.hpp"
#include "commons/base64.hpp"
#include "commons/json/fields.hpp"
#include "commons/json/scanner.hpp"

namespace gw::json {
namespace {

using record::Desc;
using record::Field;
using record::Kind;
using record::ListOps;

// Where a value sits in the record, for error texts only: built on the stack
// as the decoder descends, rendered only when a mismatch is reported.
struct Path {
    const Path* parent = nullptr;
    std::string_view name;  // a field's declared name, or empty for a list element
    std::size_t index = 0;  // a list element's index
};

void renderPath(std::string& out, const Path* p) {
    if (p == nullptr) {
        return;
    }
    renderPath(out, p->parent);
    if (p->name.empty()) {
        out += '[';
        out += std::to_string(p->index);
        out += ']';
        return;
    }
    if (p->parent != nullptr) {
        out += '.';
    }
    out += p->name;
}

struct Match {
    const Field* field = nullptr;
    void* addr = nullptr;
    int depth = INT_MAX;
};

// The exact key wins at the shallowest level (a record's own field over one
// of an embedded record), then the first in declaration order.
// `infos`, when given, holds what the tags of d's fields say, in field order.
void findExact(const Desc& d, void* rec, std::string_view key, int depth, Match& m,
               const fields::Info* infos = nullptr) {
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const Field& f = d.fields[i];
        const fields::Info info = infos != nullptr ? infos[i] : fields::Describe(f);
        if (info.skipped) {
            continue;
        }
        if (info.flattened) {
            if (depth + 1 < m.depth) {
                findExact(*f.desc(), f.in(rec), key, depth + 1, m);
            }
            continue;
        }
        if (depth < m.depth && info.key == key) {
            m = Match{&f, f.in(rec), depth};
        }
    }
}

// Otherwise the first field in declaration order whose key matches ignoring
// ASCII letter case.
bool findFold(const Desc& d, void* rec, std::string_view key, Match& m,
              const fields::Info* infos = nullptr) {
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const Field& f = d.fields[i];
        const fields::Info info = infos != nullptr ? infos[i] : fields::Describe(f);
        if (info.skipped) {
            continue;
        }
        if (info.flattened) {
            if (findFold(*f.desc(), f.in(rec), key, m)) {
                return true;
            }
            continue;
        }
        if (ascii::EqualFold(info.key, key)) {
            m = Match{&f, f.in(rec), 0};
            return true;
        }
    }
    return false;
}

// The JSON type of the validated value at text[pos], for error texts.
std::string describeValue(std::string_view text, std::size_t pos) {
    switch (text[pos]) {
        case '"':
            return "string";
        case '{':
            return "object";
        case '[':
            return "array";
        case 't':
        case 'f':
            return "bool";
        default:
            break;
    }
    // a number: its text holds only digits, signs, '.', 'e' and 'E'
    constexpr std::size_t kShown = 40;
    const std::size_t end = scan::SkipValue(text, pos);
    std::string d = "number ";
    if (end - pos > kShown) {
        d.append(text.substr(pos, kShown));
        d += "...";
    } else {
        d.append(text.substr(pos, end - pos));
    }
    return d;
}

// Decodes validated JSON; every value it meets is known to be well formed.
class Decoder {
  public:
    Decoder(std::string_view text, std::size_t start) : s(text), pos(start) {}

    // pos at '{'
    void object(const Desc& desc, void* rec, const Path* path) {
        ++pos;
        skipWs();
        if (s[pos] == '}') {
            ++pos;
            return;
        }
        for (;;) {
            const std::size_t begin = pos + 1;
            pos = scan::SkipValue(s, pos);
            const std::string_view key = keyText(s.substr(begin, pos - 1 - begin));
            skipWs();
            ++pos;  // ':'
            skipWs();
            const Match m = find(desc, rec, key);
            if (m.field == nullptr) {
                // keys that name no field are skipped
                pos = scan::SkipValue(s, pos);
            } else {
                const Field& f = *m.field;
                const Path here{path, f.name, 0};
                value(f.kind, f.bits, f.desc(), f.list, m.addr, &here);
            }
            skipWs();
            if (s[pos++] == '}') {
                return;
            }
            skipWs();
        }
    }

    // The members of the top-level object, as the scanner recorded them.
    void members(const Desc& desc, void* rec, const scan::Members& top) {
        // the tags of the record's own fields, read once rather than per key
        std::array<fields::Info, 32> room;
        const fields::Info* infos = nullptr;
        if (desc.fields.size() <= room.size()) {
            for (std::size_t i = 0; i < desc.fields.size(); ++i) {
                room[i] = fields::Describe(desc.fields[i]);
            }
            infos = room.data();
        }
        for (std::size_t i = 0; i < top.count; ++i) {
            const scan::Member& member = top.room[i];
            const std::string_view key =
                keyText(s.substr(member.key.begin, member.key.end - member.key.begin));
            const Match m = find(desc, rec, key, infos);
            if (m.field == nullptr) {
                continue;  // keys that name no field are skipped
            }
            const Field& f = *m.field;
            if (f.kind == Kind::Raw && s[member.value.begin] != 'n') {
                // the value's extent is known: copy its text once
                static_cast<Raw*>(m.addr)->Text.assign(s.data() + member.value.begin,
                                                       member.value.end - member.value.begin);
                continue;
            }
            pos = member.value.begin;
            const Path here{nullptr, f.name, 0};
            value(f.kind, f.bits, f.desc(), f.list, m.addr, &here);
        }
    }

    Result<void> takeError() {
        if (first) {
            return std::move(*first);
        }
        return Ok();
    }

  private:
    std::string_view s;
    std::size_t pos;
    std::optional<Err> first;  // the first mismatch; later ones are not reported
    std::string keyBuf;        // an object key that needed unescaping

    void skipWs() noexcept {
        while (pos < s.size() && scan::IsSpace(s[pos])) {
            ++pos;
        }
    }

    static Match find(const Desc& desc, void* rec, std::string_view key,
                      const fields::Info* infos = nullptr) {
        Match m;
        findExact(desc, rec, key, 0, m, infos);
        if (m.field == nullptr) {
            findFold(desc, rec, key, m, infos);
        }
        return m;
    }

    // An object key's literal as text, escapes decoded.
    std::string_view keyText(std::string_view lit) {
        for (char c : lit) {
            if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
                keyBuf.clear();
                scan::AppendUnescaped(keyBuf, lit);
                return keyBuf;
            }
        }
        return lit;
    }

    // Records the mismatch (if it is the first) and skips the value.
    void mismatch(const Path* path, Kind kind, int bits, const Desc* desc, const ListOps* list) {
        if (!first) {
            std::string msg = "json: cannot decode ";
            msg += describeValue(s, pos);
            msg += " into field \"";
            renderPath(msg, path);
            msg += "\" of type ";
            msg += record::TypeName(kind, bits, desc, list);
            first = Err(std::move(msg));
        }
        pos = scan::SkipValue(s, pos);
    }

    [[nodiscard]] std::string_view numberText() const {
        return s.substr(pos, scan::SkipValue(s, pos) - pos);
    }

    void value(Kind kind, int bits, const Desc* desc, const ListOps* list, void* p,
               const Path* path) {
        const char c = s[pos];
        if (c == 'n') {
            // null empties a raw value or a list and leaves everything else as it was
            pos += 4;
            if (kind == Kind::Raw) {
                static_cast<Raw*>(p)->Text.clear();
            } else if (kind == Kind::List && list != nullptr) {
                list->resize(p, 0);
            }
            return;
        }
        switch (kind) {
            case Kind::Raw: {
                const std::size_t end = scan::SkipValue(s, pos);
                static_cast<Raw*>(p)->Text.assign(s.data() + pos, end - pos);
                pos = end;
                return;
            }
            case Kind::Text:
                if (c == '"') {
                    const std::size_t begin = pos + 1;
                    pos = scan::SkipValue(s, pos);
                    auto* out = static_cast<std::string*>(p);
                    out->clear();
                    scan::AppendUnescaped(*out, s.substr(begin, pos - 1 - begin));
                    return;
                }
                break;
            case Kind::Bool:
                if (c == 't' || c == 'f') {
                    *static_cast<bool*>(p) = c == 't';
                    pos += c == 't' ? 4 : 5;
                    return;
                }
                break;
            case Kind::Int:
            case Kind::Uint:
                if ((c == '-' || (c >= '0' && c <= '9')) && integer(kind, bits, p)) {
                    return;
                }
                break;
            case Kind::Float:
                if ((c == '-' || (c >= '0' && c <= '9')) && floating(bits, p)) {
                    return;
                }
                break;
            case Kind::Record:
                if (c == '{') {
                    object(*desc, p, path);
                    return;
                }
                break;
            case Kind::List:
                if (c == '[' && list != nullptr) {
                    elements(*list, p, path);
                    return;
                }
                if (c == '"' && list != nullptr && list->elemKind == Kind::Uint &&
                    list->elemBits == 8 && bytes(*list, p)) {
                    return;  // a byte list is written as Base64 text
                }
                break;
        }
        mismatch(path, kind, bits, desc, list);
    }

    // Integers take only whole decimal numbers within the field's range.
    bool integer(Kind kind, int bits, void* p) {
        const std::string_view t = numberText();
        if (t.find_first_of(".eE") != std::string_view::npos) {
            return false;
        }
        const char* b = t.data();
        const char* e = t.data() + t.size();
        bool stored = false;
        if (kind == Kind::Int) {
            std::int64_t v = 0;
            const auto r = std::from_chars(b, e, v);
            stored = r.ec == std::errc() && r.ptr == e && record::StoreInt(p, bits, v);
        } else {
            std::uint64_t v = 0;
            // from_chars takes no sign for unsigned types, so -0 and -1 fail here
            const auto r = std::from_chars(b, e, v);
            stored = r.ec == std::errc() && r.ptr == e && record::StoreUint(p, bits, v);
        }
        if (stored) {
            pos += t.size();
        }
        return stored;
    }

    bool floating(int bits, void* p) {
        const std::string_view t = numberText();
        double v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ptr != t.data() + t.size()) {
            return false;
        }
        if (r.ec == std::errc::result_out_of_range) {
            // too small to represent reads as zero; too large does not fit
            if (std::isinf(std::strtod(std::string(t).c_str(), nullptr))) {
                return false;
            }
            v = t[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
        if (bits == 32 && std::isinf(static_cast<float>(v))) {
            return false;
        }
        record::StoreFloat(p, bits, v);
        pos += t.size();
        return true;
    }

    // pos at a string: standard Base64 with padding into a byte list.
    bool bytes(const ListOps& list, void* p) {
        const std::size_t end = scan::SkipValue(s, pos);
        std::string_view lit = s.substr(pos + 1, end - pos - 2);
        std::string unescaped;
        if (lit.find('\\') != std::string_view::npos) {
            scan::AppendUnescaped(unescaped, lit);
            lit = unescaped;
        }
        const std::optional<std::string> out = base64::DecodeStrict(lit);
        if (!out) {
            return false;
        }
        list.resize(p, out->size());
        for (std::size_t i = 0; i < out->size(); ++i) {
            *static_cast<char*>(list.at(p, i)) = (*out)[i];
        }
        pos = end;
        return true;
    }

    // pos at '['; a list is replaced by the array's elements, and a null
    // element leaves its element at the zero value.
    void elements(const ListOps& list, void* p, const Path* path) {
        list.resize(p, 0);
        ++pos;
        skipWs();
        if (s[pos] == ']') {
            ++pos;
            return;
        }
        const Desc* elemDesc = list.elemDesc();
        for (std::size_t i = 0;; ++i) {
            list.resize(p, i + 1);
            const Path here{path, {}, i};
            value(list.elemKind, list.elemBits, elemDesc, nullptr, list.at(p, i), &here);
            skipWs();
            if (s[pos++] == ']') {
                return;
            }
            skipWs();
        }
    }
};

Result<void> decode(std::string_view text, const Desc& desc, void* rec, bool whole) {
    std::array<scan::Member, 32> room;  // enough for envelopes, bodies and settings records
    scan::Members top{room};
    auto span = whole ? scan::Whole(text, &top) : scan::First(text, &top);
    if (!span) {
        return span.error();
    }
    const char c = text[span->begin];
    if (c == 'n') {
        return Ok();  // a top-level null leaves the record as it is
    }
    if (c != '{') {
        // only an object can fill a record
        std::string msg = "json: cannot decode ";
        msg += describeValue(text.substr(0, span->end), span->begin);
        msg += " into value of type ";
        msg += desc.name;
        msg += " (expected an object)";
        return Err(std::move(msg));
    }
    Decoder d(text.substr(0, span->end), span->begin);
    if (top.complete) {
        d.members(desc, rec, top);
    } else {
        d.object(desc, rec, nullptr);
    }
    return d.takeError();
}

}  // namespace

Result<void> DecodeFirst(std::string_view text, const record::Desc& desc, void* record) {
    return decode(text, desc, record, false);
}

Result<void> Decode(std::string_view text, const record::Desc& desc, void* record) {
    return decode(text, desc, record, true);
}

Result<std::size_t> ScanFirst(std::string_view text) {
    auto span = scan::First(text);
    if (!span) {
        return span.error();
    }
    return span->end;
}

}  // namespace gw::json
