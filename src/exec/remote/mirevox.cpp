#include "exec/remote/mirevox.hpp"

// Boost 1.74's Asio needs <utility> before it under C++23.
#include <utility>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::remote {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = support::json;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// The answer

json::Error at_end(std::string message, const json::Value& v) { return json::Error{std::move(message), v.end_pos()}; }

std::optional<json::Error> read_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return at_end("invalid type: " + json::describe(v) + ", expected a string", v);
  out = v.text();
  return std::nullopt;
}

std::optional<json::Error> read_i32(const json::Value& v, std::int32_t& out) {
  if (v.kind() != json::Value::Kind::Number || !v.is_integer_lexeme()) {
    return at_end("invalid type: " + json::describe(v) + ", expected i32", v);
  }
  const auto n = v.as_i64();
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return at_end("invalid value: " + json::describe(v) + ", expected i32", v);
  }
  out = static_cast<std::int32_t>(*n);
  return std::nullopt;
}

// Members are taken in document order, so the first fault in the text is the one reported.
std::expected<MirevoxResponse, json::Error> read_response(const json::Value& doc) {
  if (!doc.is_object()) {
    return std::unexpected(at_end("invalid type: " + json::describe(doc) + ", expected struct MirevoxResponse", doc));
  }
  MirevoxResponse r;
  bool seen_out = false, seen_err = false, seen_code = false;
  for (const auto& [key, v] : doc.members()) {
    bool* seen = key == "stdout" ? &seen_out : key == "stderr" ? &seen_err : key == "exit_code" ? &seen_code : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return std::unexpected(at_end("duplicate field `" + key + "`", v));
    *seen = true;
    std::optional<json::Error> e;
    if (key == "stdout") e = read_text(v, r.out);
    else if (key == "stderr") e = read_text(v, r.err);
    else e = read_i32(v, r.exit_code);
    if (e) return std::unexpected(*e);
  }
  if (!seen_code) return std::unexpected(at_end("missing field `exit_code`", doc));
  return r;
}

// ---------------------------------------------------------------------------------------------
// The exchange

// The endpoint taken apart: "http://" host [":" port] [path prefix].
struct Target {
  std::string host;         // without IPv6 brackets
  unsigned short port = 80;
  std::string host_header;  // the authority as written
  std::string path;         // prefix + "/api/remote/exec"
};

std::optional<Target> parse_endpoint(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  if (!endpoint.starts_with(scheme)) return std::nullopt;
  std::string_view rest = endpoint.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);

  Target t;
  t.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    t.port = static_cast<unsigned short>(value);
  }
  t.path = std::string(prefix) + std::string(kMirevoxExecPath);
  return t;
}

// A system error as the operating system words it; anything else in the library's words.
std::string error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return support::os_error_text(ec.value());
  if (ec == http::error::end_of_stream) return "the connection was closed before an answer came";
  if (ec == http::error::partial_message) return "the connection was closed in the middle of the answer";
  return ec.message();
}

bool is_timeout(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out || ec == asio::error::would_block ||
         ec == asio::error::try_again;
}

// The longest stretch of an answer held unparsed: a head, one chunk line with its extensions,
// or the trailer section, each of which the parser needs whole. Past it the run fails with the
// cap error, so no stretch can grow the buffer (or the trailers kept as fields) any further.
constexpr std::size_t kUnparsedLimit = 65'536;

// Far enough for any caller, near enough that now() + limit cannot overflow.
constexpr auto kLongestLimit = std::chrono::hours(24 * 365 * 100);

// One run: a fresh context and connection, every step bounded by the same absolute deadline.
class Exchange {
 public:
  Exchange(const std::string& endpoint, Duration timeout)
      : endpoint_(endpoint),
        url_(endpoint + std::string(kMirevoxExecPath)),
        limit_ms_(whole_millis(timeout)),
        deadline_(std::chrono::steady_clock::now() +
                  std::min<Duration>(std::max<Duration>(timeout, Duration{0}), kLongestLimit)) {}

