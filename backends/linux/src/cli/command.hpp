#pragma once
// What every command of the command line is made of: its arguments, its output, the desktop it
// drives, and the shape of its handler. The common commands are in app.cpp; a build's further
// commands (extras.hpp) are written against the same parts.

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/command_line.hpp"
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

using backend::bad;
using backend::json_line;
using backend::number;
using backend::number_option;

// The words after the command name, consumed front to back. Words before the first "--" may be
// options (a word that starts with "-" and then anything but a digit; "--flag=VALUE" carries
// its value in the same word, so that any value, "--json" and "--" included, reaches the command as
// it is); the "--" itself is dropped, and every word after it is an operand, whatever it looks
// like. A "--" taken as an option's value (--title --) is that value, not the end of options.
class Args {
 public:
  explicit Args(std::span<const std::string> words) : words_(words) { find_end_of_options(0); }
  bool empty() const { return next() >= words_.size(); }
  const std::string& peek() const { return words_[next()]; }
  // The next word as it is, option or operand.
  std::string take() {
    pos_ = next();
    return words_[pos_++];
  }
  std::size_t left() const {
    const std::size_t n = next();
    return words_.size() - n - (end_of_options_ > n && end_of_options_ < words_.size() ? 1 : 0);
  }
  // Whether the next word is an option (and not an operand after "--").
  bool at_option() const {
    if (empty() || next() >= end_of_options_) return false;
    // "-5" is a number, for the command to judge, not an option.
    const std::string& w = peek();
    return w.size() > 1 && w[0] == '-' && (w[1] < '0' || w[1] > '9');
  }
  // The name of the option at the front ("--title" of "--title=x"); empty when an operand is.
  std::string_view peek_option() const {
    if (!at_option()) return {};
    std::string_view w = peek();
    return w.starts_with("--") ? w.substr(0, w.find('=')) : w;
  }
  // Takes the option at the front and gives its name; a value joined to it by "=" is kept for
  // value(). Call only when at_option().
  std::string option() {
    std::string w = take();
    if (const auto eq = w.find('='); w.starts_with("--") && eq != std::string::npos) {
      joined_ = w.substr(eq + 1);
      w.resize(eq);
    }
    return w;
  }
  // The value of flag `flag`: the one joined to it, else the word that follows it, as it is.
  Result<std::string> value(const std::string& flag) {
    if (joined_) return take_joined();
    if (pos_ >= words_.size()) return std::unexpected(bad("missing value after " + flag));
    // The word right after the flag is its value even when it is "--".
    if (pos_ == end_of_options_) find_end_of_options(pos_ + 1);
    return words_[pos_++];
  }
  // For a flag that takes no value: a usage error when one was joined to it (--all=yes).
  Result<void> no_value(const std::string& flag) {
    if (!joined_) return {};
    joined_.reset();
    return std::unexpected(bad(flag + " takes no value"));
  }
  // The value joined to the last option by "=", taken, if there is one.
  std::optional<std::string> joined() {
    if (!joined_) return std::nullopt;
    return take_joined();
  }
  // The words left, as written, with the "--" that ends the options dropped only when it is
  // the next word: the text of `type`, whose first word ends its options.
  std::vector<std::string> rest_as_written() {
    std::vector<std::string> out(words_.begin() + static_cast<std::ptrdiff_t>(next()), words_.end());
    pos_ = words_.size();
    return out;
  }

 private:
  std::size_t next() const { return pos_ == end_of_options_ ? pos_ + 1 : pos_; }
  void find_end_of_options(std::size_t from) {
    end_of_options_ = std::string::npos;
    for (std::size_t i = from; i < words_.size(); ++i) {
      if (words_[i] == "--") {
        end_of_options_ = i;
        break;
      }
    }
  }
  std::string take_joined() {
    std::string v = std::move(*joined_);
    joined_.reset();
    return v;
  }

  std::span<const std::string> words_;
  std::size_t pos_ = 0;
  std::size_t end_of_options_ = std::string::npos;  // the index of the "--", if any
  std::optional<std::string> joined_;               // the value after "=" of the last option
};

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
