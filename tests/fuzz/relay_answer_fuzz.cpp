// The relay's answer: whatever the strict reader accepts, an independent JSON reader reads as
// the same answer, and it reads in again unchanged once written back out. An error-status body
// shown in a message is always UTF-8 text, cut back to a character boundary when long.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "exec/remote/mirevox.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"

namespace {

using kelto::exec::remote::MirevoxResponse;
using kelto::exec::remote::parse_mirevox_response;

std::string written(const MirevoxResponse& r) {
  using kelto::support::json_string_literal;
  std::string out = "{\"exit_code\":" + std::to_string(r.exit_code);
  out += ",\"stdout\":" + (r.out ? json_string_literal(*r.out) : "null");
  if (r.err) out += ",\"stderr\":" + json_string_literal(*r.err);
  return out + "} ";
}

std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

void check_error_body(const std::string& body) {
  using kelto::support::message_text;
  const std::string shown = kelto::exec::remote::mirevox_error_body(body);
  FUZZ_CHECK(kelto::support::is_valid_utf8(shown));
  // No control character of the body reaches the terminal.
  for (const char c : shown) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  const std::string whole = kelto::support::decode_lossy(body);
  if (whole.size() <= kelto::exec::remote::kMirevoxErrorBodyShown) {
    FUZZ_CHECK(shown == message_text(whole));
    return;
  }
  const std::string tail = "\u2026 (" + std::to_string(whole.size()) + " bytes total)";
  FUZZ_CHECK(shown.ends_with(tail));
  const std::string kept = shown.substr(0, shown.size() - tail.size());
  // The kept part shows the body's first bytes, cut back no further than the start of the
  // character that holds byte 512.
  constexpr std::size_t limit = kelto::exec::remote::kMirevoxErrorBodyShown;
  bool cut_there = false;
  for (std::size_t n = limit; !cut_there && n + 4 > limit; --n) {
    cut_there = kelto::support::is_valid_utf8(whole.substr(0, n)) && message_text(whole.substr(0, n)) == kept;
  }
  FUZZ_CHECK(cut_there);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  check_error_body(body);
  const auto r = parse_mirevox_response(body);
  if (!r) {
    FUZZ_CHECK(!r.error().empty() && kelto::support::is_valid_utf8(r.error()));
    return 0;
  }
  try {
    const auto j = nlohmann::json::parse(body);
    FUZZ_CHECK(j.is_object());
    FUZZ_CHECK(j.at("exit_code").is_number_integer() && j.at("exit_code").get<std::int64_t>() == r->exit_code);
    FUZZ_CHECK(text_member(j, "stdout") == r->out);
    FUZZ_CHECK(text_member(j, "stderr") == r->err);
  } catch (const nlohmann::json::exception& e) {
    // 406: a number elsewhere that nlohmann cannot hold; the reader keeps lexemes.
    if (e.id != 406) {
      std::fprintf(stderr, "nlohmann disagrees with the accepted answer: %s\n", e.what());
      std::abort();
    }
  }
  const auto again = parse_mirevox_response(written(*r));
  FUZZ_CHECK(again && again->out == r->out && again->err == r->err && again->exit_code == r->exit_code);
  return 0;
}
