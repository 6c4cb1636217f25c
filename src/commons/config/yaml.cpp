#include "commons/config/yaml.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "commons/ascii.hpp"

namespace gw::configurator::yaml {
namespace {

using record::Kind;

constexpr std::string_view tagStr = "tag:yaml.org,2002:str";
constexpr std::string_view tagInt = "tag:yaml.org,2002:int";
constexpr std::string_view tagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view tagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view tagNull = "tag:yaml.org,2002:null";

// Settings documents are small; these bound what aliases and merges can make
// a hostile document cost (an alias may name a node that contains itself).
constexpr int maxDepth = 200;
constexpr std::size_t maxNodes = 100'000;

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
    for (std::string_view v : set) {
        if (s == v) {
            return true;
        }
    }
    return false;
}

// Digits of one base, at least one, as a magnitude; nothing on overflow or a bad digit.
std::optional<std::uint64_t> magnitude(std::string_view s, int base) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto ubase = static_cast<std::uint64_t>(base);
    for (char c : s) {
        const int d = ascii::HexValue(c);
        if (d < 0 || d >= base) {
            return std::nullopt;
        }
        if (v >
            (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / ubase) {
            return std::nullopt;
        }
        v = v * ubase + static_cast<std::uint64_t>(d);
    }
    return v;
}

// The magnitude after the base prefix: "0x" hexadecimal, a leading "0" octal
// ("0" alone is zero), otherwise decimal.
std::optional<std::uint64_t> prefixedMagnitude(std::string_view s) {
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
        return magnitude(s.substr(2), 16);
    }
    if (s.size() >= 2 && s[0] == '0') {
        return magnitude(s.substr(1), 8);
    }
    return magnitude(s, 10);
}

std::optional<std::int64_t> signedFrom(bool negative, std::optional<std::uint64_t> m) {
    if (!m) {
        return std::nullopt;
    }
    constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*m > maxPos + 1) {
            return std::nullopt;
        }
        return *m == maxPos + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(*m);
    }
    if (*m > maxPos) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*m);
}

// A signed integer with an optional sign, in the given base (0: by prefix).
std::optional<std::int64_t> parseSigned(std::string_view s, int base) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    return signedFrom(negative, base == 0 ? prefixedMagnitude(s) : magnitude(s, base));
}

// An unsigned integer: no sign at all.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, int base) {
    if (s.empty() || s[0] == '+' || s[0] == '-') {
        return std::nullopt;
    }
    return base == 0 ? prefixedMagnitude(s) : magnitude(s, base);
}

// [sign] digits [. digits] [(e|E)(+|-) digits], with at least one digit after
// a point, or at least one digit when there is none.
bool floatPattern(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t intDigits = 0;
    while (i < n && ascii::IsDigit(s[i])) {
        ++i, ++intDigits;
    }
    if (i < n && s[i] == '.') {
        ++i;
        std::size_t fracDigits = 0;
        while (i < n && ascii::IsDigit(s[i])) {
            ++i, ++fracDigits;
        }
        if (fracDigits == 0) {
            return false;
        }
    } else if (intDigits == 0) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i >= n || (s[i] != '+' && s[i] != '-')) {
            return false;
        }
        ++i;
        std::size_t expDigits = 0;
        while (i < n && ascii::IsDigit(s[i])) {
            ++i, ++expDigits;
        }
        if (expDigits == 0) {
            return false;
        }
    }
    return i == n;
}

// A decimal float that strtod reads whole and that does not overflow.
std::optional<double> parseFloat(const std::string& s) {
    if (s.empty()) {
        return std::nullopt;
    }
    // Only decimal forms reach here; strtod's hexadecimal and inf/nan forms
    // cannot, since the callers checked the first character or the pattern.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) {
        return std::nullopt;
    }
    if (errno == ERANGE && std::isinf(v)) {
        return std::nullopt;
    }
    return v;
}

Scalar ofBool(bool v) {
    return Scalar{Scalar::Type::Bool, v, 0, 0, 0};
}

