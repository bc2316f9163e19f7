#pragma once
// What every command of the command line is made of: its arguments, its output, the desktop it
// drives, and the shape of its handler. The common commands are in app.cpp; a build's further
// commands (extras.hpp) are written against the same parts.

#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"
#include "support/words.hpp"

namespace kelto::lin_quorl::cli {

using json = nlohmann::ordered_json;
using desktop::Command;
using desktop::Desktop;

// Results of a command: text lines or one JSON document, and binary bytes for screenshots.
struct Out {
  std::string text;
  // A note for the user on standard error, beside a result that is complete as far as it goes.
  std::string note;
};

inline Failure bad(std::string text) { return usage(std::move(text)); }

// A JSON document on one line. Text from outside (titles, paths, display names) is valid UTF-8
// by the time it gets here; should some slip through, it shows U+FFFD instead of throwing.
inline std::string json_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// The words after the command name, consumed front to back.
class Args : public support::Words {
 public:
  using support::Words::Words;
  // The value of flag `flag`, which must follow it.
  Result<std::string> value(const std::string& flag) {
    auto v = support::Words::value(flag);
    if (!v) return std::unexpected(bad(std::move(v.error())));
    return std::move(*v);
  }
};

inline Result<long> number(const std::string& text, const char* what, long min, long max) {
  auto v = support::parse_number(text, what, min, max);
  if (!v) return std::unexpected(bad(std::move(v.error())));
  return *v;
}

// The value of numeric option `flag`, taken from the arguments and checked against its range.
inline Result<long> number_option(Args& a, const std::string& flag, long min, long max) {
  auto v = a.value(flag);
  if (!v) return std::unexpected(v.error());
  return number(*v, flag.c_str(), min, max);
}

inline Result<void> no_more(Args& a) {
  if (!a.empty()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\""));
  return {};
}

// The desktop this run drives, made on first use: picked from the environment as it is then
// (about and check may first take on the session keltod serves).
class Session {
 public:
  Desktop& desktop();
  // The desktop, connected, when it can do `cmd`; else why not (Unavailable).
  Result<Desktop*> ready(Command cmd) {
    Desktop& d = desktop();
    if (!connected_) {
      if (auto r = d.connect(); !r) return std::unexpected(r.error());
      connected_ = true;
    }
    if (auto r = d.can(cmd); !r) return std::unexpected(r.error());
    return &d;
  }

 private:
  std::unique_ptr<Desktop> desktop_;
  bool connected_ = false;
};


// Each command's handler, called with its arguments, whether --json was given, the output to
// fill, and whether that output is binary.
using Handler = Result<void> (*)(Session&, Args&, bool, Out&, bool&);
struct Entry {
  std::string_view name;
  Handler handler;
};

}  // namespace kelto::lin_quorl::cli
