// Conversion through the editor's service: the two routes find and check their file each in its
// own way, then post it whole as a one-part form to the fixed local service and relay what comes
// back. Every refusal and failure is a bare status; a service that is down, refuses or breaks off
// its reply gives 502.
#include "handlers/convert.hpp"
#include "filename.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "client/http_client.hpp"
#include "client/multipart.hpp"
#include "escape.hpp"
#include "handlers/editor_links.hpp"
#include "handlers/folder_path.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "outage_watch.hpp"
#include "policy.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace {

// The service runs beside the editor on this machine; no setting moves it.
constexpr std::string_view kServiceBase = "http://127.0.0.1:9980/cool/convert-to/";
constexpr std::chrono::seconds kServiceLimit{60};

// What one route logs, and under which target; each failure text is followed by its detail.
struct ConvertLog {
  std::string_view target;
  std::string_view request_failed;
  std::string_view returned;
  std::string_view body_failed;
  std::string_view converted;
};

constexpr ConvertLog kSingleLog{"ovaro_gateway_helper::handlers::convert",
                                "convert-to request failed: ", "convert-to returned ",
                                "convert-to body read failed: ", "converted"};
constexpr ConvertLog kFolderLog{"ovaro_gateway_helper::handlers::folder_wopi",
                                "convert-in convert-to request failed: ", "convert-in convert-to returned ",
                                "convert-in body read failed: ", "convert-in OK"};

void warn(const http::Request& req, const ConvertLog& texts, std::string_view what, std::string_view detail) {
  OVARO_LOG_IN(log::Level::Warn, texts.target, req.span, fmt::format("{}{}", what, detail));
}

using Clock = std::chrono::steady_clock;

// The service as a whole, watched as the storage client watches the mail server: guests who each
// leave a conversion before the bound must not hide a service that answers nobody. One for the
// process, since each conversion has a client of its own; it is looked at as each conversion
// ends, whether answered, failed or left.
struct ServiceWatch {
  OutageWatch watch{kUnansweredWarning, kOutageRepeat};
  std::atomic<Clock::rep> heard{0};  // when the service last sent bytes of a reply
};

ServiceWatch& service_watch() {
  static ServiceWatch watch;
  return watch;
}

// One conversion waiting on the service, from its send to its reply's end, whichever way it ends.
class Converting {
 public:
  explicit Converting(std::string_view target) : target_(target) {
    service_watch().watch.begin(Clock::now(), last_heard());
  }
  Converting(const Converting&) = delete;
  Converting& operator=(const Converting&) = delete;
  ~Converting() {
    ServiceWatch& w = service_watch();
    OutageWatch::log(w.watch.check(Clock::now(), last_heard()), target_, "the conversion service",
                     "conversions");
    w.watch.end(Clock::now());
  }

