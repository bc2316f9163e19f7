#include "backend/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "support/text.hpp"

namespace kelto::backend {

std::optional<std::string> off_screen(long x, long y, long width, long height) {
  if (x < width && y < height) return std::nullopt;
  return "point " + std::to_string(x) + "," + std::to_string(y) + " is outside the " + std::to_string(width) + "x" +
         std::to_string(height) + " screen";
}

std::optional<std::uint64_t> parse_window_id(const std::string& text) {
  unsigned long long v = 0;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(begin, end, v, hex ? 16 : 10);
  if (begin == end || ec != std::errc() || p != end || v == 0 || v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string hex_id(std::uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(id));
  return buf;
}

std::optional<int> button_number(std::string_view name) {
  if (name == "left" || name == "1") return 1;
  if (name == "middle" || name == "2") return 2;
  if (name == "right" || name == "3") return 3;
  return std::nullopt;
}

Result<std::u32string> typed_text(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) joined += (i == 0 ? "" : " ") + words[i];
  std::u32string out;
  for (std::size_t i = 0; i < joined.size();) {
    const auto step = support::utf8_step(joined, i);
    if (!step.valid) return std::unexpected(bad("TEXT is not valid UTF-8 (byte " + std::to_string(i) + ")"));
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

std::vector<std::pair<std::string, int>> counted_in_order(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& name : names) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

std::string screen_size(long width, long height, bool as_json) {
  return as_json ? json_line({{"width", width}, {"height", height}})
                 : std::to_string(width) + "x" + std::to_string(height) + "\n";
}

std::string pointer_at(long x, long y, bool as_json) {
  return as_json ? json_line({{"x", x}, {"y", y}}) : std::to_string(x) + " " + std::to_string(y) + "\n";
}

std::string app_counts(const std::vector<std::string>& names, const char* key, bool as_json) {
  const auto apps = counted_in_order(names);
  if (as_json) {
    auto j = nlohmann::ordered_json::array();
    for (const auto& [name, n] : apps) j.push_back({{key, name}, {"windows", n}});
    return json_line(j);
  }
  std::string out;
  for (const auto& [name, n] : apps) out += std::to_string(n) + " " + support::message_text(name) + "\n";
  return out;
}

std::string usage_table(std::span<const CommandDoc> docs) {
  std::size_t width = 0;
  for (const auto& c : docs) width = std::max(width, std::string_view(c.usage).size());
  std::string out;
  for (const auto& c : docs) {
    std::string line = c.usage;
    line.resize(width + 2, ' ');
    out += line + c.what + "\n";
  }
  return out;
}

}  // namespace kelto::backend
