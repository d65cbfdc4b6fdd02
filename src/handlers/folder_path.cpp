/*
 * Turns a folder route's capture into storage paths, gates them on the folder's share, and finds
 * free numbered names. `resolve_folder_path` parses and splits without storage;
 * `resolve_folder_file` and `FolderFile::folder_path` convert between the two path shapes. Both
 * gates run through one attribute read of the folder. `unique_target_name` probes numbered names
 * in order through the same storage client.
 */
#include "handlers/folder_path.hpp"

#include <chrono>

#include <fmt/format.h>

#include "handlers/share_link.hpp"
#include "policy.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace {

constexpr unsigned kBadPath = 400;

std::string folder_of(const ParsedPath& parsed) {
  return fmt::format("~{}/{}", parsed.user_domain, parsed.resource_path);
}

asio::awaitable<unsigned> check_folder_share(const AppState& state, const FolderPath& target,
                                             ShareAccess access) {
  const auto attrs = co_await state.ximss->file_attr_read(target.folder);
  // A failed read and a policy refusal collapse into one 404; 0 means the share opened.
  if (!attrs || check_share_policy(*attrs, target.key, access) != PolicyDecision::Allowed) {
    co_return 404;
  }
  co_return 0;
}

}  // namespace

FolderPath FolderFile::folder_path() const {
  // `rest` stays empty, and `file_path` is rebuilt from folder and file.
  return FolderPath{user_domain, resource_path, folder, file, fmt::format("{}/{}", folder, file), key, {}};
}

std::expected<FolderPath, unsigned> resolve_folder_path(std::string_view op, std::string_view path,
                                                        bool with_files) {
  auto parsed = read_share_link(fmt::format("/{}/", op), path);
  if (!parsed) {
    return std::unexpected(kBadPath);
  }
  const auto name = folder_file_name(*parsed, with_files);
  if (!name) {
    return std::unexpected(kBadPath);
  }
  std::string file(name->name);
  // `after` begins with its separator, which `substr(1)` drops; an empty `after` leaves `rest`
  // empty.
  std::string rest(name->after.empty() ? std::string_view{} : name->after.substr(1));
  std::string folder = folder_of(*parsed);
  std::string file_path = fmt::format("{}/{}", folder, file);
  return FolderPath{
      std::move(parsed->user_domain), std::move(parsed->resource_path), std::move(folder), std::move(file),
      std::move(file_path),           std::move(parsed->key),           std::move(rest)};
}

std::expected<FolderFile, unsigned> resolve_folder_file(std::string_view op, std::string_view path) {
  auto target = resolve_folder_path(op, path, false);
  if (!target) {
    return std::unexpected(target.error());
  }
  return FolderFile{std::move(target->folder), std::move(target->file), std::move(target->key),
                    std::move(target->user_domain), std::move(target->resource_path)};
}

asio::awaitable<unsigned> check_folder_link(const AppState& state, const FolderPath& target) {
  co_return co_await check_folder_share(state, target, ShareAccess::View);
}

asio::awaitable<unsigned> check_folder_upload(const AppState& state, const FolderPath& target) {
  co_return co_await check_folder_share(state, target, ShareAccess::Upload);
}

std::pair<std::string_view, std::string_view> split_stem_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name that is kept whole as the stem, so ".profile" numbered 2
  // becomes ".profile-2".
  if (dot == std::string_view::npos || dot == 0) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const auto [stem, extension] = split_stem_extension(name);
  // Only the last extension moves: "archive.tar.gz" with 1 gives "archive.tar-1.gz".
  return fmt::format("{}-{}{}", stem, n, extension);
}

asio::awaitable<std::string> unique_target_name(const AppState& state, std::string folder, std::string name) {
  constexpr std::uint64_t kProbes = 100;
  for (std::uint64_t n = 1; n <= kProbes; ++n) {
    std::string candidate = numbered_name(name, n);
    const std::string probe = fmt::format("{}/{}", folder, candidate);
    // The probes run one after another, so the first free number wins. Any read failure, not only
    // absence, ends the search.
    if (!co_await state.ximss->file_attr_read(probe)) {
      co_return candidate;
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock before the epoch is clamped to 0, so the fallback is always a plain decimal number,
  // such as "report-{seconds}.docx".
  co_return numbered_name(name, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

}  // namespace ovaro::handlers
