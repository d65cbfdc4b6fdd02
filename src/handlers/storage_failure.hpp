// How handlers answer and log a failed storage call. The mail server's own refusal of an item is
// an answer about the item and is not logged; anything else (the connection, a reply that is none,
// a session that cannot be kept) is a fault of this side or of the way to the mail server and is
// logged at WARN with the error's text before the answer goes out. A call that ended because its
// guest left is neither, and is only logged at DEBUG.
#pragma once

#include <string_view>

#include "log/log.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

// The level a failed storage call is logged at: DEBUG for a call cut short because its request
// was cancelled (the guest closed the page: nothing is wrong with the mail server), WARN for every
// other failure.
[[nodiscard]] log::Level storage_failure_level(const XimssError& error);

// Logs "{what}: {error text}" under `target`, inside the request's span, at
// `storage_failure_level`.
void warn_storage_failure(std::string_view target, const log::Span* span, std::string_view what,
                          const XimssError& error);

// 404 for a `ServerReported` error, without a log line; 500 for every other error, after
// `warn_storage_failure`.
[[nodiscard]] unsigned read_failure_status(std::string_view target, const log::Span* span,
                                           std::string_view what, const XimssError& error);

// 404 for every error: a guest page answers an item it cannot read as missing. Every error but
// `ServerReported` is logged first with `warn_storage_failure`, so that an outage shows in the log
// and not only as a run of dead links. `what` names the handler and the command
// ("poll_page fileRead failed"), never a link key.
[[nodiscard]] unsigned missing_item_status(std::string_view target, const log::Span* span,
                                           std::string_view what, const XimssError& error);

}  // namespace ovaro::handlers
