// Storage client, network side: the session slot and its login, the sync command address with its
// one repeat after a 550, the commands, the streamed upload with its feeder, and the outage watch.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/chunk_channel.hpp"
#include "client/http_client.hpp"
#include "client/multipart.hpp"
#include "escape.hpp"
#include "log/log.hpp"
#include "util/percent.hpp"
#include "ximss.hpp"

namespace ovaro {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::ximss";
constexpr std::size_t kFeedChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

// A call cut short by its own task's cancellation: the guest left, unless the mail server had kept
// the call waiting without an answer since `unanswered_since` for `kUnansweredWarning` or longer.
XimssError cut_short(std::string text, std::optional<Clock::time_point> unanswered_since) {
  if (unanswered_since) {
    if (auto failed = left_unanswered("the mail server", *unanswered_since, kUnansweredWarning)) {
      return XimssError::transport(std::move(*failed));
    }
  }
  return XimssError::cancelled_call(std::move(text));
}

// A failure of the HTTP client as this client reports it; a call cut short by its own task's
// cancellation says so, so that callers do not take a guest who left for an outage (`cut_short`).
XimssError transport_failure(const client::ClientError& error,
                             std::optional<Clock::time_point> unanswered_since = {}) {
  if (error.kind == client::ClientErrorKind::Cancelled) {
    return cut_short(error.text, unanswered_since);
  }
  return XimssError::transport(error.text, error.over_limit);
}

// A request that waits on the mail server's answer, for the outage watch, from its send to its
// reply's end, whichever way it ends.
class Asking {
 public:
  Asking(OutageWatch& watch, const client::HttpClient& http) : watch_(watch) {
    watch_.begin(Clock::now(), http.last_heard());
  }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
  ~Asking() { watch_.end(Clock::now()); }

 private:
  OutageWatch& watch_;
};

// What is left of a call's limit for its next request to the mail server; none without a limit.
std::optional<std::chrono::milliseconds> left_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    return std::nullopt;
  }
  return Clock::now() + *limit;
}

std::string status_text(unsigned status) {
  return fmt::format("{} {}", status, http::reason_phrase(status));
}

// Reads the incoming body and hands it on chunk by chunk, counting against the limit; reports a
// failure as the channel's last item. `unanswered_since` tells, while the feeder waits for the
// mail server (to take a chunk, or to answer once the whole body is out), since when it waits; it
// is empty while the feeder waits for the guest's next bytes.
asio::awaitable<void> upload_feeder(http::BodySource& body, client::ChunkSender sender,
                                    std::uint64_t max_bytes,
                                    std::optional<Clock::time_point>& unanswered_since) {
  std::uint64_t allowance = max_bytes;
  for (;;) {
    std::string chunk(kFeedChunk, '\0');
    unanswered_since.reset();
    auto n = co_await body.read_some(asio::buffer(chunk));
    unanswered_since = Clock::now();
    if (!n) {
      (void)co_await sender.send(std::unexpected(client::ClientError{
          client::ClientErrorKind::Body, fmt::format("upstream stream error: {}", n.error().text), false}));
      co_return;
    }
    if (*n == 0) {
      co_return;  // dropping the sender ends the part
    }
    if (*n > allowance) {
      (void)co_await sender.send(std::unexpected(client::ClientError{
          client::ClientErrorKind::Body, fmt::format("upload exceeded {} bytes", max_bytes), true}));
      co_return;
    }
    allowance -= *n;
    chunk.resize(*n);
    if (!co_await sender.send(std::move(chunk))) {
      co_return;  // the upload request has ended
    }
  }
}

}  // namespace

std::expected<std::shared_ptr<XimssClient>, std::string> XimssClient::create(const Cgp& cgp,
                                                                             std::uint64_t max_upload_bytes) {
  auto tls = client::make_tls_context();
  if (!tls) {
    return std::unexpected(tls.error().text);
  }
  return std::make_shared<XimssClient>(
      cgp, std::make_shared<client::HttpClient>(*tls, reply_body_limit(max_upload_bytes)));
}

XimssClient::XimssClient(const Cgp& cgp, std::shared_ptr<client::HttpClient> http,
                         std::chrono::milliseconds login_deadline)
    : base_url_(cgp.base_url),
      username_(cgp.username),
      password_(cgp.password),
      version_(cgp.xlimss_version),
      login_deadline_(login_deadline),
      http_(std::move(http)) {}