Scalar ofInt(std::int64_t v) {
    return Scalar{Scalar::Type::Int, false, v, 0, 0};
}

Scalar ofUint(std::uint64_t v) {
    return Scalar{Scalar::Type::Uint, false, 0, v, 0};
}

Scalar ofFloat(double v) {
    return Scalar{Scalar::Type::Float, false, 0, 0, v};
}

Scalar ofText() {
    return Scalar{Scalar::Type::Text, false, 0, 0, 0};
}

std::string typeName(const Target& t) { return record::TypeName(t.kind, t.bits, t.desc, t.list); }

std::string scalarTag(const Scalar& s) {
    switch (s.type) {
        case Scalar::Type::Null:
            return "!!null";
        case Scalar::Type::Bool:
            return "!!bool";
        case Scalar::Type::Int:
        case Scalar::Type::Uint:
            return "!!int";
        case Scalar::Type::Float:
            return "!!float";
        case Scalar::Type::Text:
            return "!!str";
    }
    return "!!str";
}

std::string_view nameOption(std::string_view tag, std::string_view* options) {
    const std::size_t comma = tag.find(',');
    if (comma == std::string_view::npos) {
        *options = {};
        return tag;
    }
    *options = tag.substr(comma + 1);
    return tag.substr(0, comma);
}

bool hasOption(std::string_view options, std::string_view option) {
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        if (options.substr(0, comma) == option) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        options.remove_prefix(comma + 1);
    }
    return false;
}

// A field's mapping key and whether its record is read inline.
struct KeyInfo {
    std::string key;
    bool inlined = false;
};

KeyInfo keyOf(const record::Field& f) {
    std::string_view tag = record::TagLookup(f.tag, "yaml");
    if (tag.empty() && f.tag.find(':') == std::string_view::npos && !f.tag.empty()) {
        return KeyInfo{std::string(f.tag), false};
    }
    std::string_view options;
    std::string_view name = nameOption(tag, &options);
    KeyInfo info{name.empty() ? ascii::ToLower(f.name) : std::string(name), hasOption(options, "inline")};
    info.inlined = info.inlined && f.kind == Kind::Record;
    return info;
}

// ---- the document tree, built from yaml-cpp's parser events ----
//
// yaml-cpp's own node builder is not used: on some malformed input (a ","
// where a block node should start) its parser loops for ever, emitting
// events, so the builder below stops it after a bound on the event count.

struct DocNode {
    enum class Type : std::uint8_t { Null, Scalar, Seq, Map };
    Type type = Type::Null;
    std::string tag;    // "?" plain, "!" quoted, else the resolved tag
    std::string value;  // Scalar
    std::size_t line = 0;
    std::vector<const DocNode*> items;  // Seq: entries; Map: key, value, key, value, ...
};

struct TooManyEvents {};

class Builder final : public YAML::EventHandler {
  public:
    explicit Builder(std::size_t limit) : limit(limit) {}

    std::deque<DocNode> arena;  // owns every node; aliases point into it (cycles included)
    std::vector<const DocNode*> docs;

    void OnDocumentStart(const YAML::Mark&) override {
        tick();
        anchors.clear();
        stack.clear();
    }

    void OnDocumentEnd() override { tick(); }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        make(DocNode::Type::Null, mark, {}, anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        tick();
        if (anchor >= anchors.size() || anchors[anchor] == nullptr) {
            throw YAML::ParserException(mark, "unknown anchor");
        }
        attach(anchors[anchor]);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        make(DocNode::Type::Scalar, mark, tag, anchor)->value = value;
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        stack.push_back(make(DocNode::Type::Seq, mark, tag, anchor));
    }

