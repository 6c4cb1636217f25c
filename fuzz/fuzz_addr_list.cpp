// The backend address list parser: any text either fails with an Err naming
// an item, or gives items that each parse again on their own to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server_grpc/addr_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto items = gw::server_grpc::ParseAddrList(text);
    if (!items) {
        if (items.error().Error().find("gRpc.Addr item ") != 0) {
            std::abort();
        }
        return 0;
    }
    if (items->empty()) {
        std::abort();
    }
    for (const auto& item : *items) {
        auto again = gw::server_grpc::ParseAddrList(item.Text);
        if (!again || again->size() != 1 || (*again)[0].Text != item.Text ||
            (*again)[0].Host != item.Host || (*again)[0].Port != item.Port ||
            (*again)[0].Literal != item.Literal || item.Text.find(',') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
