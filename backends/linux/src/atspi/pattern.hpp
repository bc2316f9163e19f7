#pragma once
// A regular expression matched against text from applications (element names): PCRE2, without
// its JIT, with limits on the work, the backtracking depth and the memory of one match, so that
// a long name or a pattern that backtracks without end fails that one match instead of taking
// the stack or the command's time.

#include <memory>
#include <string>
#include <string_view>

#include "desktop/failure.hpp"

namespace kelto::lin_quorl::atspi {

class Pattern {
 public:
  // Compiles `pattern` (Perl syntax, UTF-8); a usage error naming `flag` when it does not compile.
  static Result<Pattern> compile(std::string_view pattern, std::string_view flag);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Whether the pattern matches somewhere in `subject`; Fail, saying why, when the match went
  // beyond its limits.
  Result<bool> search(std::string_view subject) const;
  const std::string& text() const { return text_; }

  struct Impl;

 private:
  Pattern(std::unique_ptr<Impl> impl, std::string text);
  std::unique_ptr<Impl> impl_;
  std::string text_;
};

}  // namespace kelto::lin_quorl::atspi
