// A file inside a shared folder as the folder routes name it: the path resolvers that turn a
// route's capture into storage paths, the share gates that check the FOLDER's share (never the
// file's own attributes) before any file is read or written, and the search for a free name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"

namespace ovaro::handlers {

// A file in a shared folder as named by a folder route's path.
struct FolderPath {
  std::string user_domain;    // the account, without its "~"
  std::string resource_path;  // the shared folder inside the account; never empty
  std::string folder;         // "~{user_domain}/{resource_path}"
  std::string file;           // one plain name (`is_plain_name`): never empty, ".", "..", nor with "/"
  std::string file_path;      // "{folder}/{file}"
  std::string key;            // the link key (may be empty; the gates decide)
  std::string rest;           // WOPI routes: what follows "{file}/", e.g. "files/0/contents"
};

// The same for the save routes, whose whole remainder is the file name.
struct FolderFile {
  std::string folder;
  std::string file;
  std::string key;
  std::string user_domain;
  std::string resource_path;

  // The `FolderPath` of this file with an empty `rest`, for the gates.
  [[nodiscard]] FolderPath folder_path() const;
};

// Decodes the capture once more, parses "/{op}/{decoded}" and splits the remainder after the key:
// with `with_files`, at its first "/files/" into the file name and `rest`; without, the whole
// remainder (leading "/" removed) is the file name. Every malformed or hostile path (no folder, a
// "." or ".." segment, a file name that is not plain) answers 400. No storage call.
[[nodiscard]] std::expected<FolderPath, unsigned> resolve_folder_path(std::string_view op,
                                                                      std::string_view path, bool with_files);

// As `resolve_folder_path` without `with_files`, for the routes whose path ends with the file
// name; an empty remainder answers 400 as well.
[[nodiscard]] std::expected<FolderFile, unsigned> resolve_folder_file(std::string_view op,
                                                                      std::string_view path);

// The share gates: 0 when the folder's share opens to the path's key for viewing (link) or for
// uploads (upload: "uploadEnabled" on); 404 for every refusal and every storage failure alike, so
// a guest cannot tell them apart. One storage call, nothing logged. Await in the same expression.
boost::asio::awaitable<unsigned> check_folder_link(const AppState& state, const FolderPath& target);
boost::asio::awaitable<unsigned> check_folder_upload(const AppState& state, const FolderPath& target);

// `name` split at its last "." when that is not the first character: ("archive.tar", ".gz"),
// ("notes", "."), (".profile", ""), ("README", "").
[[nodiscard]] std::pair<std::string_view, std::string_view> split_stem_extension(std::string_view name);

// "{stem}-{n}{ext}" of `name`: report.docx and 3 give report-3.docx.
[[nodiscard]] std::string numbered_name(std::string_view name, std::uint64_t n);

// The first of `numbered_name(name, 1..100)` that is free in `folder` (a failed attribute read,
// of whatever kind, counts as free); when all are taken, `numbered_name(name, <Unix seconds>)`,
// not probed. Up to 100 storage calls one after the other; never fails. The name may be taken by
// another request before the caller stores into it: callers store without overwriting.
boost::asio::awaitable<std::string> unique_target_name(const AppState& state, std::string folder,
                                                       std::string name);

}  // namespace ovaro::handlers