    void OnSequenceEnd() override { pop(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        stack.push_back(make(DocNode::Type::Map, mark, tag, anchor));
    }

    void OnMapEnd() override { pop(); }

  private:
    std::size_t limit;
    std::size_t events = 0;
    std::vector<const DocNode*> anchors;  // by yaml-cpp's anchor number
    std::vector<DocNode*> stack;          // open sequences and mappings

    void tick() {
        if (++events > limit) {
            throw TooManyEvents{};
        }
    }

    void pop() {
        tick();
        if (!stack.empty()) {
            stack.pop_back();
        }
    }

    void attach(const DocNode* n) {
        if (stack.empty()) {
            docs.push_back(n);
        } else {
            stack.back()->items.push_back(n);
        }
    }

    DocNode* make(DocNode::Type type, const YAML::Mark& mark, const std::string& tag,
                  YAML::anchor_t anchor) {
        tick();
        DocNode& n = arena.emplace_back();
        n.type = type;
        n.tag = tag;
        n.line = mark.line >= 0 ? static_cast<std::size_t>(mark.line) + 1 : 0;
        if (anchor != YAML::NullAnchor) {
            if (anchor >= anchors.size()) {
                anchors.resize(anchor + 1, nullptr);
            }
            anchors[anchor] = &n;
        }
        attach(&n);
        return &n;
    }
};

bool isMergeKey(const DocNode& key) {
    return key.type == DocNode::Type::Scalar && key.tag == "?" && key.value == "<<";
}

class Decoder {
  public:
    std::optional<Err> first;

    void into(const DocNode& n, const Target& t, int depth) {
        if (!budget(n, depth)) {
            return;
        }
        switch (n.type) {
            case DocNode::Type::Null:
                // Null gives every kind its zero value; a record is reset field by field.
                t.Reset();
                return;
            case DocNode::Type::Map:
                if (t.kind != Kind::Record) {
                    return fail(n, "cannot decode !!map into " + typeName(t));
                }
                return mapping(n, *t.desc, t.p, depth + 1);
            case DocNode::Type::Seq:
                if (t.kind != Kind::List || t.list == nullptr) {
                    return fail(n, "cannot decode !!seq into " + typeName(t));
                }
                return sequence(n, t, depth);
            case DocNode::Type::Scalar:
                return scalar(n, t);
        }
    }

  private:
    std::size_t nodes = 0;

    bool budget(const DocNode& n, int depth) {
        if (depth > maxDepth) {
            fail(n, "document nested too deeply");
            return false;
        }
        if (++nodes > maxNodes) {
            fail(n, "document too large after expanding aliases and merges");
            return false;
        }
        return true;
    }

    void fail(const DocNode& n, const std::string& text) {
        if (!first) {
            first = Err("yaml: line " + std::to_string(n.line) + ": " + text);
        }
    }

    void sequence(const DocNode& n, const Target& t, int depth) {
        // A sequence replaces the list: fresh elements, one per entry.
        t.list->resize(t.p, 0);
        t.list->resize(t.p, n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            into(*n.items[i], Target::OfElement(*t.list, t.p, i), depth + 1);
        }
    }

    // The field of `desc` (inline records searched in place) that `key` names.
    std::optional<Target> find(const record::Desc& desc, void* rec, const std::string& key) {
        for (const record::Field& f : desc.fields) {
            const KeyInfo info = keyOf(f);
            if (info.inlined) {
                if (auto t = find(*f.desc(), f.in(rec), key)) {
                    return t;
                }
                continue;
            }
            if (info.key == key) {
                return Target::OfField(f, rec);
            }
        }
        return std::nullopt;
    }

    void merge(const DocNode& value, const record::Desc& desc, void* rec, int depth) {
        if (value.type == DocNode::Type::Map) {
            return mapping(value, desc, rec, depth + 1);
        }
        if (value.type == DocNode::Type::Seq) {
            // Earlier mappings of the list win over later ones: apply them last.
            for (std::size_t i = value.items.size(); i-- > 0;) {
                const DocNode& m = *value.items[i];
                if (m.type != DocNode::Type::Map) {
                    return fail(m, "map merge requires map or sequence of maps as the value");
                }
                mapping(m, desc, rec, depth + 1);
            }
            return;
        }
        fail(value, "map merge requires map or sequence of maps as the value");
    }

