// The route table: every path of the system with its methods, the reader each handler's input
// passes through first, the fallback, and the CORS and trace layers around all of it.
#include "app/routes.hpp"

#include <utility>

#include "app/route_binding.hpp"
#include "handlers/album.hpp"
#include "handlers/convert.hpp"
#include "handlers/debug.hpp"
#include "handlers/edit_launcher.hpp"
#include "handlers/folder_edit.hpp"
#include "handlers/folder_wopi.hpp"
#include "handlers/health.hpp"
#include "handlers/inbox.hpp"
#include "handlers/inputs.hpp"
#include "handlers/poll.hpp"
#include "handlers/roadmap.hpp"
#include "handlers/share_link.hpp"
#include "handlers/unsubscribe.hpp"
#include "handlers/upload.hpp"
#include "handlers/view.hpp"
#include "handlers/wopi.hpp"

namespace ovaro {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;
using namespace routing;

// Each on_path or on_exact call below copies `state` into its handler, so every route keeps its
// own copy for as long as the returned service lives. A handler whose signature does not fit its
// reader fails to compile instead of failing at run time.
std::unique_ptr<http::LayeredService> build_router(const AppState& state) {
  using namespace handlers;
  // Routes are added by value, and the table is then moved into the layered service, so every
  // route and the fallback must be added before the return.
  http::Router r;

  r.add("/health", Method::Get, on_exact(state, health));
  r.add("/debug/parse/*path", Method::Get, on_path(state, debug_parse));
  r.add("/debug/attr/*path", Method::Get, on_path(state, debug_attr));

  r.add("/upload/*path", Method::Get, on_path(state, upload_page));
  // This route declares no reader, so nothing consumes the body before upload_put receives the
  // request.
  r.add("/upload/*path", Method::Put, on_path(state, upload_put));  // body streamed by the handler
  // The access-token query is parsed before wopi_get runs; a query the reader refuses gets its
  // response without calling the handler. The same path under POST reaches a different handler,
  // chosen by method.
  r.add("/wopi/*path", Method::Get, on_path<Query<AccessTokenQuery>>(state, wopi_get));
  r.add("/wopi/*path", Method::Post, on_path<Query<AccessTokenQuery>>(state, wopi_put_file));
  r.add("/view/*path", Method::Get, on_path(state, view_folder_page));

  r.add("/poll/*path", Method::Get, on_path(state, poll_page));
  // Json reads the request body into a VoteRequest before submit_vote runs; a route may declare at
  // most one reader, and a static_assert enforces this.
  r.add("/poll/*path", Method::Put, on_path<Json<VoteRequest>>(state, submit_vote));
  r.add("/poll-results/*path", Method::Get, on_path(state, poll_results));
  r.add("/poll-join/*path", Method::Get, on_path(state, poll_join_page));
  r.add("/poll-join/*path", Method::Post, on_path<Json<JoinRequest>>(state, poll_join));
  r.add("/poll-resolve/*path", Method::Post, on_path<Json<ResolveRequest>>(state, poll_resolve));

  r.add("/convert/*path", Method::Get, on_path<Query<FormatQuery>>(state, convert_file));
  r.add("/edit/*path", Method::Get, on_path<Query<EditQuery>>(state, edit_launcher_page));
  // An exact route with a reader gets its own coroutine, which reads the query before calling the
  // handler. The handler receives no path argument.
  r.add("/unsub", Method::Get, on_exact<Query<UnsubQuery>>(state, unsub_confirm_page));
  r.add("/unsub", Method::Post, on_exact<Query<UnsubQuery>>(state, unsub_execute));

  r.add("/sign/*path", Method::Get, on_path(state, sign_page));
  r.add("/sign/*path", Method::Post, on_path<Form<SignForm>>(state, sign_complete));
  r.add("/book/*path", Method::Get, on_path(state, book_page));
  r.add("/book/*path", Method::Post, on_path<Form<BookForm>>(state, book_reserve));
  r.add("/form/*path", Method::Get, on_path(state, form_page));
  // FormMap hands form_submit every form field as a map instead of a fixed record, so fields not
  // known in advance still reach the handler.
  r.add("/form/*path", Method::Post, on_path<FormMap>(state, form_submit));
  r.add("/rsvp/*path", Method::Get, on_path(state, rsvp_page));
  r.add("/rsvp/*path", Method::Post, on_path<Form<RsvpForm>>(state, rsvp_submit));
  r.add("/rate/*path", Method::Get, on_path(state, rate_page));
  r.add("/rate/*path", Method::Post, on_path<Form<RateForm>>(state, rate_submit));
  r.add("/approve/*path", Method::Get, on_path(state, approve_page));
  r.add("/approve/*path", Method::Post, on_path<Form<ApproveForm>>(state, approve_submit));
  r.add("/inbox/*path", Method::Get, on_path(state, inbox_page));
  r.add("/album/*path", Method::Get, on_path(state, album_page));
  r.add("/album/*path", Method::Post, on_path<Form<AlbumActionForm>>(state, album_action));
  r.add("/album-img/*path", Method::Get, on_path(state, album_image));

  r.add("/edit-in/*path", Method::Get, on_path(state, edit_in));
  r.add("/view-in/*path", Method::Get, on_path(state, view_in));
  r.add("/wopi-in/*path", Method::Get, on_path<Query<AccessTokenQuery>>(state, wopi_in_get));
  r.add("/wopi-in/*path", Method::Post, on_path<Query<AccessTokenQuery>>(state, wopi_in_put));
  r.add("/wopi-in-ro/*path", Method::Get, on_path<Query<AccessTokenQuery>>(state, wopi_in_ro_get));
  r.add("/convert-in/*path", Method::Get, on_path<Query<FormatQuery>>(state, convert_in));
  r.add("/cleanup-in/*path", Method::Post, on_path(state, cleanup_in));
  r.add("/save-in/*path", Method::Post, on_path<Query<TempQuery>>(state, save_in));
  r.add("/save-as-in/*path", Method::Post, on_path<Query<TempQuery>>(state, save_as_in));

  // The fallback declares no reader and takes no path, so a request no route matches reaches
  // fallback_not_found with only the state and the request.
  r.set_fallback(on_exact(state, fallback_not_found));
  // The request span reads a share link and the file name after its key by the readers' own rule.
  return std::make_unique<http::LayeredService>(std::move(r), read_for_log);
}

}  // namespace ovaro
