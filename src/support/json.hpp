#pragma once
// A strict JSON reader that keeps what the usual DOM readers throw away: every member of an
// object in document order (duplicates included, so callers can refuse them), the exact
// lexeme of each number, and the line and column of every value for messages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto::support::json {

// Where something stands in the text: 1-based line and column (in bytes).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

// One JSON value with its position.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents, or a number's lexeme
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
  Position begin;  // the value's first character
  Position end;    // just after its last character

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  // The last member called `key`, or null.
  const Value* find(std::string_view key) const;
  // The number as a signed or unsigned 64-bit integer, when its lexeme is a whole number in range.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // True when the number's lexeme has no fraction and no exponent.
  bool is_integer_lexeme() const;
};

// One member of an object; shaped like a pair so it reads like a map entry.
struct Member {
  std::string first;  // the key
  Value second;       // the value
};

// A reading error: the reader's message and where it happened.
struct Error {
  std::string message;
  Position at;
  // "message at line L column C".
  std::string display() const;
};

// Parses one JSON value; only white space may surround it.
std::expected<Value, Error> parse(std::string_view text);

// Describes a value the way type errors name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", a sequence, a map.
std::string describe(const Value& v);

// The same value as an nlohmann ordered_json, numbers converted from their lexeme.
nlohmann::ordered_json to_nlohmann(const Value& v);

// Strict reading of an object's members for typed records: refuses a duplicated member
// ("duplicate field `k`"), so each field is seen at most once.
std::optional<Error> check_no_duplicates(const Value& object, const std::vector<std::string_view>& fields);

}  // namespace kelto::support::json
