// The route table of the whole system with its readers and layers.
#pragma once

#include <memory>

#include "handlers/app_state.hpp"
#include "http/layers.hpp"

namespace ovaro {

// Registers every route, the fallback and the two layers, with `state` attached to each.
[[nodiscard]] std::unique_ptr<http::LayeredService> build_router(const AppState& state);

}  // namespace ovaro