    void mapping(const DocNode& n, const record::Desc& desc, void* rec, int depth) {
        if (!budget(n, depth)) {
            return;
        }
        const std::size_t pairs = n.items.size() / 2;
        // Merged entries first, so that the mapping's own keys override them.
        for (std::size_t i = 0; i < pairs; ++i) {
            if (isMergeKey(*n.items[2 * i])) {
                merge(*n.items[2 * i + 1], desc, rec, depth);
            }
        }
        for (std::size_t i = 0; i < pairs; ++i) {
            const DocNode& key = *n.items[2 * i];
            if (isMergeKey(key) || key.type == DocNode::Type::Seq ||
                key.type == DocNode::Type::Map) {
                continue;  // a mapping or sequence as key names no field
            }
            if (auto t = find(desc, rec, key.value)) {
                into(*n.items[2 * i + 1], *t, depth + 1);
            }
        }
    }

    std::optional<Scalar> resolve(const DocNode& n) {
        const std::string& tag = n.tag;
        const std::string& text = n.value;
        if (tag == "?") {
            return ResolvePlain(text);
        }
        if (tag == "!" || tag == tagStr) {
            return ofText();  // quoted, or forced to text
        }
        if (tag == tagInt || tag == tagFloat || tag == tagBool || tag == tagNull) {
            Scalar s = ResolvePlain(text);
            const bool isInt = s.type == Scalar::Type::Int || s.type == Scalar::Type::Uint;
            if (tag == tagFloat && isInt) {
                return ofFloat(s.type == Scalar::Type::Int ? static_cast<double>(s.i)
                                                           : static_cast<double>(s.u));
            }
            const bool ok = (tag == tagInt && isInt) ||
                            (tag == tagFloat && s.type == Scalar::Type::Float) ||
                            (tag == tagBool && s.type == Scalar::Type::Bool) ||
                            (tag == tagNull && s.type == Scalar::Type::Null);
            if (!ok) {
                fail(n, "cannot decode " + scalarTag(s) + " `" + text + "` as " + tag);
                return std::nullopt;
            }
            return s;
        }
        return ofText();  // other tags: the text as written
    }

    void scalar(const DocNode& n, const Target& t) {
        const std::optional<Scalar> resolved = resolve(n);
        if (!resolved) {
            return;
        }
        const Scalar& s = *resolved;
        if (s.type == Scalar::Type::Null) {
            t.Reset();
            return;
        }
        if (!store(s, n.value, t)) {
            fail(n, "cannot decode " + scalarTag(s) + " `" + n.value + "` into " + typeName(t));
        }
    }

