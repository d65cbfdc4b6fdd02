/*
 * Tests the request readers: `read_capture` decodes path captures, `read_query` fills query
 * records, and `read_form`, `read_form_map`, `read_json` and `read_whole_body` buffer a body from
 * a `BodySource` and then parse it, while `util::utf8_lossy` handles invalid UTF-8. `FakeBody`
 * serves an in-memory body in fixed chunks and records how many bytes went out and the largest
 * buffer a reader offered. The tests use this to show that content-type refusals happen before any
 * read and that the size limit stops reading early. `run` drives each reader coroutine to
 * completion on a fresh `io_context`, and `expect_refusal` checks the `Response` a reader returns
 * on refusal.
 */
#include "http/readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "handlers/inputs.hpp"
#include "http/session.hpp"
#include "util/percent.hpp"

namespace ovaro::http {
namespace {

using handlers::AccessTokenQuery;
using handlers::AlbumActionForm;
using handlers::BookForm;
using handlers::JoinRequest;
using handlers::RateForm;
using handlers::ResolveRequest;
using handlers::UnsubQuery;
using handlers::VoteRequest;

// The exact form type. Readers match it case-sensitively (see the "type compared exactly" row) but
// accept it followed by parameters such as `; charset=UTF-8`.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// Three bytes in UTF-8; expected outputs are built from runs of it, one per invalid subpart.
constexpr std::string_view kRep = "\xEF\xBF\xBD";  // U+FFFD

// An in-memory body: hands out at most `chunk` bytes per read, fails once `fail_at` bytes are out.
class FakeBody final : public BodySource {
 public:
  // `hint` is what `length_hint` reports, i.e. an announced Content-Length. `fail_at` is how many
  // bytes go out before every later read fails. With both left as nullopt there is no hint and
  // reads never fail.
  FakeBody(std::string data, std::size_t chunk, std::optional<std::uint64_t> hint = std::nullopt,
           std::optional<std::size_t> fail_at = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), hint_(hint), fail_at_(fail_at) {}

