#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "support/text.hpp"

namespace kelto::support::json {

namespace {

// Offsets and node indexes are 32-bit; the top bit of `next` marks a raw node.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr std::size_t kMaxNodes = Tape::kRaw - 1;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// Decodes the contents of a string already checked by the parser (`quoted` includes the quotes).
std::string decode_string(std::string_view quoted) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    const char e = s[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](std::size_t at) {
          std::uint32_t v = 0;
          for (std::size_t k = 0; k < 4; ++k) v = v * 16 + hex_value(s[at + k]);
          return v;
        };
        std::uint32_t cp = hex4(i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t lo = hex4(i + 2);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // `"`, `\` and `/`
    }
  }
  return out;
}

// True when the string node's contents equal `key`, decoding only when it holds an escape.
bool string_equals(std::string_view quoted, std::string_view key) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  if (s.find('\\') == std::string_view::npos) return s == key;
  return decode_string(quoted) == key;
}

class Parser {
 public:
  Parser(Tape& tape, const Options& options)
      : t_(tape), s_(tape.text), max_values_(std::min(options.max_values, kMaxNodes)), options_(options) {}

  std::optional<Error> run() {
    if (s_.size() > kMaxText) return Error{"document larger than " + std::to_string(kMaxText) + " bytes", Position{}};
    skip_ws();
    if (auto e = value(0, true, !options_.keep.empty())) return e;
    skip_ws();
    if (i_ < s_.size()) return err_here("trailing characters");
    return std::nullopt;
  }

 private:
  Tape& t_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t max_values_;
  const Options& options_;

  Error err_at(std::size_t offset, std::string msg) const {
    Position p = t_.consumed(std::min(offset, s_.size()));
    if (offset < s_.size()) ++p.column;
    return Error{std::move(msg), p};
  }
  Error err_here(std::string msg) const { return err_at(i_, std::move(msg)); }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  // Starts a node at the current offset; the caller fills in `end` and `next`.
  std::expected<std::uint32_t, Error> push() {
    if (t_.nodes.size() >= max_values_) {
      return std::unexpected(err_here("value limit exceeded: more than " + std::to_string(max_values_) + " values"));
    }
    t_.nodes.push_back(Tape::Node{static_cast<std::uint32_t>(i_), 0, 0});
    return static_cast<std::uint32_t>(t_.nodes.size() - 1);
  }
  void close(std::uint32_t node, bool raw = false) {
    t_.nodes[node].end = static_cast<std::uint32_t>(i_);
    t_.nodes[node].next = static_cast<std::uint32_t>(t_.nodes.size()) | (raw ? Tape::kRaw : 0);
  }

  std::optional<Error> expect_word(std::string_view word) {
    for (const char c : word) {
      if (i_ >= s_.size()) return err_here("EOF while parsing a value");
      if (s_[i_] != c) return err_here("expected value");
      ++i_;
    }
    return std::nullopt;
  }