std::vector<std::string> XimssClient::secrets(const XimssSession* session) const {
  // A reply may echo its request: the login's query (whole, or the password in it, as sent), or an
  // address with the session id. XML escapes what it quotes.
  const std::string query = login_query(username_, password_, version_);
  std::vector<std::string> secrets{query, xml_escape(query), password_, xml_escape(password_),
                                   encode_component(password_)};
  if (session != nullptr) {
    secrets.push_back(session->url_id);
    secrets.push_back(xml_escape(session->url_id));
  }
  return secrets;
}

std::string XimssClient::quoted_reply(std::string_view body, const XimssSession* session) const {
  return quote_reply(body, secrets(session));
}

void XimssClient::forget_session(const XimssSession& used) {
  std::lock_guard lk(slot_mutex_);
  if (slot_ && slot_->url_id == used.url_id) {
    slot_.reset();
  }
}

// One login under way. `outcome` and `waiters` are under the client's `slot_mutex_`.
struct XimssClient::Login {
  Clock::time_point started = Clock::now();
  std::optional<std::expected<XimssSession, XimssError>> outcome;
  // One timer for each waiting task, on that task's own loop, cancelled to wake it.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

asio::awaitable<std::expected<XimssSession, XimssError>> XimssClient::ensure_session(
    std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = deadline_after(limit);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> wake;
  std::shared_ptr<Login> login;
  bool start = false;
  {
    std::lock_guard lk(slot_mutex_);
    if (slot_) {
      co_return *slot_;
    }
    wake = std::make_shared<asio::steady_timer>(executor);
    // One login at a time: a task that finds one under way uses the session it stores, so an
    // upload and the store that follows it land in the same session, or takes its failure.
    if (!login_) {
      login_ = std::make_shared<Login>();
      start = true;
    }
    login = login_;
    login->waiters.push_back(wake);
  }
  if (start) {
    // Started, it runs to its own end whoever leaves meanwhile, and stores its session for the
    // next call: a login that each leaving guest gave up would never end while every guest leaves
    // before the mail server answers one.
    asio::co_spawn(executor, run_login(shared_from_this(), login), asio::detached);
  }
  // The login's end is posted to this loop, so it cannot come before this wait has begun.
  wake->expires_at(deadline.value_or(Clock::time_point::max()));
  (void)co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  const bool left =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  {
    std::lock_guard lk(slot_mutex_);
    if (login->outcome) {
      // A task whose guest left as the login ended ends here, not in the next command's wait.
      if (left) {
        co_return std::unexpected(XimssError::cancelled_call("cancelled"));
      }
      co_return *login->outcome;
    }
    std::erase(login->waiters, wake);
  }
  if (deadline && Clock::now() >= *deadline) {
    co_return std::unexpected(XimssError::transport("timed out"));
  }
  co_return std::unexpected(cut_short("cancelled", login->started));
}

asio::awaitable<void> XimssClient::run_login(std::shared_ptr<XimssClient> self,
                                             std::shared_ptr<Login> login) {
  std::expected<XimssSession, XimssError> outcome = std::unexpected(XimssError::transport("login failed"));
  try {
    outcome = co_await self->log_in();
  } catch (const std::exception& e) {
    outcome = std::unexpected(XimssError::transport(fmt::format("login failed: {}", e.what())));
  }
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lk(self->slot_mutex_);
    if (outcome) {
      self->slot_ = *outcome;
    }
    login->outcome = std::move(outcome);
    waiters = std::move(login->waiters);
    self->login_.reset();
  }
  for (auto& waiter : waiters) {
    asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }
}

asio::awaitable<std::expected<XimssSession, XimssError>> XimssClient::log_in() {
  const std::string url = base_url_ + "/XIMSSLogin/?" + login_query(username_, password_, version_);
  // Bounded, unlike the commands of a request: a lost reply would otherwise hold the login, and
  // with it every storage call, until the process ends.
  std::optional<Asking> asking(std::in_place, watch_, *http_);
  auto reply = co_await http_->request("GET", url, client::HeaderList{}, std::string{}, login_deadline_);
  asking.reset();
  if (!reply) {
    co_return std::unexpected(transport_failure(reply.error()));
  }
  const std::string body = util::utf8_lossy(std::move(reply->body));
  // A reply that does not read as XML names no session, whatever it holds.
  const auto xml = XmlReply::read(body);
  const XmlReply::Element* found = xml ? xml->first("session") : nullptr;
  const auto url_id = found != nullptr ? found->attribute("urlID") : std::nullopt;
  if (!url_id) {
    co_return std::unexpected(XimssError::invalid_xml(
        fmt::format("no urlID in XIMSSLogin response: {}", quoted_reply(body, nullptr))));
  }
  XimssSession session{std::string(*url_id), std::string(found->attribute("userName").value_or(""))};
  LOG_DEBUG(kTarget, "XIMSS logged in", log::display("user", session.user_name));
  co_return session;
}