  // Records the offered size before anything else, so a read that then fails still counts.
  // Example: data of 15 bytes, chunk 4, `fail_at` 6 gives reads of 4, then 2, then an error.
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(
      boost::asio::mutable_buffer buf) override {
    largest_offer_ = std::max(largest_offer_, buf.size());
    // Once `fail_at` bytes are out, this call and every one after it fail instead of returning
    // data.
    if (fail_at_ && served_ >= *fail_at_) {
      co_return std::unexpected(BodyError{"connection reset by peer"});
    }
    // Becomes 0 once all data has been served, so later calls return 0 bytes.
    std::size_t n = std::min({chunk_, buf.size(), data_.size() - served_});
    if (fail_at_) {
      // Caps the read so it ends exactly at `fail_at`, making the following call the one that
      // fails.
      n = std::min(n, *fail_at_ - served_);
    }
    std::memcpy(buf.data(), data_.data() + served_, n);
    served_ += n;
    co_return n;
  }
  // The tests rely on readers using this to refuse an announced over-limit body without reading
  // (`max_served` 0) and to read an announced 22-byte body with an offer of at most 23 bytes.
  [[nodiscard]] std::optional<std::uint64_t> length_hint() const override { return hint_; }
  // Total bytes handed out. Tests use it to prove a reader never read (0) or stopped near the
  // limit.
  [[nodiscard]] std::size_t served() const { return served_; }
  // The largest buffer a reader offered: what it allocated and zero-filled ahead of the body.
  [[nodiscard]] std::size_t largest_offer() const { return largest_offer_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::uint64_t> hint_;
  std::optional<std::size_t> fail_at_;
  // Only grows, by exactly the `n` returned from each read.
  std::size_t served_ = 0;
  // A running maximum over all calls, including failing ones.
  std::size_t largest_offer_ = 0;
};

// The lambda captures `task` and `result` by reference; this is sound because `ioc.run()` returns
// only after the spawned work finishes, while both are still alive.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  ioc.run();
  // `result` is set by the coroutine, so this moves out the reader's return value.
  return std::move(*result);
}

// The request keeps only a pointer to `body`, so the `FakeBody` must outlive every use of the
// request. A nullopt `content_type` adds no header, which every reader here refuses with 415.
Request make_request(std::optional<std::string_view> content_type, FakeBody& body) {
  Request req;
  if (content_type) {
    req.headers.add("Content-Type", *content_type);
  }
  req.body = &body;
  return req;
}

// `std::get` throws `std::bad_variant_access` if the body holds another alternative; the refusals
// checked here carry text bodies.
std::string body_text(const Response& r) {
  return std::get<std::string>(r.body);
}

// Checks a refusal: status, plain-text type and the body (whole, or its beginning with `prefix_only`).
void expect_refusal(const Response& r, unsigned status, std::string_view text, bool prefix_only = false) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  if (prefix_only) {
    EXPECT_TRUE(body_text(r).starts_with(text)) << body_text(r);
  } else {
    EXPECT_EQ(body_text(r), text);
  }
}

// Path captures are percent-decoded exactly once and "+" stays literal. Malformed escapes stay as
// text. Unlike query values, decoded bytes that are not valid UTF-8 are refused with a 400 naming
// `path` rather than being replaced.
TEST(ReadCapture, DecodesOnceAndRefusesNonUtf8) {
  struct Row {
    std::string_view raw;
    std::optional<std::string_view> value;  // none: refused
  };
  const Row rows[] = {
      {"~u@d/F%2FG/pwd/k", "~u@d/F/G/pwd/k"},  // an escaped slash arrives as "/"
      {"a+b%20c", "a+b c"},                    // "+" is not a space in a path
      {"F%2520G", "F%20G"},                    // decoded once only
      {"%zz%4", "%zz%4"},                      // malformed escapes stay
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", std::nullopt},
      {"ok/%C3", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    // `read_capture` yields either the decoded text or a ready `Response`.
    const auto got = read_capture(row.raw);
    if (row.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.value);
    } else {
      ASSERT_FALSE(got.has_value());
      expect_refusal(got.error(), 400, "Invalid URL: Invalid UTF-8 in `path`");
    }
  }
}

// Each maximal invalid subpart becomes one replacement. A lead byte followed by valid but too few
// continuations collapses to one, while a byte that cannot extend the sequence so far starts over
// and is replaced on its own, so some three-byte inputs give three replacements.
TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  struct Row {
    std::string_view bytes;
    std::string expected;
  };
  const std::string r(kRep);
  const Row rows[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a longer valid text, on the heap \xC3\xA9", "a longer valid text, on the heap \xC3\xA9"},
      {"\xC3(", r + "("},   // lead without its continuation
      {"\xF0\x9F\x98", r},  // truncated 4-byte form: one subpart
      {"\xF0\x9F\x98!", r + "!"},
      {"\xE0\x80\x80", r + r + r},          // overlong: no valid prefix, one per byte
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\xFF\xC0\xAF", r + r + r + r},  // stray continuation and bytes that never lead
      {"\xE2\x82\xACx\xE2\x82", "\xE2\x82\xACx" + r},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
    EXPECT_EQ(util::utf8_lossy(row.bytes), row.expected);
    // An owned text gives the same; a valid one keeps its buffer instead of being copied.
    std::string owned(row.bytes);
    const char* const buffer = owned.data();
    const std::string got = util::utf8_lossy(std::move(owned));
    EXPECT_EQ(got, row.expected);
    // Only strings longer than 15 characters are checked for pointer identity; shorter ones may be
    // stored inside the string object, where a move copies the bytes and changes `data()` even
    // without a new allocation.
    if (row.expected == row.bytes && got.size() > 15) {
      EXPECT_EQ(got.data(), buffer);
    }
  }
  // Valid text given away comes back as it is: a large reply is checked, not copied.
  std::string reply(1 << 20, 'x');
  const char* const data = reply.data();
  const std::string checked = util::utf8_lossy(std::move(reply));
  EXPECT_EQ(checked.data(), data);
}

