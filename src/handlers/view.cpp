/*
 * Renders the read-only page of a share link. view_folder_page opens the share for viewing, then
 * chooses by the last path segment: a name with a dot gets the single-file card, and any other
 * name gets its entries listed by the storage client and one row per file. Both cards pass through
 * page(), which places the card in the folder_view frame with the logo and the mode. Each template
 * is a function-local static, parsed on first use and shared by later calls. Every name and URL
 * put into markup is escaped first, because the cards are inserted as raw HTML.
 */
#include "handlers/view.hpp"
#include "filename.hpp"

#include <fmt/format.h>

#include "escape.hpp"
#include "handlers/folder_pages.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace {

// The log target under which failures on this route are reported.
constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::view";
// Allows only same-origin resources plus inline styles and scripts, and forbids any page from
// framing this one.
constexpr std::string_view kViewPagePolicy =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none';";

// The card goes in through an html slot and is inserted unescaped, so each caller escapes what it
// builds into the card.
std::string page(const AppState& state, std::string_view mode, pages::Slot title, std::string card) {
  static const pages::Template frame(pages::folder_view);
  return frame.render({std::move(title), pages::attr("logo_url", state.config->server.logo_url),
                       pages::attr("mode", mode), pages::html("card", std::move(card))});
}

// The download link always appears; an "Open in Browser" button is added only for extensions that
// view_editable accepts, pointing at a launcher path built from the account, the encoded resource
// path and the encoded key.
std::string file_page(const AppState& state, const ParsedPath& share, std::string_view name) {
  static const pages::Template card(pages::folder_view_file);
  // Lowercased so that the icon and the editor button do not depend on the case of the extension:
  // "Report.DOCX" is handled like "report.docx".
  const std::string extension = lowercase_extension(name);
  std::string open_link;
  if (view_editable(extension)) {
    const std::string launcher =
        fmt::format("/sys/roverod.wcgp/edit/~{}/{}/pwd/{}/", share.user_domain,
                    encode_path_segments(share.resource_path), encode_segment(share.key));
    open_link =
        fmt::format(R"(<a href="{}" class="btn btn-edit">Open in Browser</a>)", attr_escape(launcher));
  }
  std::string body =
      card.render({pages::html("icon", std::string(file_icon(extension))), pages::attr("name", name),
                   pages::html("open_link", std::move(open_link)),
                   pages::attr("download", webuser_file_url(share.user_domain, share.resource_path, share.key,
                                                            encode_segment))});
  return page(state, "file", pages::attr("title", name), std::move(body));
}

std::string folder_page(const AppState& state, const ParsedPath& share, std::string_view name,
                        const std::vector<FolderEntry>& entries) {
  static const pages::Template card(pages::folder_view_folder);
  const std::string folder_link =
      account_and_folder(share.user_domain, encode_folder_path(share.resource_path, encode_segment));
  const std::string key = encode_segment(share.key);
  std::string rows;
  // Subfolders get no row; only files are listed.
  for (const FolderEntry& entry : entries) {
    if (entry.is_folder) {
      continue;
    }
    const std::string extension = lowercase_extension(entry.file_name);
    std::string open_link;
    if (view_editable(extension)) {
      const std::string editor = fmt::format("/sys/roverod.wcgp/view-in/{}/pwd/{}/{}", folder_link, key,
                                             encode_segment(entry.file_name));
      open_link =
          fmt::format(R"(<a class="row-btn row-btn-edit" href="{}" target="_blank">Open in Browser</a>)",
                      attr_escape(editor));
    }
    // A share of the account's root has no folder segment: "~account/name", not "~account//name".
    const std::string file_path = share.resource_path.empty()
                                      ? entry.file_name
                                      : fmt::format("{}/{}", share.resource_path, entry.file_name);
    // Each row has the icon, the escaped name, the size text (empty when the listing gave no
    // size), the optional editor button and a download link whose path is the share path joined
    // with the file name.
    rows += fmt::format(
        R"(<li class="file-row"><span class="row-icon">{}</span><span class="row-name">{}</span><span class="row-meta">{}</span>{}<a class="row-btn row-btn-download" href="{}" download>Download</a></li>)",
        file_icon(extension), html_escape(entry.file_name),
        html_escape(entry.size ? size_text(*entry.size) : ""), open_link,
        attr_escape(webuser_file_url(share.user_domain, file_path, share.key, encode_segment)));
  }
  // A folder that holds only subfolders also shows the "No files" placeholder, because subfolders
  // add no rows.
  std::string list = rows.empty() ? R"(<div class="empty">No files in this folder yet.</div>)"
                                  : fmt::format(R"(<ul class="file-list">{}</ul>)", rows);
  std::string body = card.render({pages::text("folder_name", name), pages::html("list", std::move(list))});
  return page(state, "folder", pages::text("title", name), std::move(body));
}

}  // namespace

asio::awaitable<http::Response> view_folder_page(const AppState& state, http::Request& req,
                                                 std::string path) {
  // Any failure to parse the path or open the share comes back as a bare status and is answered as
  // such.
  auto share = co_await open_share_page(state, "/view/", path, ShareAccess::View, kTarget, req.span,
                                        "view_folder_page");
  if (!share) {
    co_return http::status_response(share.error());
  }
  // The shared item's own name, used as the page title and to choose between the file and folder
  // modes.
  const std::string_view name = last_segment(share->resource_path);
  const http::PageHeaders headers{http::kNoStoreRevalidate, kViewPagePolicy};
  // The mode follows the name alone: a folder whose name holds a dot is shown as a file.
  if (name.find('.') != std::string_view::npos) {
    co_return http::html_response(200, file_page(state, *share, name), headers);
  }
  // The listing is fetched only in folder mode; the file card needs nothing from storage.
  auto entries = co_await state.ximss->list_folder_entries(share->ximss_path());
  if (!entries) {
    // A listing failure is turned into the status that missing_item_status picks, and the page is
    // not rendered.
    co_return http::status_response(
        missing_item_status(kTarget, req.span, "view_folder_page fileList failed", entries.error()));
  }
  co_return http::html_response(200, folder_page(state, *share, name, *entries), headers);
}

}  // namespace ovaro::handlers
