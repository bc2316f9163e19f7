#pragma once
// The grammar the backends' command lines share: the words after a command name, consumed front
// to back, and numbers checked against their range, with the messages the backends print.

#include <charconv>
#include <expected>
#include <span>
#include <string>

namespace kelto::support {

// The words after the command name, consumed front to back.
class Words {
 public:
  explicit Words(std::span<const std::string> words) : words_(words) {}
  bool empty() const { return pos_ == words_.size(); }
  const std::string& peek() const { return words_[pos_]; }
  std::string take() { return words_[pos_++]; }
  std::size_t left() const { return words_.size() - pos_; }
  // The value of flag `flag`, which must follow it.
  std::expected<std::string, std::string> value(const std::string& flag) {
    if (empty()) return std::unexpected("missing value after " + flag);
    return take();
  }

 private:
  std::span<const std::string> words_;
  std::size_t pos_ = 0;
};

// `text` as a decimal number from `min` to `max`; the error names `what`.
inline std::expected<long, std::string> parse_number(const std::string& text, const char* what, long min, long max) {
  long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return std::unexpected(std::string("bad number \"") + text + "\" for " + what);
  }
  if (v < min || v > max) {
    return std::unexpected(std::string(what) + " must be between " + std::to_string(min) + " and " +
                           std::to_string(max) + ", not " + text);
  }
  return v;
}

}  // namespace kelto::support
