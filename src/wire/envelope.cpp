#include "wire/envelope.hpp"

#include <chrono>
#include <optional>

#include "config/home.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::wire::envelope {

namespace {

std::optional<std::string> usable(const std::string& raw) {
  if (!support::is_valid_utf8(raw)) return std::nullopt;
  const auto trimmed = support::trim_ws(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Asking the host name takes milliseconds; one that hangs must not hold up the request.
constexpr std::chrono::milliseconds kHostnameDeadline{3000};

}  // namespace

std::string node_id() {
  if (const auto env = support::env_var("KELTO_NODE")) {
    if (auto name = usable(*env)) return *name;
  }
  if (const auto home = config::home::home_base_live()) {
    if (const auto text = support::read_file(*home + "/config/node", support::kSmallFileLimit)) {
      if (auto name = usable(*text)) return *name;
    }
  }
  // The host name's exit status is not looked at; standard error is thrown away. A `hostname`
  // that does not answer within its deadline names nothing.
  if (const auto got = support::run_capture("hostname", {}, std::nullopt, kHostnameDeadline)) {
    if (auto name = usable(got->out)) return *name;
  }
  return "localhost";
}

}  // namespace kelto::wire::envelope
