// The settings loader's YAML reader: plain-scalar resolution and decoding of
// a whole document into fields of every kind the settings use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/yaml.hpp"
#include "commons/config/yaml_scalar.hpp"

namespace {

struct Leaf {
    std::string Name;
    std::uint8_t Port{};
    std::int64_t Size{};
    bool On{};
    double Ratio{};
};
GW_RECORD(Leaf, GW_FIELD(Leaf, Name, ""), GW_FIELD(Leaf, Port, ""), GW_FIELD(Leaf, Size, ""),
          GW_FIELD(Leaf, On, ""), GW_FIELD(Leaf, Ratio, ""))

struct Top {
    Leaf Server;
    Leaf Inline;
    std::vector<Leaf> Items;
    std::vector<std::int32_t> Numbers;
};
GW_RECORD(Top, GW_FIELD(Top, Server, ""), GW_EMBED(Top, Inline, R"(yaml:",inline")"),
          GW_FIELD(Top, Items, ""), GW_FIELD(Top, Numbers, ""))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace gw::configurator;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const yaml::Scalar s = yaml::ResolvePlain(text);
    // Numbers only come from text that starts like one.
    if ((s.type == yaml::Scalar::Type::Int || s.type == yaml::Scalar::Type::Uint) &&
        !(text[0] == '+' || text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
        std::abort();
    }

    std::uint8_t u8 = 0;
    (void)yaml::Decode(text, Target::Of(u8));
    std::string str;
    (void)yaml::Decode(text, Target::Of(str));
    Top top;
    (void)yaml::Decode(text, Target::Of(top));
    return 0;
}
