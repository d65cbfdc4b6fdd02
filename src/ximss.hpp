// The one client of the mail server's XIMSS interface through which all account storage runs:
// the session slot (logged in on first use, again after the server answers 550), the command
// request, the file and mail commands, and the streamed upload. Also the small text helpers that
// build requests and read replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "http/message.hpp"
#include "outage_watch.hpp"

namespace ovaro {

namespace client {
class HttpClient;
}

struct XimssSession {
  std::string url_id;
  std::string user_name;
};

// The error of every storage call. One failure has one text, whichever call met it.
struct XimssError {
  // Refused: the call was refused here, before anything was sent.
  enum class Kind { ServerReported, SessionExpired, InvalidXml, Transport, Refused };
  Kind kind = Kind::Transport;
  std::string code;  // ServerReported: the reply's errorNum, empty when absent
  // ServerReported: errorText as error texts quote it (secrets hidden, cut); InvalidXml: the
  // message; Transport: the client's text.
  std::string text;
  bool over_limit = false;  // Transport: a streamed upload passed its byte limit
  // Transport: the call was cut short because its own task was cancelled (the request's client
  // left) while the mail server was answering, or before it had kept the call waiting for
  // `kUnansweredWarning`: not because of the mail server or the way to it.
  bool cancelled = false;
  // ServerReported: errorText as the mail server sent it, to compare with its own texts ("file
  // already exists"); it may echo a secret and be of any length, so it is never shown or logged.
  std::string reported;

  [[nodiscard]] static XimssError server_reported(std::string code, std::string text) {
    XimssError e = of(Kind::ServerReported, std::move(text));
    e.code = std::move(code);
    e.reported = e.text;
    return e;
  }
  [[nodiscard]] static XimssError session_expired() { return of(Kind::SessionExpired, {}); }
  [[nodiscard]] static XimssError invalid_xml(std::string message) {
    return of(Kind::InvalidXml, std::move(message));
  }
  [[nodiscard]] static XimssError transport(std::string text, bool over_limit = false) {
    XimssError e = of(Kind::Transport, std::move(text));
    e.over_limit = over_limit;
    return e;
  }
  [[nodiscard]] static XimssError cancelled_call(std::string text) {
    XimssError e = of(Kind::Transport, std::move(text));
    e.cancelled = true;
    return e;
  }
  [[nodiscard]] static XimssError refused(std::string why) { return of(Kind::Refused, std::move(why)); }

 private:
  [[nodiscard]] static XimssError of(Kind kind, std::string text) {
    XimssError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
};

// "CGP error {code}: {text}", "session expired", "invalid XML response: {}", the client's text, or
// "request not sent: {}".
[[nodiscard]] std::string ximss_error_text(const XimssError& e);

// One listed item of a folder.
struct FolderEntry {
  std::string file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> time_modified;  // YYYYMMDDTHHMMSS as the mail server writes it
  bool is_folder = false;
};

// ---- text helpers ----

// The free text of a request document (a mail's fields and body, a command line): "&", "<", ">",
// '"' and "'" as entities, ampersands first; every character that XML cannot carry (C0 controls but
// TAB, LF and CR, U+FFFE, U+FFFF) as U+FFFD.
[[nodiscard]] std::string xml_escape(std::string_view text);
// A path, folder or file name or upload id of a request document: entities as `xml_escape`, and
// TAB, LF and CR as character references (an attribute value would read them as blanks); nullopt
// when it holds a character that XML cannot carry, since any stand-in for it would name another
// item.
[[nodiscard]] std::optional<std::string> xml_escape_name(std::string_view name);

// ---- replies ----

// A reply of the mail server as an XML parser (expat) read it whole. A reply is read only when it
// is one well-formed XML document whose document type declares no entity and no attribute list
// and which refers to no entity that it does not declare: an XML reader would apply such
// declarations (an entity that stands for a response element, a default errorText of every
// response) and this client does not. No external DTD or entity is ever loaded. The elements that
// the client reads values from are kept in document order, with their attributes decoded and
// where their content lies in the reply; nothing else of the reply is kept.
class XmlReply {
 public:
  struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // decoded, in document order
    std::size_t begin = 0;                                        // where its start tag begins in the reply
    std::size_t content_begin = 0;                                // just after its start tag
    std::size_t content_end = 0;                                  // where its end tag begins
    bool empty_tag = false;                                       // written as "<name .../>"

    [[nodiscard]] std::optional<std::string_view> attribute(std::string_view attr) const;
  };

