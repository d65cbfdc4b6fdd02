// The typed inputs that the route table's readers fill before a handler runs: query records, the
// JSON bodies of the poll routes and the form bodies of the feedback and album routes. Each lists
// its wire fields once; the readers of http/readers.hpp do the rest. (A "record", in this system,
// is the stored JSON of a poll or a response page, not one of these.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "http/readers.hpp"

namespace ovaro::handlers {

// Query of the WOPI routes: the link key as access token.
struct AccessTokenQuery {
  std::optional<std::string> access_token;

  static constexpr auto fields() {
    return std::tuple{http::optional_field("access_token", &AccessTokenQuery::access_token)};
  }
};

// Query of "/convert" and "/convert-in": the target format ("pdf" when absent, decided by the handler).
struct FormatQuery {
  std::optional<std::string> format;

  static constexpr auto fields() { return std::tuple{http::optional_field("format", &FormatQuery::format)}; }
};

// Query of "/save-in" and "/save-as-in": the name of the temporary copy.
struct TempQuery {
  std::optional<std::string> temp;

  static constexpr auto fields() { return std::tuple{http::optional_field("temp", &TempQuery::temp)}; }
};

// Query of the editor launcher page.
struct EditQuery {
  std::optional<std::string> vadodazor;

  static constexpr auto fields() {
    return std::tuple{http::optional_field("vadodazor", &EditQuery::vadodazor)};
  }
};

// Query of "/unsub": the list, the subscriber and the signature over both.
struct UnsubQuery {
  std::string list;
  std::string email;
  std::string sig;

  static constexpr auto fields() {
    return std::tuple{http::required_field("list", &UnsubQuery::list),
                      http::required_field("email", &UnsubQuery::email),
                      http::required_field("sig", &UnsubQuery::sig)};
  }
};

// JSON body of a vote: the voter's address and slot id -> mark text.
struct VoteRequest {
  std::string email;
  http::TextMap votes;

  static constexpr auto fields() {
    return std::tuple{http::required_field("email", &VoteRequest::email),
                      http::required_field("votes", &VoteRequest::votes)};
  }
};

// JSON body of a self-invitation; `email` is the empty text when absent (null is refused).
struct JoinRequest {
  std::string name;
  std::string email;

  static constexpr auto fields() {
    return std::tuple{http::required_field("name", &JoinRequest::name),
                      http::optional_field("email", &JoinRequest::email)};
  }
};

// JSON body of a resolution; `resolverEmail` absent or null gives none.
struct ResolveRequest {
  std::string code;
  std::string slot_id;
  std::string resolver_name;
  std::optional<std::string> resolver_email;

  static constexpr auto fields() {
    return std::tuple{http::required_field("code", &ResolveRequest::code),
                      http::required_field("slotId", &ResolveRequest::slot_id),
                      http::required_field("resolverName", &ResolveRequest::resolver_name),
                      http::optional_field("resolverEmail", &ResolveRequest::resolver_email)};
  }
};

struct SignForm {
  std::string name;
  std::string email;

  static constexpr auto fields() {
    return std::tuple{http::required_field("name", &SignForm::name),
                      http::required_field("email", &SignForm::email)};
  }
};

struct BookForm {
  std::string slot_id;
  std::string name;
  std::string email;
  std::string topic;

  static constexpr auto fields() {
    return std::tuple{
        http::required_field("slotId", &BookForm::slot_id), http::required_field("name", &BookForm::name),
        http::required_field("email", &BookForm::email), http::optional_field("topic", &BookForm::topic)};
  }
};

struct RsvpForm {
  std::string email;
  std::string answer;

  static constexpr auto fields() {
    return std::tuple{http::required_field("email", &RsvpForm::email),
                      http::required_field("answer", &RsvpForm::answer)};
  }
};

struct RateForm {
  std::string email;
  std::uint8_t stars = 0;
  std::string comment;

  static constexpr auto fields() {
    return std::tuple{http::required_field("email", &RateForm::email),
                      http::required_field("stars", &RateForm::stars),
                      http::optional_field("comment", &RateForm::comment)};
  }
};

struct ApproveForm {
  std::string email;
  std::string decision;
  std::string comment;

  static constexpr auto fields() {
    return std::tuple{http::required_field("email", &ApproveForm::email),
                      http::required_field("decision", &ApproveForm::decision),
                      http::optional_field("comment", &ApproveForm::comment)};
  }
};

// `email` is listed before `image`: a body missing both is refused for `email`.
struct AlbumActionForm {
  std::string kind;
  std::string email;
  std::string image;
  std::string note;
  std::uint8_t stars = 0;

  static constexpr auto fields() {
    return std::tuple{http::optional_field("kind", &AlbumActionForm::kind),
                      http::required_field("email", &AlbumActionForm::email),
                      http::required_field("image", &AlbumActionForm::image),
                      http::optional_field("note", &AlbumActionForm::note),
                      http::optional_field("stars", &AlbumActionForm::stars)};
  }
};

}  // namespace ovaro::handlers
