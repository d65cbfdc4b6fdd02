// The multipart/form-data body (RFC 7578) of one file part, as the storage's upload interface takes
// it: the framing around the part is built once, and the file's content streams through untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.hpp"

namespace ovaro::client {

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=...", the request's Content-Type
  std::unique_ptr<BodyStream> body;
};

// A form holding one file part. With `content_length`, the body's length is exact (framing plus
// content) and goes out as Content-Length; without, or when that sum would not fit in 64 bits, the
// request goes out chunked. The content's own
// error ends the body unchanged. The boundary is random.
[[nodiscard]] MultipartBody multipart_file(std::string_view field_name, std::string_view file_name,
                                           std::string_view part_content_type,
                                           std::unique_ptr<BodyStream> content,
                                           std::optional<std::uint64_t> content_length);

// The same form around content already held whole; its length is exact.
[[nodiscard]] MultipartBody multipart_file(std::string_view field_name, std::string_view file_name,
                                           std::string_view part_content_type, std::string content);

// A name as it goes between the double quotes of Content-Disposition: `"`, CR and LF become
// %22, %0D and %0A, as browsers write them; every other byte stays.
[[nodiscard]] std::string quote_form_name(std::string_view name);

}  // namespace ovaro::client
