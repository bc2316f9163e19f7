// What a peer sends back to the probe is data, whatever it looks like. Input: one byte of exit
// status (signed), then standard output, a NUL, standard error (split at the last NUL). The
// record follows the header rules, keeps the answer whole, lists a problem exactly when
// something is wrong, and both reports render it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "probe.hpp"
#include "support/text.hpp"

namespace {

using kelto::drive::Doctor;

// The output's lines: cut at line feeds, a carriage return before one dropped, no empty piece
// after a final line feed.
std::vector<std::string> lines_of(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string line(out.substr(0, nl));
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  }
  return lines;
}

bool is_header_line(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = line.substr(0, eq);
  return key == "backend" || key == "path" || key == "uname";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto split = rest.rfind('\0');
  kelto::exec::remote::ExecOutcome outcome;
  // The transports hand over decoded text.
  outcome.out = kelto::support::decode_lossy(rest.substr(0, split));
  outcome.err = split == std::string::npos ? "" : kelto::support::decode_lossy(rest.substr(split + 1));
  outcome.exit_code = static_cast<std::int8_t>(data[0]);

  const Doctor d = kelto::drive::doctor_from_probe("studio", outcome);
  FUZZ_CHECK(d.target == "studio");

  // The answer is every line from the first that is not a header line, each ending in a line feed.
  const auto lines = lines_of(outcome.out);
  std::size_t header = 0;
  while (header < lines.size() && is_header_line(lines[header])) ++header;
  std::string answer;
  for (std::size_t i = header; i < lines.size(); ++i) answer += lines[i] + "\n";

  const bool stderr_problem = !kelto::support::trim_ws(outcome.err).empty();
  if (d.backend) {
    FUZZ_CHECK(*d.backend != "none");
    FUZZ_CHECK(d.backend->find('\n') == std::string::npos && kelto::fuzz::is_trimmed(*d.backend));
    FUZZ_CHECK(!d.path || (d.path->find('\n') == std::string::npos && kelto::fuzz::is_trimmed(*d.path)));
    FUZZ_CHECK(d.asked.size() == 1);
    FUZZ_CHECK(d.asked[0].command == *d.backend + " check");
    FUZZ_CHECK(d.asked[0].exit_code == outcome.exit_code);
    FUZZ_CHECK(d.asked[0].answer == answer);
    FUZZ_CHECK(d.problems.size() == std::size_t{outcome.exit_code != 0} + std::size_t{stderr_problem});
  } else {
    FUZZ_CHECK(!d.path && !d.resolved_via && d.asked.empty());
    FUZZ_CHECK(d.problems.size() == 1 + std::size_t{stderr_problem});
  }
  FUZZ_CHECK(kelto::fuzz::is_trimmed(d.platform) && d.platform.find('\n') == std::string::npos);

  // Both reports render any record: the text line by line, the JSON as one document.
  const std::string text = d.render();
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(text.starts_with("target    studio (" + d.platform + ")\n"));
  const std::string json = kelto::drive::pretty_json(d);
  // Written straight from the reader's values, it is byte for byte the document's pretty form.
  FUZZ_CHECK(json == d.to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  const auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
  FUZZ_CHECK(doc["ok"] == d.problems.empty());
  FUZZ_CHECK(doc["asked"].size() == d.asked.size() && doc["problems"].size() == d.problems.size());
  // An answer is embedded when it is one JSON value, else it stays the text it was.
  if (!d.asked.empty()) {
    const auto& shown = doc["asked"][0]["answer"];
    if (!(shown.is_string() && shown.get<std::string>() == d.asked[0].answer)) {
      FUZZ_CHECK(nlohmann::ordered_json::parse(d.asked[0].answer, nullptr, false) == shown);
    }
  }
  return 0;
}