  // Reads one value. `kept`: it gets nodes. `select`: it is the document, whose members are
  // kept only when `keep` names them.
  std::optional<Error> value(std::size_t depth, bool kept, bool select = false) {
    if (i_ >= s_.size()) return err_here("EOF while parsing a value");
    std::uint32_t node = 0;
    if (kept) {
      auto n = push();
      if (!n) return n.error();
      node = *n;
    }
    std::optional<Error> e;
    switch (s_[i_]) {
      case 'n': e = expect_word("null"); break;
      case 't': e = expect_word("true"); break;
      case 'f': e = expect_word("false"); break;
      case '"': e = string(); break;
      case '[':
      case '{':
        if (depth >= options_.max_depth) {
          return err_here("recursion limit exceeded: more than " + std::to_string(options_.max_depth) +
                          " levels of nesting");
        }
        e = s_[i_] == '[' ? array(depth, kept) : object(depth, kept, select);
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) e = number();
        else e = err_here("expected value");
    }
    if (e) return e;
    if (kept) close(node);
    return std::nullopt;
  }

  std::optional<Error> number() {
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    auto digits_expected = [&] {
      return err_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
    };
    if (s_[i_] == '-') ++i_;
    if (!digit()) return digits_expected();
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) return err_here("invalid number");
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return digits_expected();
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return digits_expected();
      while (digit()) ++i_;
    }
    return std::nullopt;
  }

  std::optional<Error> hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return err_here("EOF while parsing a string");
      const char c = s_[i_];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return err_here("invalid escape");
      }
      out = out * 16 + hex_value(c);
      ++i_;
    }
    return std::nullopt;
  }

  // Checks a string; its contents are decoded only when a caller asks for them.
  std::optional<Error> string() {
    ++i_;  // opening quote
    for (;;) {
      // The plain run: no quote, backslash, control or non-ASCII byte.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= s_.size()) return err_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return err_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return err_here("EOF while parsing a string");
        const char e = s_[i_];
        ++i_;
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': {
            std::uint32_t cp;
            if (auto er = hex4(cp)) return er;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err_here("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                return err_here("unexpected end of hex escape");
              }
              i_ += 2;
              std::uint32_t lo;
              if (auto er = hex4(lo)) return er;
              if (lo < 0xDC00 || lo > 0xDFFF) return err_here("lone leading surrogate in hex escape");
            }
            break;
          }
          default:
            return Error{"invalid escape", t_.consumed(i_)};
        }
        continue;
      }
      const Utf8Step step = utf8_step(s_, i_);
      if (!step.valid) return err_here("invalid unicode code point");
      i_ += step.length;
    }
  }

  std::optional<Error> array(std::size_t depth, bool kept) {
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (auto e = value(depth + 1, kept)) return e;
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return err_here("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return std::nullopt;
      }
      return err_here("expected `,` or `]`");
    }
  }

  bool wanted(std::string_view quoted_key) const {
    for (const auto k : options_.keep) {
      if (string_equals(quoted_key, k)) return true;
    }
    return false;
  }

  std::optional<Error> object(std::size_t depth, bool kept, bool select) {
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing an object");
      if (s_[i_] != '"') return err_here("key must be a string");
      const std::size_t key_begin = i_;
      std::uint32_t key_node = 0;
      if (kept) {
        auto n = push();
        if (!n) return n.error();
        key_node = *n;
      }
      if (auto e = string()) return e;
      if (kept) close(key_node);
      const std::string_view key = s_.substr(key_begin, i_ - key_begin);
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing an object");
      if (s_[i_] != ':') return err_here("expected `:`");
      ++i_;
      skip_ws();
      if (select && !wanted(key)) {
        // Checked in full, kept as one raw node.
        if (i_ >= s_.size()) return err_here("EOF while parsing a value");
        auto n = push();
        if (!n) return n.error();
        if (auto e = value(depth + 1, false)) return e;
        close(*n, true);
      } else if (auto e = value(depth + 1, kept)) {
        return e;
      }
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return err_here("trailing comma");
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return std::nullopt;
      }
      return err_here("expected `,` or `}`");
    }
  }
};

