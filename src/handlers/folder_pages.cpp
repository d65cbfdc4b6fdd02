/*
 * Page helpers shared by the folder views: opening a share link, formatting listing sizes and
 * times, picking icons by extension, and building addresses on the mail server's web interface.
 * The share opener parses first and touches storage only for a path that parses, then checks the
 * attributes it read against the link key. The text helpers are pure functions over their inputs.
 */
#include "handlers/folder_pages.hpp"

#include <array>

#include <fmt/format.h>

#include "escape.hpp"
#include "filename.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"

namespace ovaro::handlers {

namespace {

bool is_one_of(std::string_view extension, std::initializer_list<std::string_view> set) {
  for (const std::string_view e : set) {
    if (e == extension) {
      return true;
    }
  }
  return false;
}

// True when the byte at `at` is not a UTF-8 continuation byte (10xxxxxx). A position at or past
// the end also counts as a boundary, so the cut at 13 in a 13-byte text passes.
bool is_char_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

boost::asio::awaitable<std::expected<ParsedPath, unsigned>> open_share_page(
    const AppState& state, std::string_view prefix, std::string_view capture, ShareAccess access,
    std::string_view target, const log::Span* span, std::string_view handler) {
  auto share = read_share_link(prefix, capture);
  if (!share) {
    co_return std::unexpected(400u);
  }
  // Only reached for a path that parsed, so a malformed link never costs a storage call.
  auto attrs = co_await state.ximss->file_attr_read(share->ximss_path());
  if (!attrs) {
    co_return std::unexpected(
        missing_item_status(target, span, fmt::format("{} fileAttrRead failed", handler), attrs.error()));
  }
  if (check_share_policy(*attrs, share->key, access) != PolicyDecision::Allowed) {
    co_return std::unexpected(404u);
  }
  co_return std::move(*share);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  // fmt rounds the exact binary value, ties to even, as printf does.
  if (bytes < kKiB) {
    return fmt::format("{} B", bytes);
  }
  if (bytes < kMiB) {
    // Example: 1536 bytes is 1536 / 1024 = 1.5, giving "1.5 KB".
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / static_cast<double>(kKiB));
  }
  if (bytes < kGiB) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  }
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string ximss_time_text(std::string_view text) {
  // The size check guarantees index 8 exists and that the minutes have both their bytes. For
  // example, "20240301T090705" splits into "2024", "03", "01", "09" and "07".
  if (text.size() <= 12 || text[8] != 'T') {
    return std::string(text);
  }
  for (const std::size_t at : {4, 6, 8, 9, 11, 13}) {
    if (!is_char_boundary(text, at)) {
      return std::string(text);
    }
  }
  return fmt::format("{}-{}-{} {}:{}", text.substr(0, 4), text.substr(4, 2), text.substr(6, 2),
                     text.substr(9, 2), text.substr(11, 2));
}

// The comparison is exact and case-sensitive, with no leading dot: "DOCX" or ".docx" falls through
// to the paperclip.
std::string_view file_icon(std::string_view extension) {
  if (is_one_of(extension, {"doc", "docx", "odt"})) {
    return "📄";
  }
  if (is_one_of(extension, {"xls", "xlsx", "ods"})) {
    return "📊";
  }
  if (is_one_of(extension, {"ppt", "pptx", "odp"})) {
    return "📽️";
  }
  if (extension == "pdf") {
    return "📕";
  }
  if (is_one_of(extension, {"jpg", "jpeg", "png", "gif", "webp", "svg"})) {
    return "🖼️";
  }
  if (is_one_of(extension, {"zip", "tar", "gz", "7z", "rar"})) {
    return "📦";
  }
  if (is_one_of(extension, {"mp3", "wav", "ogg", "flac"})) {
    return "🎵";
  }
  if (is_one_of(extension, {"mp4", "mov", "avi", "mkv", "webm"})) {
    return "🎬";
  }
  return "📎";
}

bool view_editable(std::string_view extension) {
  return is_one_of(extension, {"doc", "docx", "odt", "xls", "xlsx", "ods", "ppt", "pptx", "odp"});
}

bool upload_editable(std::string_view extension) {
  return view_editable(extension) || is_one_of(extension, {"rtf", "csv"});
}

std::string encode_path_segments(std::string_view path) {
  return encode_segment(path);  // it leaves "/" as it is
}

// The `true` flag drops empty segments; `webuser_file_url` passes false, which keeps them.
std::string encode_folder_path(std::string_view path, SegmentEncoder encode) {
  return encode_segments(path, encode, true);
}

std::string account_and_folder(std::string_view account, std::string_view encoded_folder) {
  if (encoded_folder.empty()) {
    return fmt::format("~{}", account);
  }
  return fmt::format("~{}/{}", account, encoded_folder);
}

std::string webuser_file_url(std::string_view account, std::string_view path, std::string_view key,
                             SegmentEncoder encode) {
  constexpr std::string_view kPrivate = "private/";
  if (!path.starts_with(kPrivate)) {
    return fmt::format("/~{}/{}", account, encode_segments(path, encode, false));
  }
  const std::string_view rest = path.substr(kPrivate.size());
  if (rest.empty()) {
    return fmt::format("/~{}/protected/pwd/{}/", account, encode(key));
  }
  // The cut is at the last "/", so every earlier segment goes before "pwd/{key}". For example,
  // "private/a/b/r.docx" with key k gives "/~acct/protected/a/b/pwd/k/r.docx"; with no slash,
  // `directories` stays empty.
  const std::size_t slash = rest.rfind('/');
  std::string directories;
  if (slash != std::string_view::npos) {
    directories = encode_segments(rest.substr(0, slash), encode, false);
    directories.push_back('/');
  }
  return fmt::format("/~{}/protected/{}pwd/{}/{}", account, directories, encode(key),
                     encode(last_segment(rest)));
}

}  // namespace ovaro::handlers