asio::awaitable<std::expected<XimssReply, XimssError>> XimssClient::ximss_request(
    std::string body, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = deadline_after(limit);
  for (int attempt = 1;; ++attempt) {
    auto session = co_await ensure_session(left_until(deadline));
    if (!session) {
      co_return std::unexpected(std::move(session.error()));
    }
    const auto asked = Clock::now();
    client::HeaderList headers{{std::string("Content-Type"), std::string("application/xml")}};
    std::optional<Asking> asking(std::in_place, watch_, *http_);
    auto response = co_await http_->send("POST", base_url_ + "/Session/" + session->url_id + "/sync",
                                         std::move(headers), body, left_until(deadline));
    if (!response) {
      co_return std::unexpected(transport_failure(response.error(), asked));
    }
    // The mail server is answering; a guest who leaves while it sends only leaves, but not one
    // who leaves after it has stopped sending.
    auto reply_body = co_await response->read_body();
    asking.reset();
    if (!reply_body) {
      co_return std::unexpected(transport_failure(reply_body.error(), response->last_heard()));
    }
    const unsigned status = response->status();
    if (status == 550) {
      LOG_WARN(kTarget, "XIMSS HTTP 550 — session gone, re-login");
      forget_session(*session);
      if (attempt == 1) {
        continue;
      }
      co_return std::unexpected(XimssError::session_expired());
    }
    // Checked in place: a valid reply (a file read is Base64 in XML) is not copied.
    std::string text = util::utf8_lossy(std::move(*reply_body));
    if (status < 200 || status > 299) {
      co_return std::unexpected(XimssError::invalid_xml(
          fmt::format("HTTP {}: {}", status_text(status), quoted_reply(text, &*session))));
    }
    // A reply confirms its command only when an XML parser reads it whole: a reply this client
    // cannot read whole may hold a response element, and a failure in it, that it would not see.
    auto xml = XmlReply::read(text);
    if (!xml) {
      co_return std::unexpected(XimssError::invalid_xml(
          fmt::format("unreadable reply ({}): {}", xml.error(), quoted_reply(text, &*session))));
    }
    // The mail server answers every command with a response element, and reports a failure in its
    // errorText. A 2xx without one (an empty document, somebody else's page) confirms nothing:
    // taking it for success would report a write that never happened.
    auto check = check_response(*xml);
    if (check.reported) {
      // Quoted as any reply is: the mail server may echo a secret in it, and it may be long.
      const std::vector<std::string> hidden = secrets(&*session);
      check.reported->code = truncate_for_log(check.reported->code);
      check.reported->text = quote_text(check.reported->reported, hidden);
      co_return std::unexpected(std::move(*check.reported));
    }
    if (!check.has_response) {
      co_return std::unexpected(XimssError::invalid_xml(
          fmt::format("no complete response element: {}", quoted_reply(text, &*session))));
    }
    co_return XimssReply{std::move(text), std::move(*xml)};
  }
}

