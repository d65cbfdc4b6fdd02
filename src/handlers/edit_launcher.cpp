// The editor launcher: the share of the file is checked for viewing (whether the editor may save
// is the WOPI routes' decision), then the page posts the editor's start address into its frame.
#include "handlers/edit_launcher.hpp"
#include "filename.hpp"

#include <fmt/format.h>
#include <page_templates.hpp>

#include "escape.hpp"
#include "handlers/editor_links.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "pages/render.hpp"
#include "policy.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::edit_launcher";

}  // namespace

std::string render_editor_frame_page(const EditorFramePage& page) {
  static const pages::Template kPage(pages::edit_viewer);
  // Every value goes through the HTML escape, in element text and attributes alike; the script
  // reads them back from data-* attributes.
  return kPage.render({
      pages::text("file_name", page.file_name),
      pages::text("extension", page.extension),
      pages::text("wopi_src", page.wopi_src),
      pages::text("token", page.token),
      pages::text("editor_url", page.editor_url),
      pages::text("pdf_url", page.pdf_url),
      pages::text("close_url", page.close_url),
      pages::text("save_first", page.save_first ? "true" : "false"),
      pages::html("editor_save_script", std::string(pages::editor_save_script)),
  });
}

asio::awaitable<http::Response> edit_launcher_page(const AppState& state, http::Request& req,
                                                   std::string path, EditQuery query) {
  const auto link = read_share_link("/edit/", path);
  if (!link || link->resource_path.empty()) {
    co_return status_response(400);
  }
  const auto attrs = co_await state.ximss->file_attr_read(link->ximss_path());
  if (!attrs) {
    co_return status_response(
        read_failure_status(kTarget, req.span, "edit launcher fileAttrRead", attrs.error()));
  }
  if (check_share_policy(*attrs, link->key, ShareAccess::View) != PolicyDecision::Allowed) {
    co_return status_response(403);
  }

  const Server& server = state.config->server;
  const std::string_view base = server.external_origin();
  const std::string share_path = share_link_path(link->user_domain, link->resource_path, link->key);
  const std::string wopi_src = fmt::format("{}{}wopi/{}files/0", base, kPublicPrefix, share_path);
  // The page may name the editor it came from, but only the configured one: a trailing "/" is
  // all that may differ, and then the query's spelling is used as it is.
  std::string_view editor = server.vadodazor_url;
  if (query.vadodazor &&
      without_trailing_slashes(*query.vadodazor) == without_trailing_slashes(server.vadodazor_url)) {
    editor = *query.vadodazor;
  }
  const std::string policy = editor_page_policy(editor);
  if (!http::header_value_safe(policy)) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span,
                 "edit launcher: server.vadodazor_url holds characters that a header cannot carry");
    co_return status_response(500);
  }
  const std::string editor_url = editor_address(editor, wopi_src, base);
  const std::string file_name(last_segment(link->resource_path));
  const std::string extension = lowercase_extension(file_name);
  const std::string pdf_url = fmt::format("{}convert/{}?format=pdf", kPublicPrefix, share_path);
  const std::string close_url = fmt::format("{}view/{}", kPublicPrefix, share_path);
  const EditorFramePage page{file_name, extension, wopi_src, link->key, editor_url, pdf_url, close_url, true};
  co_return http::html_response(200, render_editor_frame_page(page),
                                {.cache_control = {}, .content_security_policy = policy});
}

}  // namespace ovaro::handlers
