/*
 * Walks a JSON value and a schema side by side and stops at the first mismatch, which it returns
 * as a sentence beginning with the path of the offending value. check_schema calls itself for
 * array items and object properties, lengthening the path at each step, so a fault deep inside
 * reads like "arguments.points[2].x must be a number, not string". The helpers above it name a
 * value's type, count characters and shorten a value for the message. No state is kept between
 * calls.
 */
#include "schema.hpp"

#include <cmath>

#include "support/text.hpp"

namespace kelto::mcp {

namespace {

// The type name of a value, as JSON Schema names types.
std::string type_of(const Json& v) {
  // The integer test has to come before the number test: nlohmann counts an integer as a number
  // too, so the other order would never yield "integer".
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// "integer" and "number" overlap, so comparing names is not enough: type_of(3) is "integer", yet 3
// must also pass for "number".
bool has_type(const Json& v, const std::string& type) {
  if (type == "integer") {
    // 3.0 is an integer to JSON Schema; 3.5 is not.
    return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                     v.get<double>() == std::trunc(v.get<double>()));
  }
  if (type == "number") return v.is_number();
  return type_of(v) == type;
}

// Code points in valid UTF-8 (nlohmann keeps strings as UTF-8 bytes).
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (0xC3 0xA9) counts as 1, not
  // 2.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Keeps a quoted value to 60 bytes: a longer text becomes its first 57 bytes and "...". The
// replace handler keeps dump from throwing on invalid UTF-8.
std::string short_value(const Json& v) {
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

}  // namespace

// A keyword the schema lacks checks nothing. The schema itself must be well formed, since get
// throws on a keyword of the wrong kind.
std::expected<void, std::string> check_schema(const Json& schema, const Json& value, const std::string& path) {
  if (auto t = schema.find("type"); t != schema.end()) {
    if (!has_type(value, t->get<std::string>())) {
      return std::unexpected(path + " must be " + (t->get<std::string>() == "integer" ? "an " : "a ") +
                             t->get<std::string>() + ", not " + type_of(value) + " " + short_value(value));
    }
  }
  if (auto e = schema.find("enum"); e != schema.end()) {
    bool found = false;
    std::string options;
    for (const auto& option : *e) {
      // The loop goes on after a match because it also builds the list of options, which only the
      // error uses.
      found = found || option == value;
      options += (options.empty() ? "" : ", ") + option.dump();
    }
    if (!found) return std::unexpected(path + " must be one of " + options + ", not " + short_value(value));
  }
  if (value.is_number()) {
    // Both bounds are inclusive and compared as doubles: with minimum 0, the value 0 passes and -1
    // does not.
    const double v = value.get<double>();
    if (auto m = schema.find("minimum"); m != schema.end() && v < m->get<double>()) {
      return std::unexpected(path + " must be at least " + m->dump() + ", not " + short_value(value));
    }
    if (auto m = schema.find("maximum"); m != schema.end() && v > m->get<double>()) {
      return std::unexpected(path + " must be at most " + m->dump() + ", not " + short_value(value));
    }
  }
  if (value.is_string()) {
    const std::size_t n = characters(value.get_ref<const std::string&>());
    if (auto m = schema.find("minLength"); m != schema.end() && n < m->get<std::size_t>()) {
      return std::unexpected(path + " must have at least " + m->dump() + " character" +
                             (m->get<std::size_t>() == 1 ? "" : "s"));
    }
    if (auto m = schema.find("maxLength"); m != schema.end() && n > m->get<std::size_t>()) {
      return std::unexpected(path + " must have at most " + m->dump() + " characters, not " + std::to_string(n));
    }
  }
  if (value.is_array()) {
    if (auto m = schema.find("minItems"); m != schema.end() && value.size() < m->get<std::size_t>()) {
      return std::unexpected(path + " must have at least " + m->dump() + " item" +
                             (m->get<std::size_t>() == 1 ? "" : "s"));
    }
    if (auto m = schema.find("maxItems"); m != schema.end() && value.size() > m->get<std::size_t>()) {
      return std::unexpected(path + " must have at most " + m->dump() + " items, not " + std::to_string(value.size()));
    }
    if (auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The index joins the path, so the second item of "arguments.keys" is reported as
        // "arguments.keys[1]".
        if (auto r = check_schema(*items, value[i], path + "[" + std::to_string(i) + "]"); !r) return r;
      }
    }
  }
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    // Required names are checked before the properties' own values, so a missing property is
    // reported ahead of a wrong one.
    if (auto r = schema.find("required"); r != schema.end()) {
      for (const auto& name : *r) {
        if (!value.contains(name.get<std::string>())) {
          return std::unexpected(path + " needs " + support::quoted_literal(name.get<std::string>()));
        }
      }
    }
    for (const auto& [key, v] : value.items()) {
      const std::string where = path + "." + key;
      if (properties != schema.end()) {
        if (auto p = properties->find(key); p != properties->end()) {
          if (auto r = check_schema(*p, v, where); !r) return r;
          // A declared property has been judged by its own schema; without this it would fall into
          // the check for undeclared ones.
          continue;
        }
      }
      // Only a literal false closes the object. Otherwise an undeclared property passes unchecked.
      if (auto extra = schema.find("additionalProperties"); extra != schema.end() && *extra == false) {
        std::string known;
        if (properties != schema.end()) {
          for (const auto& [name, _] : properties->items()) known += (known.empty() ? "" : ", ") + name;
        }
        return std::unexpected(path + " has no property " + support::quoted_literal(key) +
                               (known.empty() ? std::string(" (it takes none)") : " (it takes " + known + ")"));
      }
    }
  }
  return {};
}

}  // namespace kelto::mcp
