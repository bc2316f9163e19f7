#pragma once
// A strict JSON reader that keeps what the usual DOM readers throw away: every member of an
// object in document order (duplicates included, so callers can refuse them), the exact
// lexeme of each number, and the line and column of every value for messages.
//
// Its cost follows the input: the document keeps the text once and one small node per value
// (three offsets), strings are decoded only when asked for, and positions are worked out
// only for messages. A reader names the top-level members it reads; the others are checked
// in full but kept as one raw node each. Every reader has a bound on the values it keeps and
// on the depth of nesting, and a document over either is an error that names the limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto::support::json {

// Where something stands in the text: 1-based line and column (in bytes).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// The default bounds of a reader: values kept, and levels of nesting.
inline constexpr std::size_t kDefaultMaxValues = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultMaxDepth = 128;

// How one reader reads a document.
struct Options {
  // The most values the document may keep (a skipped member counts as one); more is an error.
  std::size_t max_values = kDefaultMaxValues;
  // The deepest nesting of arrays and objects; deeper is an error.
  std::size_t max_depth = kDefaultMaxDepth;
  // When not empty and the document is an object: the top-level members kept whole. Any other
  // member is checked in full but kept as its raw text (`is_raw`), without items or members.
  std::vector<std::string_view> keep;
};

struct Tape;
struct Member;
struct MemberValue;
class Value;

// The items of an array, or the members of an object, in document order.
template <typename T>
class Children {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    iterator() = default;
    iterator(const Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}
    T operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    const Tape* tape_ = nullptr;
    std::uint32_t index_ = 0;
  };

  Children(const Tape* tape, std::uint32_t first, std::uint32_t past) : tape_(tape), first_(first), past_(past) {}
  iterator begin() const { return {tape_, first_}; }
  iterator end() const { return {tape_, past_}; }
  bool empty() const { return first_ == past_; }
  // Counts by walking: linear in the number of children.
  std::size_t size() const;

 private:
  const Tape* tape_;
  std::uint32_t first_;
  std::uint32_t past_;
};

// One JSON value of a parsed document: a light handle, valid while its `Document` lives.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value(const Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  // True for `true`.
  bool boolean() const;
  // A string's contents, decoded; or a number's lexeme; empty for the other kinds.
  std::string text() const;
  // The value exactly as written in the document.
  std::string_view raw() const;
  // True for a member the reader did not keep whole: its items and members are not kept.
  bool is_raw() const;
  Children<Value> items() const;
  Children<Member> members() const;
  // The same members with each key left as its string value, not decoded.
  Children<MemberValue> member_values() const;
  // The last member called `key`, if any.
  std::optional<Value> find(std::string_view key) const;
  // The number as a signed or unsigned 64-bit integer, when its lexeme is a whole number in range.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // True when the number's lexeme has no fraction and no exponent.
  bool is_integer_lexeme() const;
  // The value's first character, and its last one.
  Position begin_pos() const;
  Position end_pos() const;

 protected:
  const Tape* tape_;
  std::uint32_t index_;
};

// One member of an object; shaped like a pair so it reads like a map entry.
struct Member {
  std::string first;  // the key, decoded
  Value second;       // the value
};

// One member with its key as a string value.
struct MemberValue {
  Value key;
  Value value;
};

// A parsed document: owns the text and the nodes, and is its own root value.
class Document : public Value {
 public:
  explicit Document(std::unique_ptr<Tape> tape);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  std::unique_ptr<Tape> owned_;
};

// A reading error: the reader's message and where it happened.
struct Error {
  std::string message;
  Position at;
  // "message at line L column C".
  std::string display() const;
};

// Parses one JSON value; only white space may surround it. The text is copied into the document.
std::expected<Document, Error> parse(std::string_view text, const Options& options = {});
// The same, taking the text over instead of copying it.
std::expected<Document, Error> parse_owned(std::string text, const Options& options = {});

// Describes a value the way type errors name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", a sequence, a map.
std::string describe(const Value& v);

// The same value as an nlohmann ordered_json, numbers converted from their lexeme; a repeated
// key keeps the place of its first occurrence and the value of its last. Linear in the size.
nlohmann::ordered_json to_nlohmann(const Value& v);

// Strict reading of an object's members for typed records: refuses a duplicated member
// ("duplicate field `k`"), so each field is seen at most once.
std::optional<Error> check_no_duplicates(const Value& object, const std::vector<std::string_view>& fields);

// ---------------------------------------------------------------------------------------------

// The storage behind a document. Each value is one node: its byte range in the text and the
// index just past its subtree. An object's subtree is its members, each a key node (a string)
// followed by the value's subtree; an array's is its items.
struct Tape {
  struct Node {
    std::uint32_t begin;  // offset of the first character
    std::uint32_t end;    // offset just past the last character
    std::uint32_t next;   // index just past this node's subtree; the top bit marks a raw node
  };
  static constexpr std::uint32_t kRaw = std::uint32_t{1} << 31;

  std::string text;
  std::vector<Node> nodes;

  std::uint32_t next(std::uint32_t i) const { return nodes[i].next & ~kRaw; }
  bool raw(std::uint32_t i) const { return (nodes[i].next & kRaw) != 0; }
  std::string_view span(std::uint32_t i) const {
    return std::string_view(text).substr(nodes[i].begin, nodes[i].end - nodes[i].begin);
  }
  // Where the reader stands after consuming the first `offset` bytes: the line, and the
  // column of the last character consumed on it (0 at the start of a line).
  Position consumed(std::size_t offset) const;
};

template <>
inline Value Children<Value>::iterator::operator*() const {
  return Value(tape_, index_);
}
template <>
inline Children<Value>::iterator& Children<Value>::iterator::operator++() {
  index_ = tape_->next(index_);
  return *this;
}
template <>
inline Children<Member>::iterator& Children<Member>::iterator::operator++() {
  index_ = tape_->next(index_ + 1);
  return *this;
}
template <>
Member Children<Member>::iterator::operator*() const;
template <>
inline MemberValue Children<MemberValue>::iterator::operator*() const {
  return MemberValue{Value(tape_, index_), Value(tape_, index_ + 1)};
}
template <>
inline Children<MemberValue>::iterator& Children<MemberValue>::iterator::operator++() {
  index_ = tape_->next(index_ + 1);
  return *this;
}

template <typename T>
std::size_t Children<T>::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

}  // namespace kelto::support::json
