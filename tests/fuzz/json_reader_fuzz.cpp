// The strict reader with its bounds and its selection of members: a document read with only
// some members kept is accepted exactly when it is read whole (same error at the same place
// otherwise), every kept value's raw text reads again as the same value, a raw member's text
// is a whole JSON value, positions stay inside the text, and tight bounds give an error
// naming the bound rather than a partial document.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "support/json.hpp"

namespace {

namespace json = kelto::support::json;

json::Options keeping(std::vector<std::string_view> keep, std::size_t values = json::kDefaultMaxValues,
                      std::size_t depth = json::kDefaultMaxDepth) {
  json::Options o;
  o.max_values = values;
  o.max_depth = depth;
  o.keep = std::move(keep);
  return o;
}

// Walks a value: positions within the text, strings decoded as nlohmann decodes them, and
// each raw text a document of its own that reads back to the same kind. Returns the values seen.
std::size_t walk(const json::Value& v, std::string_view text) {
  const auto b = v.begin_pos();
  const auto e = v.end_pos();
  FUZZ_CHECK(b.line >= 1 && e.line >= b.line && b.column >= 1);
  FUZZ_CHECK(!v.raw().empty() && v.raw().size() <= text.size());
  if (v.is_raw()) {
    FUZZ_CHECK(v.items().empty() && v.members().empty());
    const auto again = json::parse(v.raw());
    FUZZ_CHECK(again && again->kind() == v.kind());
    return 1;
  }
  std::size_t n = 1;
  switch (v.kind()) {
    case json::Value::Kind::String: {
      const auto j = nlohmann::json::parse(v.raw(), nullptr, false);
      FUZZ_CHECK(j.is_string() && j.get<std::string>() == v.text());
      break;
    }
    case json::Value::Kind::Array:
      for (const auto item : v.items()) n += walk(item, text);
      break;
    case json::Value::Kind::Object:
      for (const auto& [key, item] : v.members()) {
        FUZZ_CHECK(v.find(key).has_value());
        n += 1 + walk(item, text);
      }
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto whole = json::parse(text);
  // Keep the members named like the first one, and one name nobody uses.
  std::string first_key;
  if (whole && whole->is_object() && !whole->members().empty()) first_key = (*whole->members().begin()).first;
  const auto some = json::parse(text, keeping({first_key, "exit_code"}));
  FUZZ_CHECK(bool(whole) == bool(some));
  if (!whole) {
    FUZZ_CHECK(whole.error().display() == some.error().display());
  } else {
    const std::size_t values = walk(*whole, text);
    walk(*some, text);
    if (whole->is_object()) {
      auto w = whole->members().begin();
      for (const auto& [key, item] : some->members()) {
        FUZZ_CHECK(w != whole->members().end());
        const auto [wkey, witem] = *w;
        FUZZ_CHECK(key == wkey && item.raw() == witem.raw() && item.kind() == witem.kind());
        FUZZ_CHECK(item.is_raw() == (key != first_key && key != "exit_code"));
        ++w;
      }
      FUZZ_CHECK(w == whole->members().end());
    }
    // Bounds just under what the document needs are errors that name them.
    if (values > 1) {
      const auto tight = json::parse(text, keeping({}, values - 1));
      FUZZ_CHECK(!tight && tight.error().message.starts_with("value limit exceeded: more than "));
    }
    FUZZ_CHECK(json::parse(text, keeping({}, values)).has_value());
  }
  const auto shallow = json::parse(text, keeping({}, json::kDefaultMaxValues, 2));
  if (shallow) FUZZ_CHECK(whole);
  return 0;
}