  std::expected<RawOutput, RemoteExecError> run(const std::string& body) {
    const auto target = parse_endpoint(endpoint_);
    if (!target) return transport("the endpoint is not an http:// URL with a host");

    // The relay listens on a loopback address; names are not looked up (a static program
    // cannot rely on the system's name services).
    beast::error_code ec;
    const auto ip = asio::ip::make_address(target->host, ec);
    if (ec) return transport("the endpoint's host " + target->host + " is not an IP address");
    const tcp::endpoint address(ip, target->port);

    ec = await([&](auto done) { stream_.async_connect(address, done); });
    if (ec) return failed("connecting to " + target->host_header + " failed", ec);

    http::request<http::string_body> request{http::verb::post, target->path, 11};
    request.set(http::field::host, target->host_header);
    request.set(http::field::user_agent, "kelto-drive");
    request.set(http::field::accept, "*/*");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    ec = await([&](auto done) { http::async_write(stream_, request, done); });
    if (ec) return failed("sending the request failed", ec);

    beast::flat_buffer buffer(kUnparsedLimit);
    std::optional<http::response_parser<http::string_body>> head;
    for (;;) {
      head.emplace();
      // The limit depends on the status, so it is set once the head is in. (Beast 1.74 compares
      // a declared length against an unset limit as if the limit were below it, hence the maximum.)
      head->body_limit(std::numeric_limits<std::uint64_t>::max());
      head->header_limit(kUnparsedLimit);
      ec = read(buffer, *head, true);
      if (is_over_cap(ec)) return std::unexpected(RemoteExecError{MirevoxCap{kMirevoxBodyCap}});
      if (ec) return failed("reading the answer failed", ec);
      // An interim answer (100 Continue and the like) is followed by the real one.
      const unsigned code = head->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
    }
    auto& parser = *head;

    const unsigned status = parser.get().result_int();
    const auto length = parser.content_length();
    if (status >= 400) {
      // An unreadable error body is shown as empty: the status is the news.
      std::string text;
      if (!(length && *length > kMirevoxBodyCap)) {
        parser.body_limit(kMirevoxBodyCap);
        ec = read(buffer, parser, false);
        if (!ec) text = std::move(parser.get().body());
      }
      return std::unexpected(RemoteExecError{MirevoxHttp{static_cast<std::uint16_t>(status), mirevox_error_body(text)}});
    }

    if (length && *length > kMirevoxBodyCap) return std::unexpected(RemoteExecError{MirevoxCap{kMirevoxBodyCap}});
    parser.body_limit(kMirevoxBodyCap);
    ec = read(buffer, parser, false);
    if (is_over_cap(ec)) return std::unexpected(RemoteExecError{MirevoxCap{kMirevoxBodyCap}});
    if (ec && is_timeout(ec)) return timed_out();
    if (ec) {
      const int errnum = ec.category() == boost::system::system_category() ? ec.value() : 0;
      return std::unexpected(
          RemoteExecError{MirevoxDecode{SystemError{"reading the answer failed: " + error_text(ec), errnum}}});
    }

    auto response = parse_mirevox_response(parser.get().body());
    if (!response) return std::unexpected(RemoteExecError{MirevoxDecode{SystemError{std::move(response.error()), 0}}});
    RawOutput raw;
    raw.out = std::move(response->out).value_or(std::string{});
    raw.err = std::move(response->err).value_or(std::string{});
    raw.exit_code = response->exit_code;
    return raw;
  }

 private:
  // Starts one asynchronous step and runs the context until it is over; the stream's timer,
  // armed with the run's deadline, cuts it off when the deadline passes. `size` receives the
  // step's byte count.
  template <typename Start>
  beast::error_code await(Start start, std::size_t* size = nullptr) {
    beast::error_code result = asio::error::operation_aborted;
    stream_.expires_at(deadline_);
    start([&result, size](beast::error_code ec, std::size_t n = 0, auto&&...) {
      result = ec;
      if (size != nullptr) *size = n;
    });
    io_.restart();
    io_.run();
    return result;
  }