// With no query, or an empty one, there is no token. Pieces split on "&" and then at the first
// "=", and names and values are decoded with "+" as a space and invalid UTF-8 replaced. The name
// must match case-sensitively, and a second `access_token` is a 400, even when both occurrences
// are bare.
TEST(ReadQuery, AccessTokenRule) {
  struct Row {
    std::optional<std::string_view> query;
    std::optional<std::string> token;
    std::string_view refusal;  // non-empty: the 400 body
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"access_token=k1", "k1", ""},
      {"&&x=1&access_token=a+b%20c&&", "a b c", ""},  // empty pieces skipped, "+" is a space
      {"access_token", "", ""},                       // bare name: present and empty
      {"access_token=", "", ""},
      {"access_token=a=b", "a=b", ""},      // split at the first "="
      {"access%5Ftoken=k", "k", ""},        // names are decoded too
      {"access_token=%zz%4", "%zz%4", ""},  // malformed escapes stay
      {"access_token=%FF%C3%28", std::string(kRep) + std::string(kRep) + "(", ""},
      {"Access_token=k&token=t&y", std::nullopt, ""},  // other names ignored, case counts
      {"access_token=1&access_token=2", std::nullopt,
       "Failed to deserialize query string: duplicate field `access_token`"},
      {"access_token&access_token", std::nullopt,
       "Failed to deserialize query string: duplicate field `access_token`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.query.value_or("<none>")));
    // `read_query` takes the raw query, absent or present, and returns the record or a refusal.
    const auto got = read_query<AccessTokenQuery>(row.query);
    if (row.refusal.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->access_token, row.token);
    } else {
      ASSERT_FALSE(got.has_value());
      expect_refusal(got.error(), 400, row.refusal);
    }
  }
}

// All three fields are required and unknown fields are ignored. With no query at all, `list` is
// the field reported missing. A repeated field is refused even when every required field is
// present.
TEST(ReadQuery, RequiredFields) {
  struct Row {
    std::optional<std::string_view> query;
    std::string_view refusal;  // empty: accepted as list "l", email "a b@x", sig "s"
  };
  const Row rows[] = {
      {"sig=s&email=a+b%40x&list=l&other=1", ""},
      {std::nullopt, "Failed to deserialize query string: missing field `list`"},
      {"list=l&sig=s", "Failed to deserialize query string: missing field `email`"},
      {"list=l&email=e&sig=1&sig=2", "Failed to deserialize query string: duplicate field `sig`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.query.value_or("<none>")));
    const auto got = read_query<UnsubQuery>(row.query);
    if (row.refusal.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->list, "l");
      EXPECT_EQ(got->email, "a b@x");
      EXPECT_EQ(got->sig, "s");
    } else {
      ASSERT_FALSE(got.has_value());
      expect_refusal(got.error(), 400, row.refusal);
    }
  }
}

