// YAML documents as node trees, built from yaml-cpp's parser events with a bound on their count.
#include "commons/config/yaml_tree.hpp"

#include <algorithm>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace gw::configurator::yaml {
namespace {

// yaml-cpp's own node builder is not used: on some malformed input (a ","
// where a block node should start) its parser loops for ever, emitting
// events, so the builder below stops it after a bound on the event count.

struct TooManyEvents {};

class Builder final : public YAML::EventHandler {
  public:
    explicit Builder(std::size_t limit) : limit(limit) {}

    Documents out;  // aliases point into its arena (cycles included)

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
            out.docs.push_back(n);
        } else {
            stack.back()->items.push_back(n);
        }
    }

    DocNode* make(DocNode::Type type, const YAML::Mark& mark, const std::string& tag,
                  YAML::anchor_t anchor) {
        tick();
        DocNode& n = out.arena.emplace_back();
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

Result<Documents> ParseDocuments(std::string_view text) {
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
    if (b.out.docs.size() > 1 && !hasDocumentMarker(text)) {
        return Err("yaml: did not find expected end of document");
    }
    return std::move(b.out);
}

}  // namespace gw::configurator::yaml