std::optional<std::int64_t> lexeme_i64(std::string_view text) {
  std::int64_t out;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

Position Tape::consumed(std::size_t offset) const {
  const std::string_view before = std::string_view(text).substr(0, offset);
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  p.column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return p;
}

template <>
Member Children<Member>::iterator::operator*() const {
  return Member{decode_string(tape_->span(index_)), Value(tape_, index_ + 1)};
}

Value::Kind Value::kind() const {
  switch (tape_->text[tape_->nodes[index_].begin]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

bool Value::boolean() const { return tape_->text[tape_->nodes[index_].begin] == 't'; }

std::string Value::text() const {
  switch (kind()) {
    case Kind::String: return decode_string(raw());
    case Kind::Number: return std::string(raw());
    default: return {};
  }
}

std::string_view Value::raw() const { return tape_->span(index_); }

bool Value::is_raw() const { return tape_->raw(index_); }

Children<Value> Value::items() const {
  if (kind() != Kind::Array || is_raw()) return {tape_, 0, 0};
  return {tape_, index_ + 1, tape_->next(index_)};
}

Children<Member> Value::members() const {
  if (kind() != Kind::Object || is_raw()) return {tape_, 0, 0};
  return {tape_, index_ + 1, tape_->next(index_)};
}

Children<MemberValue> Value::member_values() const {
  if (kind() != Kind::Object || is_raw()) return {tape_, 0, 0};
  return {tape_, index_ + 1, tape_->next(index_)};
}

std::optional<Value> Value::find(std::string_view key) const {
  if (kind() != Kind::Object || is_raw()) return std::nullopt;
  std::optional<Value> found;
  for (std::uint32_t k = index_ + 1; k < tape_->next(index_); k = tape_->next(k + 1)) {
    if (string_equals(tape_->span(k), key)) found = Value(tape_, k + 1);
  }
  return found;
}

bool Value::is_integer_lexeme() const {
  return kind() == Kind::Number && raw().find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer_lexeme()) return std::nullopt;
  return lexeme_i64(raw());
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer_lexeme() || raw().starts_with('-')) return std::nullopt;
  const std::string_view text = raw();
  std::uint64_t out;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

Position Value::begin_pos() const {
  Position p = tape_->consumed(tape_->nodes[index_].begin);
  ++p.column;
  return p;
}

Position Value::end_pos() const { return tape_->consumed(tape_->nodes[index_].end); }

Document::Document(std::unique_ptr<Tape> tape) : Value(tape.get(), 0), owned_(std::move(tape)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::string Error::display() const {
  return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::expected<Document, Error> parse_owned(std::string text, const Options& options) {
  auto tape = std::make_unique<Tape>();
  tape->text = std::move(text);
  if (auto e = Parser(*tape, options).run()) return std::unexpected(std::move(*e));
  tape->nodes.shrink_to_fit();
  return Document(std::move(tape));
}

std::expected<Document, Error> parse(std::string_view text, const Options& options) {
  return parse_owned(std::string(text), options);
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      if (v.is_integer_lexeme()) return "integer `" + std::string(v.raw()) + "`";
      return "floating point `" + std::string(v.raw()) + "`";
    case Value::Kind::String: return "string " + quoted_literal(v.text());
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
  }
  return "a value";
}

nlohmann::ordered_json to_nlohmann(const Value& v) {
  using Json = nlohmann::ordered_json;
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean();
    case Value::Kind::Number: {
      if (auto u = v.as_u64()) return *u;
      if (auto i = v.as_i64()) return *i;
      return std::strtod(std::string(v.raw()).c_str(), nullptr);
    }
    case Value::Kind::String: return v.text();
    case Value::Kind::Array: {
      auto out = Json::array();
      for (const auto item : v.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      // The ordered map searches linearly on insert; append to its vector directly and find a
      // repeated key through a hash of the places taken.
      auto out = Json::object();
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      std::unordered_map<std::string, std::size_t> place;
      for (auto [key, item] : v.members()) {
        auto value = to_nlohmann(item);
        if (const auto it = place.find(key); it != place.end()) {
          members[it->second].second = std::move(value);
          continue;
        }
        place.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }
      return out;
    }
  }
  return nullptr;
}

std::optional<Error> check_no_duplicates(const Value& object, const std::vector<std::string_view>& fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : object.members()) {
    const auto f = std::find(fields.begin(), fields.end(), key);
    if (f == fields.end()) continue;
    const auto n = static_cast<std::size_t>(f - fields.begin());
    if (seen[n]) return Error{"duplicate field `" + key + "`", value.end_pos()};
    seen[n] = true;
  }
  return std::nullopt;
}

}  // namespace kelto::support::json
