/*
 * Builds and queries the parts of an HTTP message. A header list keeps every name, lowercased, and
 * every value back to back in one text buffer, with an index of offsets and lengths. A request
 * target is split into path and query at its first "?". Helpers make a response from a status and
 * optionally a content type and body, and give the text of protocol versions and status codes.
 * Header lookups and removals compare names in any letter case, and set removes every field of a
 * name before adding the new one at the end.
 */
#include "http/message.hpp"
#include "util/ascii.hpp"

#include <algorithm>

namespace ovaro::http {

std::string_view version_text(Version v) {
  switch (v) {
    case Version::Http10:
      return "HTTP/1.0";
    case Version::Http11:
      return "HTTP/1.1";
    case Version::Http2:
      return "HTTP/2.0";
  }
  // Reached only for a value outside the enumerators, which is answered as HTTP/1.1.
  return "HTTP/1.1";
}

namespace {

// What a head with a handful of fields needs, taken at its first field.
constexpr std::size_t kTextReserve = 512;
constexpr std::size_t kEntryReserve = 16;

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
  // Capacity zero means no field was ever added, so the first add reserves room once; later adds
  // reuse what is there, also after every field was removed.
  if (entries_.capacity() == 0) {
    data_.reserve(kTextReserve);
    entries_.reserve(kEntryReserve);
  }
  // The name starts at this offset and its value follows it directly, so the entry needs only the
  // two lengths to find both.
  const auto offset = static_cast<std::uint32_t>(data_.size());
  data_.append(name);
  // Only the bytes just appended are lowered, and only ASCII letters: "Content-Type" is stored as
  // "content-type", while other bytes stay as given.
  for (auto it = data_.begin() + offset; it != data_.end(); ++it) {
    if (*it >= 'A' && *it <= 'Z') {
      *it = static_cast<char>(*it + 32);
    }
  }
  data_.append(value);
  entries_.push_back(
      Entry{offset, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())});
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first drops every earlier field of that name, so the new field is the only one and
  // sits last in field order.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  // The removed text stays in the buffer until the headers go: removals are rare and small.
  std::erase_if(entries_, [&](const Entry& e) {
    // Every entry whose name matches in any letter case is dropped, not just the first.
    return util::ascii_iequals(std::string_view(data_).substr(e.offset, e.name_len), name);
  });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // Scans in insertion order and answers the first match, so where a name was added twice the
  // later values are never returned.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Field f = at(i);
    if (util::ascii_iequals(f.name, name)) {
      return f.value;
    }
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  // For "/f?x=1" this gives "/f"; with no "?" the find yields npos and substr keeps the whole
  // target.
  const auto q = target.find('?');
  return std::string_view(target).substr(0, q);
}

std::optional<std::string_view> Request::query() const {
  const auto q = target.find('?');
  // A target ending in "?" gives an empty query, which differs from the nullopt of a target that
  // has none.
  if (q == std::string::npos) {
    return std::nullopt;
  }
  return std::string_view(target).substr(q + 1);
}

Response status_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text_response(unsigned status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  // The field goes through add, so it is appended as one entry; a later set on the same name
  // replaces it.
  r.headers.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

Response text_response(unsigned status, std::string_view content_type, FixedText body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", content_type);
  r.body = body;
  return r;
}

std::string_view reason_phrase(unsigned status) {
  // Every code of the IANA HTTP status code registry (RFC 9110 and its extensions).
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Any code not listed, such as 299 or 600, gets this placeholder rather than an empty phrase.
    default:
      return "<unknown status code>";
  }
}

}  // namespace ovaro::http
