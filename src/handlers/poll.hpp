// The guest routes of a scheduling poll: the vote page and the vote it sends, the view-only
// results page, the resolution of the poll to one slot by a delegate holding its code, and the
// self-invitation page with its post. Every route opens the poll record under the share link's
// key; the three that change it hold the record's lock from its read to its write.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// GET /poll/*path: the vote page, or the closed-poll page of a resolved or cancelled poll. The
// query's "e" value names the visitor.
boost::asio::awaitable<http::Response> poll_page(const AppState& state, http::Request& req, std::string path);

// PUT /poll/*path: records one invitee's marks.
boost::asio::awaitable<http::Response> submit_vote(const AppState& state, http::Request& req,
                                                   std::string path, VoteRequest vote);

// GET /poll-results/*path: the results page.
boost::asio::awaitable<http::Response> poll_results(const AppState& state, http::Request& req,
                                                    std::string path);

// POST /poll-resolve/*path: fixes the poll to one slot.
boost::asio::awaitable<http::Response> poll_resolve(const AppState& state, http::Request& req,
                                                    std::string path, ResolveRequest resolve);

// GET /poll-join/*path: the self-invitation page, or why it is not offered.
boost::asio::awaitable<http::Response> poll_join_page(const AppState& state, http::Request& req,
                                                      std::string path);

// POST /poll-join/*path: adds the visitor to the participants.
boost::asio::awaitable<http::Response> poll_join(const AppState& state, http::Request& req, std::string path,
                                                 JoinRequest join);

// Every HTML page of the poll routes: Content-Type "text/html; charset=utf-8", Cache-Control "no-store".
[[nodiscard]] http::Response poll_html_response(unsigned status, std::string body);

// {"error":text,"ok":false}, Content-Type "application/json".
[[nodiscard]] http::Response poll_json_error(unsigned status, std::string_view text);

}  // namespace ovaro::handlers
