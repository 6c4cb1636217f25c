// The JSON reader: a validating RFC 8259 scanner and a decoder that fills any
// described record (commons/record.hpp).
//
// Rules: a value is fully validated before anything is assigned; keys match
// a field's JSON key exactly first, otherwise the first field in declaration
// order whose key matches ignoring ASCII letter case; unknown keys are
// skipped; a key given twice takes its last value; the fields of an embedded
// record without a JSON name read as the enclosing record's; null leaves a
// text, number, boolean or record unchanged and empties a raw value or a list;
// a value of the wrong type is skipped, the rest is read, and the first
// mismatch is reported once the whole value has been read.
//
// Kinds: text takes strings (escapes decoded; a lone surrogate and each byte
// that is not valid UTF-8 read as U+FFFD); booleans take true and false;
// integers take whole decimal numbers (no fraction, no exponent) within the
// field's width; floating point takes any number; a record takes an object;
// a list takes an array (a null element stays zero), a byte list also Base64
// text; a raw value takes any value and keeps its exact text. A top-level
// null leaves the record as it is; any other top-level value that is not an
// object fails. Nesting deeper than 10000 arrays and objects is a syntax error.
//
// Error texts name the offending byte and its offset, or the field and its
// type; bytes of the input appear only escaped ('x' or '\xNN').
#pragma once

#include <cstddef>
#include <string_view>

#include "commons/err.hpp"
#include "commons/record.hpp"

namespace gw::json {

/// Decodes the FIRST JSON value of `text` into `record`; whatever follows it is ignored.
Result<void> DecodeFirst(std::string_view text, const record::Desc& desc, void* record);

/// Decodes a whole text: only whitespace may follow the value.
Result<void> Decode(std::string_view text, const record::Desc& desc, void* record);

template <record::Described T>
Result<void> DecodeFirst(std::string_view text, T& rec) {
    return DecodeFirst(text, record::DescOf<T>(), &rec);
}

template <record::Described T>
Result<void> Decode(std::string_view text, T& rec) {
    return Decode(text, record::DescOf<T>(), &rec);
}

/// Validates the first JSON value of `text` (leading whitespace allowed) and
/// gives the offset just past it.
Result<std::size_t> ScanFirst(std::string_view text);

}  // namespace gw::json