// Whole-body and one-byte reads must give the same record, so escapes split across reads (such as
// "%40") still decode. "%2B5" decodes to "+5", which `stars` accepts as 5, whereas a raw "+1"
// becomes " 1" and is refused (see Refusals). The unknown field `agree` is ignored.
TEST(ReadForm, FillsRecordWholeAndByteByByte) {
  const std::string body = "email=a%40b.c&stars=%2B5&agree=on&comment=nice+one%21";
  for (const std::size_t chunk : {body.size(), std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    FakeBody source(body, chunk);
    auto req = make_request("application/x-www-form-urlencoded; charset=UTF-8", source);
    const auto got = run(read_form<RateForm>(req));
    ASSERT_TRUE(got.has_value()) << body_text(got.error());
    EXPECT_EQ(got->email, "a@b.c");
    EXPECT_EQ(got->stars, 5);
    EXPECT_EQ(got->comment, "nice one!");
  }
}

// Reads of 7 bytes split pairs across reads. Fields absent from the body take empty text or 0.
TEST(ReadForm, OptionalFieldsTakeTheirDefaults) {
  FakeBody book_body("slotId=s1&name=N&email=e", 7);
  auto book_req = make_request(kFormType, book_body);
  const auto book = run(read_form<BookForm>(book_req));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->slot_id, "s1");
  EXPECT_EQ(book->topic, "");

  FakeBody album_body("image=i.jpg&email=e", 64);
  auto album_req = make_request(kFormType, album_body);
  const auto album = run(read_form<AlbumActionForm>(album_req));
  ASSERT_TRUE(album.has_value());
  EXPECT_EQ(album->image, "i.jpg");
  EXPECT_EQ(album->stars, 0);
  EXPECT_EQ(album->kind, "");
  EXPECT_EQ(album->note, "");
}

// A wrong or missing content type gives 415 before any byte is read. Field errors give 422 after
// the body is buffered. `stars` takes only decimal digits and, per the rows, values up to 255.
TEST(ReadForm, Refusals) {
  struct Row {
    std::string_view name;
    std::optional<std::string_view> content_type;
    std::string_view body;
    unsigned status;
    std::string_view text;
  };
  const std::string_view k415 = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
  const Row rows[] = {
      {"wrong type", "text/plain", "email=a&stars=1", 415, k415},
      {"no type", std::nullopt, "email=a&stars=1", 415, k415},
      {"type compared exactly", "Application/x-www-form-urlencoded", "email=a&stars=1", 415, k415},
      {"missing", kFormType, "stars=1", 422, "Failed to deserialize form body: missing field `email`"},
      {"duplicate", kFormType, "email=a&stars=1&email=b", 422,
       "Failed to deserialize form body: duplicate field `email`"},
      {"letter", kFormType, "email=a&stars=4x", 422,
       "Failed to deserialize form body: invalid digit found in string"},
      {"minus", kFormType, "email=a&stars=-1", 422,
       "Failed to deserialize form body: invalid digit found in string"},
      {"raw plus is a space", kFormType, "email=a&stars=+1", 422,
       "Failed to deserialize form body: invalid digit found in string"},
      {"above 255", kFormType, "email=a&stars=256", 422,
       "Failed to deserialize form body: number too large to fit in target type"},
      {"empty number", kFormType, "email=a&stars=", 422,
       "Failed to deserialize form body: cannot parse integer from empty string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Three-byte reads make every row cross read boundaries.
    FakeBody source(std::string(row.body), 3);
    auto req = make_request(row.content_type, source);
    const auto got = run(read_form<RateForm>(req));
    ASSERT_FALSE(got.has_value());
    expect_refusal(got.error(), row.status, row.text);
    // 415 must come from the header alone, with nothing read from the body.
    if (row.status == 415) {
      EXPECT_EQ(source.served(), 0u);
    }
  }
}

// Both `email` and `image` are absent, and `email` is the field reported.
TEST(ReadForm, EmailIsReportedBeforeImage) {
  FakeBody source("stars=6&note=n", 64);
  auto req = make_request(kFormType, source);
  const auto got = run(read_form<AlbumActionForm>(req));
  ASSERT_FALSE(got.has_value());
  expect_refusal(got.error(), 422, "Failed to deserialize form body: missing field `email`");
}

// Unlike records, the map refuses no duplicates: "a=1" then "a=3" leaves "3". Empty pieces are
// skipped, a bare "c" maps to "", and an invalid name is replaced lossily. An empty body gives an
// empty map, and a non-form type still gives 415.
TEST(ReadFormMap, KeepsEveryFieldLastValueWins) {
  FakeBody source("b=2&a=1&&a=3&c&%FF=x", 2);
  auto req = make_request(kFormType, source);
  const auto got = run(read_form_map(req));
  ASSERT_TRUE(got.has_value());
  const TextMap expected{{"a", "3"}, {"b", "2"}, {"c", ""}, {std::string(kRep), "x"}};
  EXPECT_EQ(*got, expected);

  FakeBody empty("", 1);
  auto empty_req = make_request(kFormType, empty);
  const auto none = run(read_form_map(empty_req));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  FakeBody json("{}", 1);
  auto json_req = make_request("application/json", json);
  const auto refused = run(read_form_map(json_req));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 415u);
}

