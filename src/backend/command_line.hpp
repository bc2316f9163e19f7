#pragma once
// The pieces the backends' command lines share: numbers and points read from the arguments,
// window ids, key combinations, button names, typed text, and the forms of help and output.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/failure.hpp"
#include "support/words.hpp"

namespace kelto::backend {

inline Failure bad(std::string text) { return usage(std::move(text)); }

// A JSON document on one line. Text from outside (titles, paths, display names) is valid UTF-8
// by the time it gets here; should some slip through, it shows U+FFFD instead of throwing.
inline std::string json_line(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

inline Result<long> number(const std::string& text, const char* what, long min, long max) {
  auto v = support::parse_number(text, what, min, max);
  if (!v) return std::unexpected(bad(std::move(v.error())));
  return *v;
}

// The value of numeric option `flag`, taken from the arguments `a` and checked against its range.
template <class Args>
Result<long> number_option(Args& a, const std::string& flag, long min, long max) {
  auto v = a.value(flag);
  if (!v) return std::unexpected(v.error());
  return number(*v, flag.c_str(), min, max);
}

// Reads "X Y" from the arguments `a`, the X there.
template <class Args>
Result<std::pair<long, long>> point(Args& a) {
  auto x = number(a.take(), "X", 0, 65535);
  if (!x) return std::unexpected(x.error());
  if (a.empty()) return std::unexpected(bad("missing Y after X"));
  auto y = number(a.take(), "Y", 0, 65535);
  if (!y) return std::unexpected(y.error());
  return std::pair{*x, *y};
}

// Why point X,Y is not on a screen of `width` x `height`; none when it is.
std::optional<std::string> off_screen(long x, long y, long width, long height);

// A window id written as 0x… or in decimal, from 1 to 0xffffffff; none when it is not one.
std::optional<std::uint64_t> parse_window_id(const std::string& text);
// A window id as the backends show it: 0x and eight hex digits or more.
std::string hex_id(std::uint64_t id);

// Reads --title TEXT, --class NAME or --window ID into `q` when `w` is one of them (`matched`
// says whether it was), the ID read by `window_id`; a usage error for a second window.
template <class Args, class Query, class WindowId>
Result<void> window_option(Args& a, const std::string& w, Query& q, bool& matched, WindowId&& window_id) {
  matched = w == "--title" || w == "--class" || w == "--window";
  if (!matched) return {};
  auto v = a.value(w);
  if (!v) return std::unexpected(v.error());
  if (q.any()) return std::unexpected(bad("name one window only"));
  if (w == "--title") {
    q.title = *v;
  } else if (w == "--class") {
    q.klass = *v;
  } else {
    auto id = window_id(*v);
    if (!id) return std::unexpected(id.error());
    q.id = *id;
  }
  return {};
}

// The number of the button named `name` (left or 1, middle or 2, right or 3); none for another.
std::optional<int> button_number(std::string_view name);

// The keys of a combination such as ctrl+shift+l, each name given to `lookup` (which gives an
// optional key); a "+" alone or at the end names the plus key ("ctrl++"). The error is the name
// that is no key, "" for a combination that ends with a lone "+" after a key ("ctrl+").
template <class Key, class Lookup>
std::expected<std::vector<Key>, std::string> combo_keys(const std::string& combo, Lookup&& lookup) {
  std::vector<Key> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = combo.find('+', start);
    if (plus == start) plus = combo.find('+', start + 1);
    const std::string name = combo.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    auto key = lookup(name);
    if (!key) return std::unexpected(name);
    keys.push_back(*key);
    if (plus == std::string::npos) break;
    start = plus + 1;
    if (start == combo.size()) return std::unexpected(std::string());
  }
  return keys;
}

// The words of a text joined by single spaces, decoded strictly as UTF-8; else a usage error
// that names the offset of the first bad byte.
Result<std::u32string> typed_text(const std::vector<std::string>& words);

// Names in the order of their first appearance, each with how many times it appears.
std::vector<std::pair<std::string, int>> counted_in_order(const std::vector<std::string>& names);

// `screen`'s output: "WxH" or {"width", "height"}; `cursor`'s: "X Y" or {"x", "y"}.
std::string screen_size(long width, long height, bool as_json);
std::string pointer_at(long x, long y, bool as_json);

// `apps`' output: each name with its number of windows, in the order of the first, as text
// lines ("3 name") or as a JSON array of {key: name, "windows": n}.
std::string app_counts(const std::vector<std::string>& names, const char* key, bool as_json);

// A command's usage and what it does, for help.
struct CommandDoc {
  const char* usage;
  const char* what;
};
// The help text: one command a line, the usages in one column padded to the longest.
std::string usage_table(std::span<const CommandDoc> docs);

}  // namespace kelto::backend
