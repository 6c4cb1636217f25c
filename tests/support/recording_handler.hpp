// A protocol handler for tests: records the body bytes and call contexts it
// is given and answers as told (reply bytes, an error record, neither, or a throw).
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/hadler.hpp"

namespace gw::test {

enum class HandlerAnswer { Bytes, Error, Neither, Throw };

/// How the test handler answers every call.
struct HandlerScript {
    HandlerAnswer answer = HandlerAnswer::Bytes;
    std::string bytes = R"({"result":"done"})";
    protocol::Error error{-32000, "failed", std::nullopt};
};

class RecordingHandler : public protocol::Handler {
  public:
    using Answer = HandlerAnswer;
    using Script = HandlerScript;

    explicit RecordingHandler(Script script = {}) : script_(std::move(script)) {}

    boost::asio::awaitable<protocol::Reply> Handle(std::string body,
                                                   protocol::CallContext ctx) override {
        {
            std::lock_guard lock(mtx_);
            bodies_.push_back(body);
            contexts_.push_back(std::move(ctx));
        }
        switch (script_.answer) {
            case Answer::Bytes:
                co_return protocol::Reply{script_.bytes, std::nullopt};
            case Answer::Error:
                co_return protocol::Reply{std::nullopt, script_.error};
            case Answer::Neither:
                co_return protocol::Reply{};
            case Answer::Throw:
                throw std::runtime_error("handler failed");
        }
        co_return protocol::Reply{};
    }

    std::vector<std::string> bodies() {
        std::lock_guard lock(mtx_);
        return bodies_;
    }

    std::vector<protocol::CallContext> contexts() {
        std::lock_guard lock(mtx_);
        return contexts_;
    }

  private:
    const Script script_;
    std::mutex mtx_;
    std::vector<std::string> bodies_;
    std::vector<protocol::CallContext> contexts_;
};

}  // namespace gw::test
