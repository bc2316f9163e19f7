// The daemon's response file: whatever the strict reader accepts, an independent JSON reader
// reads as the same answer, and the answer written back out reads in again unchanged.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "exec/drive_channel.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"

namespace {

using kelto::exec::drive_channel::DriveResponse;
using kelto::exec::drive_channel::parse_response;

// Covers each field that written() emits, so a value lost or altered on the second reading shows
// up; an absent daemon_error differs from an empty one.
bool same(const DriveResponse& a, const DriveResponse& b) {
  return a.id == b.id && a.out == b.out && a.err == b.err && a.exit_code == b.exit_code &&
         a.daemon_error == b.daemon_error;
}

std::string written(const DriveResponse& r) {
  using kelto::support::json_string_literal;
  std::string out = "{\"stderr\":" + json_string_literal(r.err) + ",\"exit\":" + std::to_string(r.exit_code) +
                    ",\"id\":" + json_string_literal(r.id) + ",\"stdout\":" + json_string_literal(r.out);
  // An absent error leaves the member out instead of writing null, so the second reading has to
  // accept its absence.
  if (r.daemon_error) out += ",\"daemon_error\":" + json_string_literal(*r.daemon_error);
  return out + "}\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto r = parse_response(text);
  if (!r) {
    // The message must be valid UTF-8 even when the refused input is not.
    FUZZ_CHECK(!r.error().empty() && kelto::support::is_valid_utf8(r.error()));
    return 0;
  }
  // A missing member makes at() throw and a wrong type makes get() throw, so those disagreements
  // end in the handler below, not in a FUZZ_CHECK.
  try {
    const auto j = nlohmann::json::parse(text);
    FUZZ_CHECK(j.is_object());
    FUZZ_CHECK(j.at("id").get<std::string>() == r->id);
    FUZZ_CHECK(j.at("stdout").get<std::string>() == r->out);
    FUZZ_CHECK(j.at("stderr").get<std::string>() == r->err);
    FUZZ_CHECK(j.at("exit").is_number_integer() && j.at("exit").get<std::int64_t>() == r->exit_code);
    // A missing member and an explicit null both mean no daemon error, while an empty string still
    // counts as one.
    if (!j.contains("daemon_error") || j.at("daemon_error").is_null()) {
      FUZZ_CHECK(!r->daemon_error);
    } else {
      FUZZ_CHECK(r->daemon_error == j.at("daemon_error").get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    // 406: a number elsewhere that nlohmann cannot hold; the reader keeps lexemes.
    if (e.id != 406) {
      std::fprintf(stderr, "nlohmann disagrees with the accepted response: %s\n", e.what());
      std::abort();
    }
  }
  // Also reached after a 406, so the round trip is checked even for input nlohmann could not hold.
  const auto again = parse_response(written(*r));
  FUZZ_CHECK(again && same(*again, *r));
  return 0;
}
