#include "doctor.hpp"

#include <array>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <utility>

#include "exec/remote/command_runner.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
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
// and so does a value with a number too large to write back (it would come out as null), or
// one over the reader's bounds.
Json answer_json(const std::string& answer) {
  auto parsed = support::json::parse(answer);
  if (!parsed) return answer;
  Json value = support::json::to_nlohmann(*parsed);
  if (has_non_finite(value)) return answer;
  return value;
}

// The pretty form written straight from the record and the reader's values, byte for byte what
// `to_json().dump(2)` gives, in time linear in the answers (an ordered object searches its
// keys on every insert).
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void scalar(const Json& j) { out_ += j.dump(-1, ' ', false, Json::error_handler_t::replace); }
  void indent(std::size_t level) { out_.append(2 * level, ' '); }
  void key(std::string_view k) {
    scalar(Json(k));
    out_ += ": ";
  }

  // Writes an answer at `level`: the embedded value when it reads as JSON and every number
  // fits, else the text.
  void answer(const std::string& text, std::size_t level) {
    if (auto parsed = support::json::parse(text)) {
      const std::size_t mark = out_.size();
      if (value(*parsed, level)) return;
      out_.resize(mark);
    }
    scalar(Json(text));
  }

 private:
  std::string& out_;

  // False when a number would not come back as written (it overflows to infinity).
  bool value(const support::json::Value& v, std::size_t level) {
    using Kind = support::json::Value::Kind;
    switch (v.kind()) {
      case Kind::Array: {
        if (v.items().empty()) {
          out_ += "[]";
          return true;
        }
        out_ += "[\n";
        bool first = true;
        for (const auto item : v.items()) {
          if (!first) out_ += ",\n";
          first = false;
          indent(level + 1);
          if (!value(item, level + 1)) return false;
        }
        out_ += '\n';
        indent(level);
        out_ += ']';
        return true;
      }
      case Kind::Object: {
        if (v.members().empty()) {
          out_ += "{}";
          return true;
        }
        // A repeated key keeps the place of its first occurrence and takes the last value. Keys
        // are compared as written when they hold no escape, else decoded (kept in `decoded`).
        std::deque<std::string> decoded;
        auto key_of = [&decoded](const support::json::Value& value) -> std::string_view {
          const std::string_view raw = value.raw();
          const std::string_view inner = raw.substr(1, raw.size() - 2);
          if (inner.find('\\') == std::string_view::npos) return inner;
          return decoded.emplace_back(value.text());
        };
        std::unordered_map<std::string_view, support::json::Value> last;
        for (const auto [key, item] : v.member_values()) last.insert_or_assign(key_of(key), item);
        out_ += "{\n";
        bool first = true;
        for (const auto [key, item] : v.member_values()) {
          const auto it = last.find(key_of(key));
          if (it == last.end()) continue;  // written at its first occurrence
          if (!first) out_ += ",\n";
          first = false;
          indent(level + 1);
          // The reader's strings are valid UTF-8: the compact literal is the writer's escaping.
          support::append_json_string(out_, it->first);
          out_ += ": ";
          if (!value(it->second, level + 1)) return false;
          last.erase(it);
        }
        out_ += '\n';
        indent(level);
        out_ += '}';
        return true;
      }
      case Kind::Number: {
        const Json n = support::json::to_nlohmann(v);
        if (n.is_number_float() && !std::isfinite(n.get<double>())) return false;
        scalar(n);
        return true;
      }
      case Kind::String:
        support::append_json_string(out_, v.text());
        return true;
      default:
        scalar(support::json::to_nlohmann(v));
        return true;
    }
  }
};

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
      support::has_folder(resolved->path) ? resolved->path : "./" + resolved->path;
  for (const std::string_view question : std::array<std::string_view, 2>{"about", "check"}) {
    const std::string command = resolved->name + " " + std::string(question);
    // Each stream is capped as the command runner caps a transport's, with the same marker.
    auto got = support::run_capture_capped(program, {std::string(question)}, exec::remote::kCaptureCap,
                                           exec::remote::kTruncationMarker);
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
  std::string out;
  PrettyWriter w(out);
  auto text_member = [&](std::string_view name, const std::optional<std::string>& value) {
    out += "  ";
    w.key(name);
    w.scalar(value ? Json(*value) : Json(nullptr));
    out += ",\n";
  };
  out += "{\n  ";
  w.key("ok");
  w.scalar(doctor.ok());
  out += ",\n";
  text_member("target", doctor.target);
  text_member("platform", doctor.platform);
  text_member("backend", doctor.backend);
  text_member("path", doctor.path);
  text_member("resolved_via", doctor.resolved_via);
  out += "  ";
  w.key("asked");
  if (doctor.asked.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < doctor.asked.size(); ++i) {
      const Probe& probe = doctor.asked[i];
      out += "    {\n      ";
      w.key("command");
      w.scalar(probe.command);
      out += ",\n      ";
      w.key("exit_code");
      w.scalar(probe.exit_code);
      out += ",\n      ";
      w.key("answer");
      w.answer(probe.answer, 3);
      out += i + 1 < doctor.asked.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += ",\n  ";
  w.key("problems");
  if (doctor.problems.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < doctor.problems.size(); ++i) {
      out += "    ";
      w.scalar(doctor.problems[i]);
      out += i + 1 < doctor.problems.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

}  // namespace kelto::drive
