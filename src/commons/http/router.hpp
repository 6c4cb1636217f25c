// The exact-path router: which handler serves a request path, and the routes
// only loopback peers may use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/http/exchange.hpp"

namespace gw::http {

/// Routes by exact path. Filled before serving, read without a lock afterwards.
class Router {
  public:
    void Handle(std::string path, Handler handler);
    /// As Handle, but only loopback peers are served; anyone else gets 401 "not allowed".
    void HandleLoopbackOnly(std::string path, Handler handler);
    [[nodiscard]] const Handler* find(std::string_view path) const;

  private:
    std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace gw::http