  // Reads into `parser` until its head (`head_only`) or the whole answer is in, one piece at a
  // time, so that every byte taken from the connection counts against the answer's one limit:
  // what the parser has used plus what waits in `buffer` never passes kMirevoxReadCap.
  beast::error_code read(beast::flat_buffer& buffer, http::response_parser<http::string_body>& parser,
                         bool head_only) {
    while (head_only ? !parser.is_header_done() : !parser.is_done()) {
      std::size_t used = 0;
      const auto ec = await([&](auto done) { http::async_read_some(stream_, buffer, parser, done); }, &used);
      used_ += used;
      if (used_ + buffer.size() > kMirevoxReadCap) return http::error::body_limit;
      if (ec) return ec;
    }
    return {};
  }

  // The answer went past a limit: its body's, its whole read's, or one stretch's.
  static bool is_over_cap(const beast::error_code& ec) {
    return ec == http::error::body_limit || ec == http::error::buffer_overflow || ec == http::error::header_limit;
  }

  std::unexpected<RemoteExecError> timed_out() const {
    return std::unexpected(RemoteExecError{Timeout{url_, limit_ms_}});
  }
  std::unexpected<RemoteExecError> transport(std::string detail) const {
    return std::unexpected(RemoteExecError{MirevoxTransport{endpoint_, std::move(detail)}});
  }
  std::unexpected<RemoteExecError> failed(const std::string& what, const beast::error_code& ec) const {
    if (is_timeout(ec)) return timed_out();
    return transport(what + ": " + error_text(ec));
  }

  const std::string& endpoint_;
  std::string url_;
  std::uint64_t limit_ms_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t used_ = 0;  // bytes of the answer the parser has taken so far
  asio::io_context io_{1};
  beast::tcp_stream stream_{io_};
};

}  // namespace

std::expected<MirevoxResponse, std::string> parse_mirevox_response(std::string_view body) {
  auto doc = json::parse(body, {.keep = {"stdout", "stderr", "exit_code"}});
  if (!doc) return std::unexpected(doc.error().display());
  auto r = read_response(*doc);
  if (!r) return std::unexpected(r.error().display());
  return *std::move(r);
}

std::string mirevox_request_body(const std::string& code, const std::string& command,
                                 const std::optional<std::string>& dir) {
  std::string body = "{\"code\":";
  support::append_json_string(body, code);
  body += ",\"command\":";
  support::append_json_string(body, command);
  if (dir) {
    body += ",\"dir\":";
    support::append_json_string(body, *dir);
  }
  body += '}';
  return body;
}

std::string mirevox_error_body(std::string_view body) {
  std::string text = support::decode_lossy(body);
  if (text.size() <= kMirevoxErrorBodyShown) return support::message_text(text);
  const std::size_t total = text.size();
  std::size_t cut = kMirevoxErrorBodyShown;
  // Back to the first byte of the character that byte 512 falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return support::message_text(text) + "\u2026 (" + std::to_string(total) + " bytes total)";
}

std::expected<RawOutput, RemoteExecError> mirevox_exchange(const std::string& endpoint, const std::string& code,
                                                           const std::string& command,
                                                           const std::optional<std::string>& dir,
                                                           Duration timeout) {
  try {
    Exchange exchange(endpoint, timeout);
    return exchange.run(mirevox_request_body(code, command, dir));
  } catch (const std::exception& e) {
    return std::unexpected(RemoteExecError{MirevoxTransport{endpoint, e.what()}});
  } catch (...) {
    return std::unexpected(RemoteExecError{MirevoxTransport{endpoint, "unexpected failure"}});
  }
}

}  // namespace kelto::exec::remote
