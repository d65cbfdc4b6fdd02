// The record every route handler receives: four shared references, never the objects.
#pragma once

#include <memory>

#include "config.hpp"
#include "rate_limit.hpp"
#include "tracked_folders.hpp"
#include "ximss.hpp"

namespace ovaro {

struct AppState {
  std::shared_ptr<const Config> config;
  std::shared_ptr<XimssClient> ximss;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<TrackedFolders> tracked_folders;
};

}  // namespace ovaro
