// A value the settings readers and the loader fill: its kind and where it
// lives, type-erased over the field descriptions of commons/record.hpp.
#pragma once

#include <cstddef>

#include "commons/record.hpp"

namespace gw::configurator {

/// One value to fill: a whole record, one of its fields or one list element.
struct Target {
    record::Kind kind = record::Kind::Record;
    int bits = 0;                           // width of Int, Uint and Float values
    const record::Desc* desc = nullptr;     // Record: its description
    const record::ListOps* list = nullptr;  // List: element access
    void* p = nullptr;

    /// The field `f` of the record at `rec`.
    static Target OfField(const record::Field& f, void* rec) {
        return Target{f.kind, f.bits, f.desc(), f.list, f.in(rec)};
    }

    /// Element `i` of the list `l` described by `ops`.
    static Target OfElement(const record::ListOps& ops, void* l, std::size_t i) {
        const record::ListOps* nested = nullptr;  // lists of lists are not described
        return Target{ops.elemKind, ops.elemBits, ops.elemDesc(), nested, ops.at(l, i)};
    }

    /// Any value whose type the field descriptions know.
    template <class T>
    static Target Of(T& v) {
        const record::ListOps* list = nullptr;
        if constexpr (record::IsVector<T>::value) {
            list = &record::listOpsFor<T>;
        }
        return Target{record::kindOf<T>(), record::bitsOf<T>(), record::descPtr<T>(), list, &v};
    }

    [[nodiscard]] bool IsZero() const { return record::IsZero(kind, bits, desc, list, p); }

    void Reset() const { record::Reset(kind, bits, desc, list, p); }
};

}  // namespace gw::configurator
