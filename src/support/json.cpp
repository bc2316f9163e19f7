#include "support/json.hpp"

#include <charconv>
#include <cstdlib>

#include "support/text.hpp"

namespace kelto::support::json {

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, Error> run() {
    skip_ws();
    Value v;
    if (auto e = value(v, 0)) return std::unexpected(*e);
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(err_here("trailing characters"));
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  Position pos_{1, 0};  // position of the last consumed character

  Position next_pos() const {
    Position p = pos_;
    ++p.column;
    return p;
  }
  Error err_here(std::string msg) const { return Error{std::move(msg), i_ < s_.size() ? next_pos() : pos_}; }

  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }

  std::optional<Error> expect_word(std::string_view word) {
    for (const char c : word) {
      if (i_ >= s_.size()) return err_here("EOF while parsing a value");
      if (s_[i_] != c) return err_here("expected value");
      advance();
    }
    return std::nullopt;
  }

  std::optional<Error> value(Value& v, int depth) {
    if (i_ >= s_.size()) return err_here("EOF while parsing a value");
    v.begin = next_pos();
    const char c = s_[i_];
    std::optional<Error> e;
    switch (c) {
      case 'n':
        v.kind = Value::Kind::Null;
        e = expect_word("null");
        break;
      case 't':
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        e = expect_word("true");
        break;
      case 'f':
        v.kind = Value::Kind::Bool;
        e = expect_word("false");
        break;
      case '"':
        v.kind = Value::Kind::String;
        e = string(v.text);
        break;
      case '[':
        if (depth >= kMaxDepth) return err_here("recursion limit exceeded");
        v.kind = Value::Kind::Array;
        e = array(v, depth);
        break;
      case '{':
        if (depth >= kMaxDepth) return err_here("recursion limit exceeded");
        v.kind = Value::Kind::Object;
        e = object(v, depth);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Value::Kind::Number;
          e = number(v.text);
        } else {
          e = err_here("expected value");
        }
    }
    v.end = next_pos();
    if (i_ > 0) v.end = pos_;
    return e;
  }

  std::optional<Error> number(std::string& out) {
    const std::size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') advance();
    if (!digit()) return err_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
    if (s_[i_] == '0') {
      advance();
      if (digit()) return err_here("invalid number");
    } else {
      while (digit()) advance();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      advance();
      if (!digit()) return err_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (!digit()) return err_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) advance();
    }
    out.assign(s_.substr(start, i_ - start));
    return std::nullopt;
  }

  std::optional<Error> hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return err_here("EOF while parsing a string");
      const char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return err_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return std::nullopt;
  }

  std::optional<Error> string(std::string& out) {
    advance();  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return err_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return std::nullopt;
      }
      if (c < 0x20) return err_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (i_ >= s_.size()) return err_here("EOF while parsing a string");
        const char e = s_[i_];
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp;
            if (auto er = hex4(cp)) return er;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err_here("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                return err_here("unexpected end of hex escape");
              advance();
              advance();
              std::uint32_t lo;
              if (auto er = hex4(lo)) return er;
              if (lo < 0xDC00 || lo > 0xDFFF) return err_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return Error{"invalid escape", pos_};
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      const Utf8Step step = utf8_step(s_, i_);
      if (!step.valid) return err_here("invalid unicode code point");
      out.append(s_.substr(i_, step.length));
      for (std::size_t k = 0; k < step.length; ++k) advance();
    }
  }

  std::optional<Error> array(Value& v, int depth) {
    advance();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      Value item;
      if (auto e = value(item, depth + 1)) return e;
      v.items.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing a list");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return err_here("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        advance();
        return std::nullopt;
      }
      return err_here("expected `,` or `]`");
    }
  }

  std::optional<Error> object(Value& v, int depth) {
    advance();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing an object");
      if (s_[i_] != '"') return err_here("key must be a string");
      std::string key;
      if (auto e = string(key)) return e;
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing an object");
      if (s_[i_] != ':') return err_here("expected `:`");
      advance();
      skip_ws();
      Value item;
      if (auto e = value(item, depth + 1)) return e;
      v.members.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return err_here("EOF while parsing an object");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return err_here("trailing comma");
        continue;
      }
      if (s_[i_] == '}') {
        advance();
        return std::nullopt;
      }
      return err_here("expected `,` or `}`");
    }
  }
};

}  // namespace

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

bool Value::is_integer_lexeme() const {
  return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer_lexeme()) return std::nullopt;
  std::int64_t out;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer_lexeme() || text.starts_with('-')) return std::nullopt;
  std::uint64_t out;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string Error::display() const {
  return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::expected<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      if (v.is_integer_lexeme()) return "integer `" + v.text + "`";
      return "floating point `" + v.text + "`";
    case Value::Kind::String: return "string " + quoted_literal(v.text);
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
  }
  return "a value";
}

nlohmann::ordered_json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Number: {
      if (auto u = v.as_u64()) return *u;
      if (auto i = v.as_i64()) return *i;
      return std::strtod(v.text.c_str(), nullptr);
    }
    case Value::Kind::String: return v.text;
    case Value::Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, item] : v.members) out[k] = to_nlohmann(item);
      return out;
    }
  }
  return nullptr;
}

std::optional<Error> check_no_duplicates(const Value& object, const std::vector<std::string_view>& fields) {
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    const auto& key = object.members[i].first;
    bool known = false;
    for (auto f : fields) known = known || f == key;
    if (!known) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (object.members[j].first == key) {
        return Error{"duplicate field `" + key + "`", object.members[i].second.end};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kelto::support::json