asio::awaitable<std::expected<XimssReply, XimssError>> XimssClient::request_named(
    std::optional<std::string> body, std::optional<std::chrono::milliseconds> limit) {
  if (!body) {
    co_return std::unexpected(XimssError::refused("a path or name holds a character XML cannot carry"));
  }
  co_return co_await ximss_request(std::move(*body), limit);
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::command(
    std::optional<std::string> body, std::optional<std::chrono::milliseconds> limit) {
  auto reply = co_await request_named(std::move(body), limit);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, XimssError>{};
}

asio::awaitable<std::expected<std::string, XimssError>> XimssClient::read_file(std::string_view path) {
  auto reply = co_await request_named(ximss_doc::file_read(path));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // A reply without the file's data confirms no read: taken for an empty file, it would show an
  // empty document where the file has contents.
  const auto data = file_data_base64(reply->text, reply->xml);
  if (!data) {
    co_return std::unexpected(XimssError::invalid_xml("no complete fileData element in the fileRead reply"));
  }
  std::string_view b64 = *data;
  while (!b64.empty() && std::isspace(static_cast<unsigned char>(b64.front()))) {
    b64.remove_prefix(1);
  }
  while (!b64.empty() && std::isspace(static_cast<unsigned char>(b64.back()))) {
    b64.remove_suffix(1);
  }
  auto bytes = base64_decode(b64);
  if (!bytes) {
    co_return std::unexpected(
        XimssError::invalid_xml(fmt::format("base64 decode: {}", base64_error_text(bytes.error()))));
  }
  co_return std::move(*bytes);
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::file_write(
    std::string_view path, std::string_view bytes, bool at_start,
    std::optional<std::chrono::milliseconds> limit) {
  co_return co_await command(ximss_doc::file_write(path, bytes, at_start), limit);
}

asio::awaitable<std::expected<std::string, XimssError>> XimssClient::file_attr_read(std::string_view path) {
  auto reply = co_await request_named(ximss_doc::file_attr_read(path));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::string(text_of(reply->text, reply->xml, "fileAttrData").value_or(""));
}

asio::awaitable<std::expected<std::vector<FolderEntry>, XimssError>> XimssClient::file_list(
    std::string_view folder) {
  auto reply = co_await request_named(ximss_doc::file_list(folder));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return parse_file_list(reply->xml);
}

asio::awaitable<std::expected<std::vector<FolderEntry>, XimssError>> XimssClient::list_folder_entries(
    std::string_view folder) {
  auto entries = co_await file_list(folder);
  if (entries) {
    std::erase_if(*entries, [](const FolderEntry& e) { return hidden_from_listing(e.file_name); });
  }
  co_return entries;
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::file_copy(std::string_view from,
                                                                        std::string_view to, bool overwrite) {
  co_return co_await command(ximss_doc::file_copy(from, to, overwrite));
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::file_remove(std::string_view path) {
  co_return co_await command(ximss_doc::file_remove(path));
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::file_store(std::string_view upload_id,
                                                                         std::string_view path) {
  co_return co_await command(ximss_doc::file_store(upload_id, path, false));
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::file_store_overwrite(std::string_view upload_id,
                                                                                   std::string_view path) {
  co_return co_await command(ximss_doc::file_store(upload_id, path, true));
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::clear_uploaded(
    std::string_view upload_id, std::optional<std::chrono::milliseconds> limit) {
  co_return co_await command(ximss_doc::clear_uploaded(upload_id), limit);
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::message_submit(
    std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
    std::optional<std::chrono::milliseconds> limit) {
  co_return co_await command(ximss_doc::message_submit(from, to, subject, body), limit);
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::cli_execute(std::string_view command_line) {
  auto doc = ximss_doc::cli_execute(command_line);
  if (!doc) {
    co_return std::unexpected(
        XimssError::refused("command line holds a control character or a noncharacter"));
  }
  co_return co_await command(std::move(*doc));
}

asio::awaitable<std::expected<void, XimssError>> XimssClient::upload_stream(
    std::optional<std::uint64_t> size_hint, std::string upload_id, std::string file_name,
    http::BodySource& body, std::uint64_t max_bytes) {
  using namespace asio::experimental::awaitable_operators;
  if (!valid_upload_id(upload_id)) {
    co_return std::unexpected(XimssError::refused("upload id must be letters, digits, \"-\" and \"_\""));
  }
  auto session = co_await ensure_session();
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  const std::string url = base_url_ + "/Session/" + session->url_id + "/UPLOAD/" + upload_id;
  auto [sender, receiver] = client::make_chunk_channel();
  auto form = client::multipart_file("fileData", file_name, "application/octet-stream", std::move(receiver),
                                     size_hint);
  const std::string content_type = form.content_type;

  // The feeder is awaited too: it reads the connection's body, which must not outlive this call.
  auto send = [&]() -> asio::awaitable<std::expected<client::ClientResponse, client::ClientError>> {
    client::HeaderList headers{{std::string("Content-Type"), content_type}};
    co_return co_await http_->send("POST", url, std::move(headers), std::move(form.body));
  };
  std::optional<Clock::time_point> unanswered_since;
  auto result = co_await (upload_feeder(body, std::move(sender), max_bytes, unanswered_since) && send());
  if (!result) {
    co_return std::unexpected(transport_failure(result.error(), unanswered_since));
  }
  const unsigned status = result->status();
  if (status == 550) {
    LOG_WARN(kTarget, "UPLOAD returned 550 — session gone");
    forget_session(*session);
    co_return std::unexpected(XimssError::session_expired());
  }
  if (status >= 200 && status <= 299) {
    co_return std::expected<void, XimssError>{};
  }
  auto text = co_await result->read_body();
  co_return std::unexpected(
      XimssError::invalid_xml(fmt::format("UPLOAD HTTP {}: {}", status_text(status),
                                          quoted_reply(util::utf8_lossy(text.value_or("")), &*session))));
}

asio::awaitable<void> XimssClient::watch_outages(std::shared_ptr<XimssClient> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kOutageCheckEvery);
    co_await timer.async_wait(asio::use_awaitable);
    OutageWatch::log(self->watch_.check(Clock::now(), self->http_->last_heard()), kTarget, "the mail server",
                     "commands");
  }
}

}  // namespace ovaro