  // The reply as read, or why it is not: the parser's own words with the line and column, or the
  // declaration it refuses.
  [[nodiscard]] static std::expected<XmlReply, std::string> read(std::string_view text);
  // The first kept element whose name begins with `prefix`; nullptr when there is none.
  [[nodiscard]] const Element* first(std::string_view prefix) const;
  [[nodiscard]] const std::vector<Element>& elements() const { return elements_; }
  // The raw text of an element's content in `text`, the reply it was read from (entities and
  // markup as they are); none for an empty-element tag.
  [[nodiscard]] static std::optional<std::string_view> content(std::string_view text, const Element& e);

 private:
  std::vector<Element> elements_;
};

// A 2xx reply as the client reads it: its text, and what the parser read of it.
struct XimssReply {
  std::string text;
  XmlReply xml;
};

// The value of `attr` of the first element whose name begins with `tag`, entities decoded; none
// when `xml` does not read as XML (`XmlReply::read`).
[[nodiscard]] std::optional<std::string> xml_attr(std::string_view xml, std::string_view tag,
                                                  std::string_view attr);
// The raw text of the content of the first element whose name begins with `tag`; none when that
// element is an empty-element tag, or when `xml` does not read as XML.
[[nodiscard]] std::optional<std::string_view> xml_text(std::string_view xml, std::string_view tag);
[[nodiscard]] std::optional<std::string_view> text_of(std::string_view text, const XmlReply& reply,
                                                      std::string_view tag);

// What a reply says of its command, from its "response" elements (names matched whole).
struct ResponseCheck {
  bool has_response = false;  // a response element confirms the command
  // ServerReported from the first response element that carries errorText.
  std::optional<XimssError> reported;
};
[[nodiscard]] ResponseCheck check_response(const XmlReply& reply);
// The Base64 text of a fileRead reply: the raw content of the first "base64" element inside its
// "fileData" element, or empty when there is none; nullopt when the reply has no fileData element.
[[nodiscard]] std::optional<std::string_view> file_data_base64(std::string_view text, const XmlReply& reply);
// The entries of a fileList reply with a non-empty name, in reply order.
[[nodiscard]] std::vector<FolderEntry> parse_file_list(const XmlReply& reply);

// At most 200 bytes, cut on a character boundary, with "..." when cut.
[[nodiscard]] std::string truncate_for_log(std::string_view text);
// `text` with every occurrence of each non-empty secret replaced by "***"; occurrences that
// overlap, of one secret or of several, are hidden together as one "***". Linear in `text` and
// the secrets' length for a given number of secrets.
[[nodiscard]] std::string redact(std::string_view text, std::vector<std::string> secrets);
// The same for the bytes of `text` before `limit` only (a run of overlapping occurrences that
// begins there is hidden whole), the occurrences being found in all of `text`.
[[nodiscard]] std::string redact_until(std::string_view text, const std::vector<std::string>& secrets,
                                       std::size_t limit);
// A text of the mail server's that error texts quote as it is (a response's errorText): the
// secrets redacted, then cut to 200 bytes with "..." where it was cut. Only its beginning is read,
// so a quote costs the same for a text of any size.
[[nodiscard]] std::string quote_text(std::string_view text, std::vector<std::string> secrets);
// How many leading bytes of a reply error texts may quote: everything up to and including the
// start tag of the first element that carries stored data ("fileData", "base64", "fileAttrData":
// a file's contents, an item's share attributes), and never a comment, a CDATA section or markup
// that holds a "<" (an attribute value left open would swallow element content). An error page
// without such elements is quoted as it is.
[[nodiscard]] std::size_t quotable_length(std::string_view reply);
// A reply as error texts and log lines quote it: the secrets redacted, then its quotable part cut
// to 200 bytes, then, when stored data follows, "[{n}-byte reply, content not quoted]". Only the
// reply's beginning is read (some 64 KiB beyond what 200 quoted bytes can stand for), so a quote
// costs the same for a reply of any size.
[[nodiscard]] std::string quote_reply(std::string_view reply, std::vector<std::string> secrets);
// The most a reply of the mail server may carry: a file read of the largest upload is its Base64
// (4/3) plus the XML around it. 4/3 of `max_upload_bytes` plus 1 MiB, at least 16 MiB; saturating.
[[nodiscard]] std::uint64_t reply_body_limit(std::uint64_t max_upload_bytes);
// How the names of the temporary copies that folder editing makes beside an edited file begin
// (".ovaro-tmp-{nanoseconds}-{file name}"), and those of the editor's autosaves.
inline constexpr std::string_view kTempCopyPrefix = ".ovaro-tmp-";
inline constexpr std::string_view kAutosavePrefix = ".ovaro-autosave-";

// Names that folder listings never show: metadata, index switches, system names, temporary
// editing copies and editor autosaves.
[[nodiscard]] bool hidden_from_listing(std::string_view file_name);
// An upload id goes into an address unescaped: only letters, digits, "-" and "_".
[[nodiscard]] bool valid_upload_id(std::string_view id);

// ---- request documents, byte for byte ----
// Those naming items are nullopt when a path or upload id holds a character XML cannot carry
// (`xml_escape_name`).
namespace ximss_doc {
[[nodiscard]] std::optional<std::string> file_read(std::string_view path);
[[nodiscard]] std::optional<std::string> file_write(std::string_view path, std::string_view bytes,
                                                    bool at_start);
[[nodiscard]] std::optional<std::string> file_attr_read(std::string_view path);
[[nodiscard]] std::optional<std::string> file_list(std::string_view folder);
[[nodiscard]] std::optional<std::string> file_copy(std::string_view from, std::string_view to,
                                                   bool overwrite);
[[nodiscard]] std::optional<std::string> file_remove(std::string_view path);
[[nodiscard]] std::optional<std::string> file_store(std::string_view upload_id, std::string_view path,
                                                    bool overwrite);
[[nodiscard]] std::optional<std::string> clear_uploaded(std::string_view upload_id);
// From, To and Subject have CR, LF and other control characters (C0, DEL and C1) replaced by a blank.
[[nodiscard]] std::string message_submit(std::string_view from, std::string_view to, std::string_view subject,
                                         std::string_view body);
// nullopt when the line holds a control character (C0, DEL or C1: a line break would start a
// second command) or U+FFFE or U+FFFF (a stand-in for one would name another item).
[[nodiscard]] std::optional<std::string> cli_execute(std::string_view command_line);
}  // namespace ximss_doc

// What the login query carries, percent-encoded by the unreserved rule; no address, no password in
// any text this client reports.
[[nodiscard]] std::string login_query(std::string_view user, std::string_view password,
                                      std::string_view version);
// A login whose reply never comes fails after this long (connecting, sending and the whole reply),
// so that the next call logs in afresh. Commands of a request have no deadline: the request ends
// them when its client leaves.
inline constexpr std::chrono::milliseconds kLoginDeadline{30'000};
// The bound of a command that runs on after its request (a record's write and the organizer's
// mail, the release of an abandoned upload area): nothing else would end one whose reply never
// comes, and it holds a connection, and maybe a record's lock, while it waits.
inline constexpr std::chrono::milliseconds kBackgroundCommandLimit{30'000};

// A call cut short by its own task's cancellation after the mail server had kept it waiting this
// long without an answer (its login included) is no guest's leaving but a mail server that does
// not answer: it fails as Transport, "the mail server did not answer for {} s; cancelled", which
// callers log at WARN. Shorter waits are `cancelled`, logged at DEBUG. So a mail server that takes
// connections and never answers shows in the log, though no command of a request has a time limit
// and every guest gives up before the mail server does.
inline constexpr std::chrono::milliseconds kUnansweredWarning{5'000};

// How often the outage watch looks, and how often it says again that an outage goes on.
inline constexpr std::chrono::milliseconds kOutageCheckEvery{1'000};
inline constexpr std::chrono::milliseconds kOutageRepeat{60'000};

class XimssClient : public std::enable_shared_from_this<XimssClient> {
 public:
  // Builds the HTTP client, its replies bounded by `reply_body_limit(max_upload_bytes)`; fails when
  // its TLS context cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<XimssClient>, std::string> create(
      const Cgp& cgp, std::uint64_t max_upload_bytes);
  XimssClient(const Cgp& cgp, std::shared_ptr<client::HttpClient> http,
              std::chrono::milliseconds login_deadline = kLoginDeadline);

  // The session in the slot, logging in first when it is empty. One login runs at a time, as a
  // task of its own that no caller's leaving or limit cuts short: every task that finds the slot
  // empty while it runs waits for it and takes what it ended with, its session or its failure,
  // whoever started it; the next call after a failed login logs in afresh. A login that cannot be
  // sent or read fails with Transport, one whose reply names no session with InvalidXml, one whose
  // reply does not come within the login deadline with Transport "timed out". With a `limit`, a
  // task waits no longer than that (Transport "timed out"); a task that is cancelled stops waiting
  // at once. The client must be owned by a shared_ptr.
  boost::asio::awaitable<std::expected<XimssSession, XimssError>> ensure_session(
      std::optional<std::chrono::milliseconds> limit = {});

  // Sends one request document and classifies the reply; one repeat after a 550. With a `limit`,
  // the whole call (login and repeat included) fails with Transport "timed out" once it has passed,
  // and the connection it waited on is closed.
  boost::asio::awaitable<std::expected<XimssReply, XimssError>> ximss_request(
      std::string body, std::optional<std::chrono::milliseconds> limit = {});

  boost::asio::awaitable<std::expected<std::string, XimssError>> read_file(std::string_view path);
  boost::asio::awaitable<std::expected<void, XimssError>> file_write(
      std::string_view path, std::string_view bytes, bool at_start = true,
      std::optional<std::chrono::milliseconds> limit = {});
  boost::asio::awaitable<std::expected<std::string, XimssError>> file_attr_read(std::string_view path);
  boost::asio::awaitable<std::expected<std::vector<FolderEntry>, XimssError>> file_list(
      std::string_view folder);
  boost::asio::awaitable<std::expected<std::vector<FolderEntry>, XimssError>> list_folder_entries(
      std::string_view folder);
  boost::asio::awaitable<std::expected<void, XimssError>> file_copy(std::string_view from,
                                                                    std::string_view to, bool overwrite);
  boost::asio::awaitable<std::expected<void, XimssError>> file_remove(std::string_view path);
  boost::asio::awaitable<std::expected<void, XimssError>> file_store(std::string_view upload_id,
                                                                     std::string_view path);
  boost::asio::awaitable<std::expected<void, XimssError>> file_store_overwrite(std::string_view upload_id,
                                                                               std::string_view path);
  boost::asio::awaitable<std::expected<void, XimssError>> clear_uploaded(
      std::string_view upload_id, std::optional<std::chrono::milliseconds> limit = {});
  boost::asio::awaitable<std::expected<void, XimssError>> message_submit(
      std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
      std::optional<std::chrono::milliseconds> limit = {});
  boost::asio::awaitable<std::expected<void, XimssError>> cli_execute(std::string_view command_line);

  // Watches the mail server for the rest of the process: while commands (or a login) wait on it
  // and it has sent nothing for `kUnansweredWarning`, one WARN saying for how long and how many
  // commands wait, again every `kOutageRepeat` while that lasts, and one INFO once it answers
  // again. Guests who leave early do not hide an outage from it.
  static boost::asio::awaitable<void> watch_outages(std::shared_ptr<XimssClient> self);

  // Streams `body` (at most `max_bytes`) into the session's upload area under `upload_id`.
  boost::asio::awaitable<std::expected<void, XimssError>> upload_stream(
      std::optional<std::uint64_t> size_hint, std::string upload_id, std::string file_name,
      http::BodySource& body, std::uint64_t max_bytes);

 private:
  // A document of `ximss_doc` that is nullopt is refused before anything is sent.
  boost::asio::awaitable<std::expected<XimssReply, XimssError>> request_named(
      std::optional<std::string> body, std::optional<std::chrono::milliseconds> limit = {});
  boost::asio::awaitable<std::expected<void, XimssError>> command(
      std::optional<std::string> body, std::optional<std::chrono::milliseconds> limit = {});
  struct Login;
  // Runs `login` to its end and hands what it ended with to every task that waits for it.
  static boost::asio::awaitable<void> run_login(std::shared_ptr<XimssClient> self,
                                                std::shared_ptr<Login> login);
  // One login, within the login deadline.
  boost::asio::awaitable<std::expected<XimssSession, XimssError>> log_in();
  // Empties the slot when it still holds `used`: a session stored meanwhile by another task stays.
  void forget_session(const XimssSession& used);
  // What a reply may echo of the requests that no text of this client shows: the password (as sent
  // and as XML escapes it), the login query and, with a session, its id.
  [[nodiscard]] std::vector<std::string> secrets(const XimssSession* session) const;
  // A reply body as error texts quote it (`quote_reply`): without the password (as sent and as a
  // reply would echo it), the login query or the session id, and without its content.
  [[nodiscard]] std::string quoted_reply(std::string_view body, const XimssSession* session) const;

  std::string base_url_;
  std::string username_;
  std::string password_;
  std::string version_;
  std::chrono::milliseconds login_deadline_;
  std::shared_ptr<client::HttpClient> http_;
  OutageWatch watch_{kUnansweredWarning, kOutageRepeat};
  std::mutex slot_mutex_;
  std::optional<XimssSession> slot_;
  // Under `slot_mutex_`: the login under way, while one is.
  std::shared_ptr<Login> login_;
};

}  // namespace ovaro
