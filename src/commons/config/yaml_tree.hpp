// The node trees of a YAML text's documents, built from yaml-cpp's parser
// events with a bound on their count; aliases point at the nodes they name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "commons/err.hpp"

namespace gw::configurator::yaml {

/// One node of a document.
struct DocNode {
    enum class Type : std::uint8_t { Null, Scalar, Seq, Map };
    Type type = Type::Null;
    std::string tag;    // "?" plain, "!" quoted, else the resolved tag
    std::string value;  // Scalar
    std::size_t line = 0;
    std::vector<const DocNode*> items;  // Seq: entries; Map: key, value, key, value, ...
};

/// The documents of a text. The arena owns every node; moving the whole keeps them in place.
struct Documents {
    std::deque<DocNode> arena;
    std::vector<const DocNode*> docs;  // each document's root, in text order
};

/// Parses `text` into its documents. Fails on control characters other than
/// tab, line feed and carriage return, on yaml-cpp's parse errors, when the
/// parser makes more events than the text can account for (it loops on some
/// malformed input), and on several documents without a document marker.
/// A text with only blanks or comments has no document.
Result<Documents> ParseDocuments(std::string_view text);

}  // namespace gw::configurator::yaml