// A form body of exactly `size` bytes that RateForm accepts.
std::string form_of_size(std::size_t size) {
  // The prefix is 24 bytes, so the comment field gets `size - 24` characters of "x"; `size` must
  // be at least 24, or the resize cuts the prefix.
  std::string body = "email=a&stars=1&comment=";
  body.resize(size, 'x');
  return body;
}

// A body of exactly `kReaderBodyLimit` bytes passes, however it is chunked. An announced larger
// body is refused from its hint with nothing read. An unannounced one is read until one byte past
// the limit and then refused with 413, even when the body is three times the limit.
TEST(ReadBody, LengthLimit) {
  const std::string_view k413 = "Failed to buffer the request body: length limit exceeded";
  struct Row {
    std::string_view name;
    std::size_t size;
    bool announce;  // Content-Length known
    std::size_t chunk;
    bool accepted;
    std::size_t max_served;
  };
  const Row rows[] = {
      {"exactly the limit", kReaderBodyLimit, true, 65536, true, kReaderBodyLimit},
      {"exactly the limit, unannounced, in odd chunks", kReaderBodyLimit, false, 1000, true,
       kReaderBodyLimit},
      {"one byte more, announced", kReaderBodyLimit + 1, true, 65536, false, 0},
      {"one byte more, unannounced", kReaderBodyLimit + 1, false, 65536, false, kReaderBodyLimit + 1},
      {"far more, unannounced: reading stops", 3 * kReaderBodyLimit, false, 65536, false,
       kReaderBodyLimit + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBody source(form_of_size(row.size), row.chunk,
                    row.announce ? std::optional<std::uint64_t>(row.size) : std::nullopt);
    auto req = make_request(kFormType, source);
    const auto got = run(read_form<RateForm>(req));
    EXPECT_EQ(got.has_value(), row.accepted);
    if (got) {
      // Subtracts the 24-byte prefix from `form_of_size`.
      EXPECT_EQ(got->comment.size(), row.size - 24);
    } else {
      expect_refusal(got.error(), 413, k413);
    }
    // An upper bound: it shows reading stopped, not exactly where.
    EXPECT_LE(source.served(), row.max_served);
  }
}

// The buffer grows with the body: a short body is read into a short buffer, a long one into a
// buffer that doubled a few times, never into one grown by a fixed step before every read.
TEST(ReadBody, BufferGrowsWithTheBody) {
  struct Row {
    std::string_view name;
    std::size_t size;
    bool announce;
    std::size_t chunk;
    std::size_t largest_offer;
  };
  // `largest_offer` is an upper bound: a 22-byte unannounced body is read with offers of at most
  // 1024 bytes, an announced one with at most 23, and long bodies with no offer larger than the
  // body itself.
  const Row rows[] = {
      {"short, unannounced", 22, false, 65536, 1024},
      {"short, announced", 22, true, 65536, 23},
      {"long, unannounced, byte by byte", 300'000, false, 1, 300'000},
      {"long, unannounced", 1'000'000, false, 65536, 1'000'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBody source(std::string(row.size, 'x'), row.chunk,
                    row.announce ? std::optional<std::uint64_t>(row.size) : std::nullopt);
    auto req = make_request(kFormType, source);
    // `read_whole_body` returns the buffered bytes unparsed.
    const auto got = run(read_whole_body(req));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), row.size);
    EXPECT_LE(source.largest_offer(), row.largest_offer);
  }
}

