// The protocol contract's error record and its wire form.
#include "protocol/hadler.hpp"

#include <utility>

#include "commons/json/writer.hpp"

namespace gw::protocol {

Error NewError(ErrorCode code, const Err& failure, std::optional<json::Value> data) {
    return Error{code, failure.Error(), std::move(data)};
}

Result<void> AppendError(std::string& out, const Error& e) {
    const std::size_t mark = out.size();
    out += R"({"code":)";
    out += std::to_string(e.Code);
    out += R"(,"message":)";
    json::AppendString(out, e.Message);
    if (e.Data) {
        out += R"(,"data":)";
        if (auto written = json::AppendValue(out, *e.Data); !written) {
            out.resize(mark);  // nothing of a record that cannot be written
            return written.error();
        }
    }
    out.push_back('}');
    return Ok();
}

}  // namespace gw::protocol
