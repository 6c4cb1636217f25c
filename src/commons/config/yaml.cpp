// The YAML reader of the settings loader: document trees decoded into described records.
#include "commons/config/yaml.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "commons/ascii.hpp"
#include "commons/config/yaml_scalar.hpp"
#include "commons/config/yaml_tree.hpp"

namespace gw::configurator::yaml {
namespace {

using record::Kind;

// Tags are compared in this expanded form; the short "!!" names from scalarTag appear only in
// error texts.
constexpr std::string_view tagStr = "tag:yaml.org,2002:str";
constexpr std::string_view tagInt = "tag:yaml.org,2002:int";
constexpr std::string_view tagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view tagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view tagNull = "tag:yaml.org,2002:null";

// Settings documents are small; these bound what aliases and merges can make
// a hostile document cost (an alias may name a node that contains itself).
constexpr int maxDepth = 200;
// The count covers visits, not distinct nodes: a node reached through ten aliases counts ten
// times. A mapping read through into counts twice, once there and once in mapping.
constexpr std::size_t maxNodes = 100'000;

std::string typeName(const Target& t) {
    return record::TypeName(t.kind, t.bits, t.desc, t.list);
}

// Int and Uint share one name because they differ only in the range ResolvePlain found the value
// in.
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

// A field's mapping key and whether its record is read inline.
struct KeyInfo {
    std::string key;
    bool inlined = false;
};

// Keys are matched exactly by find, so a field declared as MaxConns without a yaml name answers to
// "maxconns" and not to "MaxConns".
KeyInfo keyOf(const record::Field& f) {
    const record::FormatTag tag = record::ParseFormatTag(f.tag, "yaml");
    // A tag without a colon is one bare key, taken whole; such a field is never inlined, even when
    // it is a record.
    if (tag.text.empty() && f.tag.find(':') == std::string_view::npos && !f.tag.empty()) {
        return KeyInfo{std::string(f.tag), false};
    }
    return KeyInfo{tag.name.empty() ? ascii::ToLower(f.name) : std::string(tag.name),
                   f.kind == Kind::Record && tag.Has("inline")};
}

// The "?" tag marks a plain scalar, so a quoted "<<" is an ordinary key that may name a field.
bool isMergeKey(const DocNode& key) {
    return key.type == DocNode::Type::Scalar && key.tag == "?" && key.value == "<<";
}

// Walks the node tree and the target record in step: into picks the action by node type, mapping
// and sequence come back to into for each child, and scalar ends the descent. Errors do not stop
// the walk; they are noted in first and the siblings are still decoded. Neither first nor nodes is
// ever reset, so one Decoder serves one decode.
class Decoder {
  public:
    // Empty after the walk means success. "First" is meant in walk order, not line order: merged
    // entries are walked before a mapping's own keys.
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
                // The extra step makes each nested mapping cost two levels, one here and one in
                // mapping's call to into, so a hundred nested mappings fit within maxDepth. A
                // nested sequence costs one.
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
        // The count stays above the limit once passed, so later visits are refused too and the
        // walk winds down.
        if (++nodes > maxNodes) {
            fail(n, "document too large after expanding aliases and merges");
            return false;
        }
        return true;
    }

    // Only records the error; the caller must still return by itself to leave the node.
    void fail(const DocNode& n, const std::string& text) {
        if (!first) {
            first = Err("yaml: line " + std::to_string(n.line) + ": " + text);
        }
    }

    void sequence(const DocNode& n, const Target& t, int depth) {
        // A sequence replaces the list: fresh elements, one per entry.
        t.list->resize(t.p, 0);
        // Shrinking to zero beforehand matters: resizing alone would keep old elements, and a
        // mapping entry that names only some fields would let their old values show through.
        // Elements are addressed only after this final resize, since growing a list may move them.
        t.list->resize(t.p, n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            into(*n.items[i], Target::OfElement(*t.list, t.p, i), depth + 1);
        }
    }

    // The field of `desc` (inline records searched in place) that `key` names.
    std::optional<Target> find(const record::Desc& desc, void* rec, const std::string& key) {
        // The first match in declaration order wins, so a field inside an inline record hides a
        // later outer field with the same key.
        for (const record::Field& f : desc.fields) {
            const KeyInfo info = keyOf(f);
            if (info.inlined) {
                if (auto t = find(*f.desc(), f.in(rec), key)) {
                    return t;
                }
                // An inlined record's own key is never compared; only its fields can be named.
                continue;
            }
            if (info.key == key) {
                return Target::OfField(f, rec);
            }
        }
        return std::nullopt;
    }