// The media type is checked before the size. An oversized body with the wrong type gives 415
// whether announced (form) or not (JSON). Only a correctly typed oversized JSON body gives 413.
TEST(ReadBody, TypeIsCheckedBeforeSize) {
  const auto oversized = form_of_size(kReaderBodyLimit + 1);
  FakeBody form_source(oversized, 65536, oversized.size());
  auto form_req = make_request("text/plain", form_source);
  const auto form = run(read_form<RateForm>(form_req));
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().status, 415u);

  FakeBody json_source(oversized, 65536);
  auto json_req = make_request("text/plain", json_source);
  const auto json = run(read_json<JoinRequest>(json_req));
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().status, 415u);

  FakeBody big_json(std::string(kReaderBodyLimit + 1, ' '), 65536);
  auto big_req = make_request("application/json", big_json);
  const auto big = run(read_json<JoinRequest>(big_req));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().status, 413u);
}

// A `BodySource` error becomes a 400 whose text carries the error message. The form fails after 6
// bytes (reads of 4, then 2), and the JSON body fails on its very first read.
TEST(ReadBody, ReadFailureIs400) {
  FakeBody form_source("email=a&stars=1", 4, std::nullopt, 6);
  auto form_req = make_request(kFormType, form_source);
  const auto form = run(read_form<RateForm>(form_req));
  ASSERT_FALSE(form.has_value());
  expect_refusal(form.error(), 400, "Failed to buffer the request body: connection reset by peer");

  FakeBody json_source("{\"name\":\"n\"}", 4, std::nullopt, 0);
  auto json_req = make_request("application/json", json_source);
  const auto json = run(read_json<JoinRequest>(json_req));
  ASSERT_FALSE(json.has_value());
  expect_refusal(json.error(), 400, "Failed to buffer the request body: connection reset by peer");
}

// JSON is accepted regardless of case, surrounding spaces and parameters, when the type is
// `application/json` or `application/` plus a non-empty name ending in "+json". Every refusal is a
// 415 with nothing read.
TEST(ReadJson, ContentTypes) {
  struct Row {
    std::optional<std::string_view> content_type;
    bool accepted;
  };
  const Row rows[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {" Application/JSON ;charset=x", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {std::nullopt, false},
      {"text/json", false},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"application/+json", false},
      {"application", false},
      {"application/x-www-form-urlencoded", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.content_type.value_or("<none>")));
    FakeBody source("{\"name\":\"n\"}", 64);
    auto req = make_request(row.content_type, source);
    const auto got = run(read_json<JoinRequest>(req));
    EXPECT_EQ(got.has_value(), row.accepted);
    if (!got) {
      expect_refusal(got.error(), 415, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(source.served(), 0u);
    }
  }
}

