// Field descriptions: how a record type offers its fields, in declaration
// order, to the generic readers (JSON, YAML, TOML) and the settings loader.
//
//   struct ServerConfig { std::string Addr; bool Tls = false; };
//   GW_RECORD(ServerConfig,
//             GW_FIELD(ServerConfig, Addr, R"(required:"true")"),
//             GW_FIELD(ServerConfig, Tls, R"(default:"false")"))
//
// GW_RECORD must stand in the namespace of the record type (it is found by
// argument-dependent lookup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/json/raw.hpp"

namespace gw::record {

enum class Kind : std::uint8_t {
    Text,    // std::string
    Bool,    // bool
    Int,     // std::int8_t .. std::int64_t (bits gives the width)
    Uint,    // std::uint8_t .. std::uint64_t
    Float,   // float, double
    Record,  // a described record
    List,    // std::vector of any of these kinds
    Raw,     // json::Raw
};

struct Desc;
struct ListOps;

/// One field of a record.
struct Field {
    std::string_view name;  // declared name, e.g. "Addr"
    Kind kind;
    int bits;                    // width of Int, Uint and Float fields; 0 otherwise
    bool embedded;               // a record included without a name of its own
    std::string_view tag;        // tag text: key:"value" pairs separated by blanks
    void* (*get)(void* record);  // address of this field inside a record
    const Desc* (*desc)();       // Record: the nested record's description
    const ListOps* list;         // List: how to reach the elements

    [[nodiscard]] void* in(void* record) const { return get(record); }
};

/// A record type's description.
struct Desc {
    std::string_view name;          // the type's name
    std::span<const Field> fields;  // in declaration order
};

/// Element access for a list field (std::vector<E>).
struct ListOps {
    Kind elemKind;
    int elemBits;
    const Desc* (*elemDesc)();  // Record elements
    std::size_t (*size)(const void* list);
    void (*resize)(void* list, std::size_t n);
    void* (*at)(void* list, std::size_t i);
};

// ---- building descriptions ----

template <class T>
struct IsVector : std::false_type {};

template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
    using elem = E;
};

template <class T>
concept Described = requires(const T* p) {
    { DescribeRecord(p) } -> std::same_as<const Desc&>;
};

/// The description of a described record type.
template <Described T>
const Desc& DescOf() {
    return DescribeRecord(static_cast<const T*>(nullptr));
}

template <class T>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<T, std::string>) {
        return Kind::Text;
    } else if constexpr (std::is_same_v<T, bool>) {
        return Kind::Bool;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Kind::Int;
    } else if constexpr (std::is_integral_v<T>) {
        return Kind::Uint;
    } else if constexpr (std::is_floating_point_v<T>) {
        return Kind::Float;
    } else if constexpr (std::is_same_v<T, json::Raw>) {
        return Kind::Raw;
    } else if constexpr (IsVector<T>::value) {
        return Kind::List;
    } else {
        static_assert(Described<T>, "field type has no description");
        return Kind::Record;
    }
}

template <class T>
constexpr int bitsOf() {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        return static_cast<int>(sizeof(T) * 8);
    } else {
        return 0;
    }
}

template <class T>
const Desc* descPtr() {
    if constexpr (Described<T>) {
        return &DescOf<T>();
    } else {
        return nullptr;
    }
}

template <class V>
inline const ListOps listOpsFor{
    kindOf<typename IsVector<V>::elem>(),
    bitsOf<typename IsVector<V>::elem>(),
    &descPtr<typename IsVector<V>::elem>,
    [](const void* l) { return static_cast<const V*>(l)->size(); },
    [](void* l, std::size_t n) { static_cast<V*>(l)->resize(n); },
    [](void* l, std::size_t i) -> void* { return &(*static_cast<V*>(l))[i]; },
};

template <class M>
struct MemberOf;

template <class C, class T>
struct MemberOf<T C::*> {
    using cls = C;
    using type = T;
};

template <auto M>
Field MakeField(std::string_view name, std::string_view tag, bool embedded = false) {
    using C = typename MemberOf<decltype(M)>::cls;
    using T = typename MemberOf<decltype(M)>::type;
    const ListOps* list = nullptr;
    if constexpr (IsVector<T>::value) {
        list = &listOpsFor<T>;
    }
    return Field{name,        kindOf<T>(),
                 bitsOf<T>(), embedded,
                 tag,         [](void* r) -> void* { return &(static_cast<C*>(r)->*M); },
                 &descPtr<T>, list};
}

#define GW_FIELD(Type, Member, Tag) ::gw::record::MakeField<&Type::Member>(#Member, Tag)
#define GW_EMBED(Type, Member, Tag) ::gw::record::MakeField<&Type::Member>(#Member, Tag, true)
#define GW_RECORD(Type, ...)                                       \
    inline const ::gw::record::Desc& DescribeRecord(const Type*) { \
        static const ::gw::record::Field fields[] = {__VA_ARGS__}; \
        static const ::gw::record::Desc desc{#Type, fields};       \
        return desc;                                               \
    }

// ---- reading and writing fields of any width ----

/// Stores v into an Int field of the given width; false (nothing stored) when it does not fit.
bool StoreInt(void* p, int bits, std::int64_t v);
/// Stores v into a Uint field of the given width; false (nothing stored) when it does not fit.
bool StoreUint(void* p, int bits, std::uint64_t v);
std::int64_t LoadInt(const void* p, int bits);
std::uint64_t LoadUint(const void* p, int bits);
void StoreFloat(void* p, int bits, double v);
double LoadFloat(const void* p, int bits);

/// Whether a value of the kind equals its type's zero value (a record: all fields zero).
bool IsZero(Kind kind, int bits, const Desc* desc, const ListOps* list, void* p);
bool IsZero(const Field& f, void* record);
/// Sets a value back to its type's zero value.
void Reset(Kind kind, int bits, const Desc* desc, const ListOps* list, void* p);
void ResetRecord(const Desc& desc, void* record);

/// The name of a kind for error texts: "string", "uint8", "[]string", the record's type name.
std::string TypeName(Kind kind, int bits, const Desc* desc, const ListOps* list);

/// The value of `key` in a tag text (key:"value" pairs separated by blanks);
/// empty when the key is absent.
std::string_view TagLookup(std::string_view tag, std::string_view key);

/// A reader's annotation in a tag text (json:"name,option,..."), split once:
/// the name part before the first "," and the options after it.
struct FormatTag {
    std::string_view text;     // the whole annotation; empty when the tag has none
    std::string_view name;     // empty when not given
    std::string_view options;  // empty when there are none

    /// Whether `option` is one of the ","-separated options.
    [[nodiscard]] bool Has(std::string_view option) const noexcept;
};

/// The annotation of `format` ("json", "yaml", "toml") in a tag text.
FormatTag ParseFormatTag(std::string_view tag, std::string_view format);

}  // namespace gw::record