    // Calls mapping directly on the same record, so merged entries land in the fields the
    // enclosing mapping fills. The growing depth ends a mapping that merges itself through an
    // alias.
    void merge(const DocNode& value, const record::Desc& desc, void* rec, int depth) {
        if (value.type == DocNode::Type::Map) {
            return mapping(value, desc, rec, depth + 1);
        }
        if (value.type == DocNode::Type::Seq) {
            // Earlier mappings of the list win over later ones: apply them last.
            for (std::size_t i = value.items.size(); i-- > 0;) {
                // With [a, b] both setting one key, b is applied first and a then overwrites it.
                // An entry that is no mapping stops the loop, but the entries after it in the list
                // have already been applied.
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

    // Does not reset the record: fields without a key keep their values, which is what lets
    // defaults and merged entries show beneath the mapping's own keys.
    void mapping(const DocNode& n, const record::Desc& desc, void* rec, int depth) {
        if (!budget(n, depth)) {
            return;
        }
        // Items alternate, so pair i has its key at 2i and its value at 2i + 1.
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
                // A repeated key is decoded again over the earlier result. A scalar or sequence
                // replaces it, but a nested mapping only overlays it: db {port: 5} from a merge
                // followed by an own db {host: x} leaves both port and host set.
                into(*n.items[2 * i + 1], *t, depth + 1);
            }
        }
    }

    // Returns nothing only after reporting the error itself, so scalar must not report a second
    // one.
    std::optional<Scalar> resolve(const DocNode& n) {
        const std::string& tag = n.tag;
        const std::string& text = n.value;
        if (tag == "?") {
            return ResolvePlain(text);
        }
        if (tag == "!" || tag == tagStr) {
            return Scalar{Scalar::Type::Text};  // quoted, or forced to text
        }
        if (tag == tagInt || tag == tagFloat || tag == tagBool || tag == tagNull) {
            // An explicit tag does not convert the text; its plain meaning must already agree with
            // the tag. The one exception is an integer under the float tag: 3 becomes 3.0, while
            // 3.5 under the int tag is an error.
            Scalar s = ResolvePlain(text);
            const bool isInt = s.type == Scalar::Type::Int || s.type == Scalar::Type::Uint;
            if (tag == tagFloat && isInt) {
                return Scalar{Scalar::Type::Float, false, 0, 0,
                              s.type == Scalar::Type::Int ? static_cast<double>(s.i)
                                                          : static_cast<double>(s.u)};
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
        return Scalar{Scalar::Type::Text};  // other tags: the text as written
    }

    void scalar(const DocNode& n, const Target& t) {
        const std::optional<Scalar> resolved = resolve(n);
        if (!resolved) {
            return;
        }
        const Scalar& s = *resolved;
        // Must come before store, or a Text field would receive the literal "~" or "null" instead
        // of its zero value.
        if (s.type == Scalar::Type::Null) {
            t.Reset();
            return;
        }
        if (!store(s, n.value, t)) {
            fail(n, "cannot decode " + scalarTag(s) + " `" + n.value + "` into " + typeName(t));
        }
    }

    // Returns false when the value does not suit the kind or range, and scalar turns that into the
    // error.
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
                        // Checked before the cast, which is undefined for values out of range. The
                        // upper bound is exclusive because 2^63 itself does not fit, and the
                        // negated form also rejects NaN, for which every comparison is false. So
                        // -1.9 is stored as -1.
                        if (!(v >= -0x1p63 && v < 0x1p63)) {
                            return false;
                        }
                        return record::StoreInt(t.p, t.bits, static_cast<std::int64_t>(v));
                    }
                    // Uint lands here rightly: ResolvePlain yields it only for values above the
                    // signed 64-bit maximum, which no Int field can hold.
                    default:
                        return false;
                }
            case Kind::Uint:
                switch (s.type) {
                    case Scalar::Type::Int:
                        // The sign test must precede the cast, which would turn -1 into 2^64 - 1.
                        return s.i >= 0 &&
                               record::StoreUint(t.p, t.bits, static_cast<std::uint64_t>(s.i));
                    case Scalar::Type::Uint:
                        return record::StoreUint(t.p, t.bits, s.u);
                    case Scalar::Type::Float: {
                        // Truncated toward zero, when the result is not negative and fits.
                        const double v = std::trunc(s.f);
                        // Tested after truncation, so -0.5 becomes negative zero, passes and is
                        // stored as 0, while -1.0 is refused.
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
                        // Integers beyond 2^53 in magnitude may be rounded here without an error.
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
            // A scalar never becomes a one-element list or a record; a null one was already
            // handled in scalar.
            case Kind::Record:
            case Kind::List:
            case Kind::Raw:
                return false;
        }
        return false;
    }
};
}  // namespace

Result<void> Decode(std::string_view text, const Target& target) {
    // The whole text is parsed before anything is stored, so a syntax error leaves the target
    // untouched. The result must outlive the walk, since its arena owns the nodes.
    auto parsed = ParseDocuments(text);
    if (!parsed) {
        return parsed.error();
    }
    if (parsed->docs.empty()) {
        return Ok();  // no document: only blanks or comments
    }
    Decoder d;
    // Only the first document is decoded; later ones must still parse but are otherwise ignored.
    d.into(*parsed->docs.front(), target, 0);
    if (d.first) {
        return std::move(*d.first);
    }
    return Ok();
}

}  // namespace gw::configurator::yaml