    static bool store(const Scalar& s, const std::string& text, const Target& t) {
        switch (t.kind) {
            case Kind::Text:
                *static_cast<std::string*>(t.p) = text;  // the scalar as written, any type
                return true;
            case Kind::Bool:
                if (s.type != Scalar::Type::Bool) {
                    return false;
                }
                *static_cast<bool*>(t.p) = s.b;
                return true;
            case Kind::Int:
                switch (s.type) {
                    case Scalar::Type::Int:
                        return record::StoreInt(t.p, t.bits, s.i);
                    case Scalar::Type::Float: {
                        // Truncated toward zero, when the result fits.
                        const double v = std::trunc(s.f);
                        if (!(v >= -0x1p63 && v < 0x1p63)) {
                            return false;
                        }
                        return record::StoreInt(t.p, t.bits, static_cast<std::int64_t>(v));
                    }
                    default:
                        return false;
                }
            case Kind::Uint:
                switch (s.type) {
                    case Scalar::Type::Int:
                        return s.i >= 0 &&
                               record::StoreUint(t.p, t.bits, static_cast<std::uint64_t>(s.i));
                    case Scalar::Type::Uint:
                        return record::StoreUint(t.p, t.bits, s.u);
                    case Scalar::Type::Float: {
                        // Truncated toward zero, when the result is not negative and fits.
                        const double v = std::trunc(s.f);
                        if (!(v >= 0 && v < 0x1p64)) {
                            return false;
                        }
                        return record::StoreUint(t.p, t.bits, static_cast<std::uint64_t>(v));
                    }
                    default:
                        return false;
                }
            case Kind::Float:
                switch (s.type) {
                    case Scalar::Type::Int:
                        record::StoreFloat(t.p, t.bits, static_cast<double>(s.i));
                        return true;
                    case Scalar::Type::Uint:
                        record::StoreFloat(t.p, t.bits, static_cast<double>(s.u));
                        return true;
                    case Scalar::Type::Float:
                        record::StoreFloat(t.p, t.bits, s.f);
                        return true;
                    default:
                        return false;
                }
            case Kind::Record:
            case Kind::List:
            case Kind::Raw:
                return false;
        }
        return false;
    }
};

// yaml-cpp reads text such as "[::1]:8080" as two documents without any
// document marker between them; YAML has no such form, so it is refused.
bool hasDocumentMarker(std::string_view text) {
    for (std::string_view marker : {"---", "..."}) {
        for (std::size_t at = text.find(marker); at != std::string_view::npos;
             at = text.find(marker, at + 1)) {
            if (at == 0 || text[at - 1] == '\n') {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Scalar ResolvePlain(std::string_view s) {
    if (oneOf(s, {"", "~", "null", "Null", "NULL"})) {
        return Scalar{};
    }
    if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        return ofBool(true);
    }
    if (oneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        return ofBool(false);
    }
    if (oneOf(s, {".nan", ".NaN", ".NAN"})) {
        return ofFloat(std::numeric_limits<double>::quiet_NaN());
    }
    if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
        return ofFloat(std::numeric_limits<double>::infinity());
    }
    if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
        return ofFloat(-std::numeric_limits<double>::infinity());
    }
    const char c = s[0];
    if (ascii::IsDigit(c) || c == '+' || c == '-') {
        std::string plain;
        plain.reserve(s.size());
        for (char ch : s) {
            if (ch != '_') {
                plain += ch;
            }
        }
        if (auto v = parseSigned(plain, 0)) {
            return ofInt(*v);
        }
        if (auto v = parseUnsigned(plain, 0)) {
            return ofUint(*v);
        }
        if (floatPattern(plain)) {
            if (auto v = parseFloat(plain)) {
                return ofFloat(*v);
            }
        }
        const std::string_view p = plain;
        if (p.starts_with("0b")) {
            if (auto v = parseSigned(p.substr(2), 2)) {
                return ofInt(*v);
            }
            if (auto v = parseUnsigned(p.substr(2), 2)) {
                return ofUint(*v);
            }
        } else if (p.starts_with("-0b")) {
            if (auto v = parseSigned("-" + std::string(p.substr(3)), 2)) {
                return ofInt(*v);
            }
        }
        return ofText();
    }
    if (c == '.') {
        // A decimal float such as .5 or .5e+3.
        std::string text(s);
        bool decimal = text.size() > 1;
        for (char ch : text) {
            decimal = decimal && (ascii::IsDigit(ch) || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
                                  ch == '-');
        }
        if (decimal) {
            if (auto v = parseFloat(text)) {
                return ofFloat(*v);
            }
        }
    }
    return ofText();
}

Result<void> Decode(std::string_view text, const Target& target) {
    // YAML admits no control characters other than tab, line feed and carriage return.
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) {
            return Err("yaml: control characters are not allowed");
        }
    }
    // A document makes at most a few events per character; more means the parser is looping.
    Builder b(std::max<std::size_t>(4 * text.size(), 1024));
    try {
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        while (parser.HandleNextDocument(b)) {
        }
    } catch (const YAML::Exception& e) {
        return Err(std::string("yaml: ") + e.what());
    } catch (const TooManyEvents&) {
        return Err("yaml: did not find expected node content");
    }
    if (b.docs.empty()) {
        return Ok();  // no document: only blanks or comments
    }
    if (b.docs.size() > 1 && !hasDocumentMarker(text)) {
        return Err("yaml: did not find expected end of document");
    }
    Decoder d;
    d.into(*b.docs.front(), target, 0);
    if (d.first) {
        return std::move(*d.first);
    }
    return Ok();
}

}  // namespace gw::configurator::yaml