TEST(ReadJson, FillsRecords) {
  // The unknown field "x" is ignored even though it is repeated with different types. `votes`
  // takes any text values, including "nope", and the result is the same for whole-body and
  // one-byte reads.
  const std::string vote = R"({"x":1,"x":[2],"email":"a@b","votes":{"s1":"preferred","s2":"nope"}})";
  for (const std::size_t chunk : {vote.size(), std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    FakeBody source(vote, chunk);
    auto req = make_request("application/json", source);
    const auto got = run(read_json<VoteRequest>(req));
    ASSERT_TRUE(got.has_value()) << body_text(got.error());
    EXPECT_EQ(got->email, "a@b");
    EXPECT_EQ(got->votes, (TextMap{{"s1", "preferred"}, {"s2", "nope"}}));
  }

  FakeBody join_source(R"({"name":"N"})", 64);
  auto join_req = make_request("application/json", join_source);
  const auto join = run(read_json<JoinRequest>(join_req));
  ASSERT_TRUE(join.has_value());
  // `email` is optional in `JoinRequest` and defaults to empty text.
  EXPECT_EQ(join->email, "");

  // An explicit null and an absent `resolverEmail` both give nullopt. The doubled braces are
  // literal braces in the `fmt` format string.
  for (const std::string_view email : {R"(,"resolverEmail":null)", ""}) {
    FakeBody source(fmt::format(R"({{"code":"c","slotId":"s","resolverName":"r"{}}})", email), 64);
    auto req = make_request("application/json", source);
    const auto got = run(read_json<ResolveRequest>(req));
    ASSERT_TRUE(got.has_value()) << body_text(got.error());
    EXPECT_EQ(got->slot_id, "s");
    EXPECT_EQ(got->resolver_email, std::nullopt);
  }
}

// Malformed JSON, including invalid UTF-8 inside a string and trailing text, is a 400. A
// well-formed body of the wrong shape is a 422 that names the field path. Only the beginning of
// the text is compared.
TEST(ReadJson, Refusals) {
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Row {
    std::string_view name;
    std::string body;
    unsigned status;
    std::string text;  // the body's beginning
  };
  const Row rows[] = {
      {"empty", "", 400, k400 + "parse error"},
      {"cut short", R"({"name":)", 400, k400 + "parse error"},
      {"trailing text", R"({"name":"n"} x)", 400, k400 + "parse error"},
      {"not UTF-8", "{\"name\":\"\xFF\"}", 400, k400 + "parse error"},
      {"missing", R"({"email":"e"})", 422, k422 + "missing field `name`"},
      {"duplicate", R"({"name":"a","name":"b"})", 422, k422 + "duplicate field `name`"},
      {"integer", R"({"name":3})", 422, k422 + "name: invalid type: integer `3`, expected a string"},
      {"number beyond a double", R"({"name":123456789012345678901234567890})", 422,
       k422 + "name: invalid type: floating point `123456789012345678901234567890`, expected a string"},
      {"null text", R"({"name":"n","email":null})", 422,
       k422 + "email: invalid type: null, expected a string"},
      {"not an object", R"(["n"])", 422, k422 + "invalid type: sequence, expected a map"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBody source(row.body, 5);
    auto req = make_request("application/json", source);
    const auto got = run(read_json<JoinRequest>(req));
    ASSERT_FALSE(got.has_value());
    expect_refusal(got.error(), row.status, row.text, true);
  }

  // A nested error reports its full path, here the map key: `votes.s2`.
  FakeBody vote(R"({"email":"e","votes":{"s1":"available","s2":true}})", 64);
  auto vote_req = make_request("application/json", vote);
  const auto got = run(read_json<VoteRequest>(vote_req));
  ASSERT_FALSE(got.has_value());
  expect_refusal(got.error(), 422, k422 + "votes.s2: invalid type: boolean `true`, expected a string");
}

// `nested(3)` gives the record object plus "[[]]": three levels. 128 levels pass and 129 are
// refused with a 400, as are a million unclosed brackets.
TEST(ReadJson, NestingDepth) {
  // The record object itself is the first level.
  const auto nested = [](std::size_t depth) {
    // The record object is one level, so `depth - 1` arrays are nested inside it.
    const std::size_t inner = depth - 1;
    return R"({"email":"e","votes":{},"extra":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  struct Row {
    std::string body;
    bool accepted;
  };
  const Row rows[] = {
      {nested(128), true},
      {nested(129), false},
      {std::string(1'000'000, '['), false},  // refused at the limit, not after building a million levels
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.size());
    FakeBody source(row.body, 4096);
    auto req = make_request("application/json", source);
    const auto got = run(read_json<VoteRequest>(req));
    EXPECT_EQ(got.has_value(), row.accepted);
    if (!got) {
      expect_refusal(got.error(), 400, "Failed to parse the request body as JSON: recursion limit exceeded");
    }
  }
}

}  // namespace
}  // namespace ovaro::http
