// GET "/edit/*path": the page from which a visitor with a share link to one stored file works on
// it in the browser editor. Also the page shape it shares with the read-only editor page of folder
// files: a bar with the file name and three buttons over the editor's frame.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// What the editor frame page shows and where its buttons lead.
struct EditorFramePage {
  std::string_view file_name;
  std::string_view extension;   // the first button's label after "Save as ."
  std::string_view wopi_src;    // the editor's WOPI address of the file
  std::string_view token;       // the link key, the WOPI access token
  std::string_view editor_url;  // the editor's start address, the form's action
  std::string_view pdf_url;     // where "Save as PDF" leads
  std::string_view close_url;   // where "Close" leads
  // The launcher asks the editor to save before a download or a conversion; the read-only page
  // has nothing to save.
  bool save_first = false;
};

[[nodiscard]] std::string render_editor_frame_page(const EditorFramePage& page);

boost::asio::awaitable<http::Response> edit_launcher_page(const AppState& state, http::Request& req,
                                                          std::string path, EditQuery query);

}  // namespace ovaro::handlers
