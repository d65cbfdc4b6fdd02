// The response forms that handlers share: JSON (keys in byte order, or in a fixed order), HTML
// pages with their cache and content-security headers, the plain-text refusal and bytes of a given
// media type. Every handler answers through these, so a header rule changes in one place.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace ovaro::http {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// Cache-Control of the guest pages that carry records and of converted downloads.
inline constexpr std::string_view kNoStore = "no-store";
// Cache-Control of the folder view and of the folder editing pages.
inline constexpr std::string_view kNoStoreRevalidate = "no-store, no-cache, must-revalidate, max-age=0";

// Compact JSON, Content-Type "application/json". `nlohmann::json` writes object keys in byte
// order; `nlohmann::ordered_json` keeps the order in which they were inserted (the WOPI
// file-information replies).
[[nodiscard]] Response json_response(unsigned status, const nlohmann::json& body);
[[nodiscard]] Response json_response(unsigned status, const nlohmann::ordered_json& body);

// The headers a page is sent with besides its Content-Type; empty ones are left out.
struct PageHeaders {
  std::string_view cache_control;
  std::string_view content_security_policy;
};

// An HTML page, Content-Type "text/html; charset=utf-8".
[[nodiscard]] Response html_response(unsigned status, std::string page, PageHeaders headers = {});

// Plain text, Content-Type "text/plain; charset=utf-8"; with an empty text it is the refusal of
// the response pages, which differs from `status_response` by that header alone.
[[nodiscard]] Response plain_response(unsigned status, std::string text = {});

// Bytes sent as they are, with their media type.
[[nodiscard]] Response bytes_response(unsigned status, std::string_view media_type, std::string bytes);

// True when `value` can stand in a header field as it is: no control character but the tab, so
// no CR or LF can end the field early. Settings that go into headers are checked with it.
[[nodiscard]] bool header_value_safe(std::string_view value);

// The Content-Disposition value that makes a browser save a file instead of showing it:
// `attachment; filename="…"` with each double quote and backslash escaped by a backslash, and
// each non-ASCII character, control character (C0, DEL, C1) or invalid byte written "_"; when the
// name holds non-ASCII characters, also `filename*=UTF-8''…` (RFC 5987: the whole name, bytes
// outside its attr-char set as "%XX", control characters as "_").
[[nodiscard]] std::string attachment_disposition(std::string_view file_name);

// Bytes that guests may have written, for download only: `bytes_response` plus
// "X-Content-Type-Options: nosniff", "Content-Security-Policy: sandbox" and the attachment
// disposition of `file_name`, so a stored page or image never runs as this origin's script.
[[nodiscard]] Response attachment_response(unsigned status, std::string_view media_type, std::string bytes,
                                           std::string_view file_name);

}  // namespace ovaro::http