  // The service sent bytes of this conversion's reply at `at`.
  static void heard(Clock::time_point at) {
    service_watch().heard.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  static Clock::time_point last_heard() {
    return Clock::time_point(Clock::duration(service_watch().heard.load(std::memory_order_relaxed)));
  }
  std::string_view target_;
};

// A request whose guest left is no failure of the service, as with the storage calls: DEBUG,
// unless the service had left it unanswered since `unanswered_since` for the storage client's
// bound or longer, which is the service failing and logged at WARN with how long it waited.
void log_request_failure(const http::Request& req, const ConvertLog& texts, std::string_view what,
                         const client::ClientError& error,
                         std::chrono::steady_clock::time_point unanswered_since) {
  if (error.kind != client::ClientErrorKind::Cancelled) {
    warn(req, texts, what, error.text);
    return;
  }
  if (auto failed = left_unanswered("the conversion service", unanswered_since, kUnansweredWarning)) {
    warn(req, texts, what, *failed);
    return;
  }
  OVARO_LOG_IN(log::Level::Debug, texts.target, req.span, fmt::format("{}{}", what, error.text));
}

// Posts `content` to the service and answers with what it converted it to.
asio::awaitable<http::Response> convert_and_reply(const http::Request& req, const ConvertLog& texts,
                                                  std::string source_path, std::string_view source_name,
                                                  std::string content,
                                                  std::optional<std::string> format_query) {
  const std::string format = format_query.value_or("pdf");
  const std::string download_name = converted_file_name(source_name, format);
  const std::string url = fmt::format("{}{}", kServiceBase, encode_component(format));
  auto form = client::multipart_file("data", source_name, "application/octet-stream", std::move(content));
  client::HeaderList headers;
  headers.emplace_back("Content-Type", std::move(form.content_type));

  // A client of its own for this one request: its connection goes when the request is over.
  client::HttpClient service(nullptr);
  const auto asked = std::chrono::steady_clock::now();
  Converting converting(texts.target);
  auto reply = co_await service.send("POST", url, std::move(headers), std::move(form.body),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(kServiceLimit));
  if (!reply) {
    log_request_failure(req, texts, texts.request_failed, reply.error(), asked);
    co_return status_response(502);
  }
  Converting::heard(reply->last_heard());
  const unsigned status = reply->status();
  if (status < 200 || status > 299) {
    warn(req, texts, texts.returned, fmt::format("{} {}", status, http::reason_phrase(status)));
    co_return status_response(502);
  }
  auto body = co_await reply->read_body();
  Converting::heard(reply->last_heard());
  if (!body) {
    log_request_failure(req, texts, texts.body_failed, body.error(), reply->last_heard());
    co_return status_response(502);
  }
  OVARO_LOG_IN(log::Level::Info, texts.target, req.span, texts.converted, log::display("file", source_path),
               log::display("format", format), log::num("size", body->size()));
  auto response = http::bytes_response(200, converted_media_type(format), std::move(*body));
  response.headers.set("Content-Disposition", http::attachment_disposition(download_name));
  response.headers.set("Cache-Control", http::kNoStore);
  co_return response;
}

}  // namespace

std::string_view converted_media_type(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == format) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::string converted_file_name(std::string_view source_name, std::string_view format) {
  const std::size_t dot = source_name.rfind('.');
  return fmt::format("{}.{}", source_name.substr(0, dot), format);
}

asio::awaitable<http::Response> convert_file(const AppState& state, http::Request& req, std::string path,
                                             FormatQuery query) {
  const auto link = read_share_link("/convert/", path);
  if (!link) {
    co_return status_response(400);
  }
  // An empty resource path is not refused: the account root's share then decides, and has none.
  const std::string source_path = link->ximss_path();
  const auto attrs = co_await state.ximss->file_attr_read(source_path);
  if (!attrs || check_share_policy(*attrs, link->key, ShareAccess::View) != PolicyDecision::Allowed) {
    co_return status_response(404);
  }
  auto content = co_await state.ximss->read_file(source_path);
  if (!content) {
    co_return status_response(
        read_failure_status(kSingleLog.target, req.span, "convert fileRead", content.error()));
  }
  co_return co_await convert_and_reply(req, kSingleLog, source_path, last_segment(link->resource_path),
                                       std::move(*content), std::move(query.format));
}

asio::awaitable<http::Response> convert_in(const AppState& state, http::Request& req, std::string path,
                                           FormatQuery query) {
  const auto target = resolve_folder_path("convert-in", path, false);
  if (!target) {
    co_return status_response(400);
  }
  if (co_await check_folder_link(state, *target) != 0) {
    co_return status_response(404);
  }
  auto content = co_await state.ximss->read_file(target->file_path);
  if (!content) {
    co_return status_response(
        read_failure_status(kFolderLog.target, req.span, "convert-in fileRead", content.error()));
  }
  co_return co_await convert_and_reply(req, kFolderLog, target->file_path, target->file, std::move(*content),
                                       std::move(query.format));
}

}  // namespace ovaro::handlers
