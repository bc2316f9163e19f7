#include "doctor.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::drive {

namespace {

using Json = nlohmann::ordered_json;

Json optional_string(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

// True when a number somewhere in `v` overflowed to infinity (a writer would print it as null).
bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (has_non_finite(item)) return true;
    }
  }
  return false;
}

// An answer that is one whole JSON value is embedded as that value; anything else stays text,
// and so does a value with a number too large to write back (it would come out as null).
Json answer_json(const std::string& answer) {
  auto parsed = support::json::parse(answer);
  if (!parsed) return answer;
  Json value = support::json::to_nlohmann(*parsed);
  if (has_non_finite(value)) return answer;
  return value;
}

}  // namespace

std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Doctor Doctor::empty(std::string target, std::string platform) {
  Doctor d;
  d.target = std::move(target);
  d.platform = std::move(platform);
  return d;
}

Doctor Doctor::local(const Os& os, const Locator& locator, const std::optional<std::string>& backend_override) {
  Doctor d = empty("local", os.label());
  auto resolved = resolve(os, locator, backend_override);
  if (!resolved) {
    d.problems.push_back(resolved.error().display());
    return d;
  }
  d.backend = resolved->name;
  d.path = support::decode_lossy(resolved->path);
  d.resolved_via = std::string(resolved->via_override ? kViaOverride : kViaSearch);

  // The spawn searches PATH for a name without a slash; a bare resolved name means the file
  // found in the working directory (an empty PATH entry, or a relative override).
  const std::string program =
      resolved->path.find('/') == std::string::npos ? "./" + resolved->path : resolved->path;
  for (const std::string_view question : std::array<std::string_view, 2>{"about", "check"}) {
    const std::string command = resolved->name + " " + std::string(question);
    auto got = support::run_capture(program, {std::string(question)}, std::nullopt);
    if (!got) {
      d.problems.push_back("could not run `" + command + "`: " + support::os_error_text(got.error().errnum));
      continue;
    }
    // A backend that did not exit normally (ended by a signal) counts as a failure.
    const std::int32_t exit_code = support::exit_code_of(got->wait_status, 1);
    if (exit_code != 0) d.problems.push_back("`" + command + "` exited " + std::to_string(exit_code));
    std::string out = support::decode_lossy(got->out);
    std::string answer = support::trim_ws(out).empty() ? support::decode_lossy(got->err) : std::move(out);
    d.asked.push_back(Probe{command, std::move(answer), exit_code});
  }
  return d;
}

std::string Doctor::render() const {
  std::string out;
  out += "target    " + target + " (" + platform + ")\n";
  if (!backend || !path) {
    out += "backend   NONE RESOLVED\n";
  } else {
    out += "backend   " + *backend + "\n";
    out += "          " + *path + "\n";
    out += "resolved  " + resolved_via.value_or("?") + "\n";
  }
  if (asked.empty()) {
    out += "asked     nothing \u2014 no backend to ask\n";
  } else {
    out += "asked     (kelto relays these verbatim; it interprets nothing)\n";
    for (const auto& probe : asked) {
      out += "\n  $ " + probe.command + " \u2192 exit " + std::to_string(probe.exit_code) + "\n";
      for (const auto line : answer_lines(probe.answer)) {
        out += "  ";
        out += line;
        out += '\n';
      }
    }
    out += '\n';
  }
  if (problems.empty()) {
    out += "problems  none\n";
  } else {
    out += "problems\n";
    for (const auto& problem : problems) out += "  ! " + problem + "\n";
  }
  return out;
}

nlohmann::ordered_json Doctor::to_json() const {
  Json out = Json::object();
  out["ok"] = ok();
  out["target"] = target;
  out["platform"] = platform;
  out["backend"] = optional_string(backend);
  out["path"] = optional_string(path);
  out["resolved_via"] = optional_string(resolved_via);
  Json asked_json = Json::array();
  for (const auto& probe : asked) {
    Json p = Json::object();
    p["command"] = probe.command;
    p["exit_code"] = probe.exit_code;
    p["answer"] = answer_json(probe.answer);
    asked_json.push_back(std::move(p));
  }
  out["asked"] = std::move(asked_json);
  Json problems_json = Json::array();
  for (const auto& problem : problems) problems_json.push_back(problem);
  out["problems"] = std::move(problems_json);
  return out;
}

std::string pretty_json(const Doctor& doctor) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return doctor.to_json().dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelto::drive
