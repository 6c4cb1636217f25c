// Tag text: lookups of any key in any tag, and the loader's use of the
// annotations (env, default, required, anonymous) on fields of every kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/configurator.hpp"

namespace {

struct Leaf {
    std::string Name;
};
GW_RECORD(Leaf, GW_FIELD(Leaf, Name, R"(default:"x")"))

struct Top {
    std::string Text;
    std::uint8_t Small{};
    bool Flag{};
    Leaf Part;
    std::vector<Leaf> Items;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace gw;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string_view tag = input.substr(0, cut);
    const std::string_view key = cut == std::string_view::npos ? "default" : input.substr(cut + 1);

    // A found value is a part of the tag text itself.
    const std::string_view v = record::TagLookup(tag, key);
    if (!v.empty() && (v.data() < tag.data() || v.data() + v.size() > tag.data() + tag.size())) {
        std::abort();
    }

    // The same tag on every field of a record described at run time.
    const std::string tagText(tag);
    const std::vector<record::Field> fields = {
        record::MakeField<&Top::Text>("Text", tagText),
        record::MakeField<&Top::Small>("Small", tagText),
        record::MakeField<&Top::Flag>("Flag", tagText),
        record::MakeField<&Top::Part>("Part", tagText, true),
        record::MakeField<&Top::Items>("Items", tagText),
    };
    const record::Desc desc{"Top", fields};
    Top top;
    top.Items.resize(2);
    const configurator::Target target{record::Kind::Record, 0, &desc, nullptr, &top};
    (void)configurator::processTags(target, {"Fuzz"});
    for (const record::Field& f : fields) {
        (void)configurator::getPrefixForStruct({"Fuzz"}, f);
    }
    return 0;
}
