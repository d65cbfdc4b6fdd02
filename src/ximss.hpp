// The one client of the mail server's XIMSS interface through which all account storage runs. It
// logs in on first use; building it sends nothing.
#pragma once

#include "config.hpp"

namespace ovaro {

class XimssClient {
 public:
  explicit XimssClient(Cgp cgp) : cgp_(std::move(cgp)) {}

 private:
  Cgp cgp_;
};

}  // namespace ovaro
