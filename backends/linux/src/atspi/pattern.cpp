// PCRE2 (8-bit) with a match context of its own: the interpreter keeps its backtracking on the
// heap, not the stack, and these limits bound how much of it and of the time one match may take.
#include "atspi/pattern.hpp"

// Compiles a regular expression once and searches subjects with it, turning PCRE2's numeric codes
// into results. Compiling also builds the match context holding the limits and the block a match
// writes to, and every search reuses both. The width macro must precede the PCRE2 header, which
// uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

#include "support/text.hpp"

namespace kelto::lin_quorl::atspi {

namespace {

constexpr std::size_t kMaxPattern = 4096;
// Some 50 ms of work for the worst pattern, and far more than any name needs.
constexpr std::uint32_t kMatchLimit = 2'000'000;
constexpr std::uint32_t kDepthLimit = 20'000;
// PCRE2 takes this limit in KiB, so 64 * 1024 means 64 MiB.
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  ~Impl() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

Pattern::Pattern(std::unique_ptr<Impl> impl, std::string text) : impl_(std::move(impl)), text_(std::move(text)) {}
// Defaulted here, where Impl is complete. A moved-from Pattern holds a null impl_, so it must not
// be searched.
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::compile(std::string_view pattern, std::string_view flag) {
  const std::string quoted = support::message_quoted(pattern, '"');
  if (pattern.size() > kMaxPattern) {
    return std::unexpected(usage("the regular expression for " + std::string(flag) + " is longer than " +
                                 std::to_string(kMaxPattern) + " bytes"));
  }
  auto impl = std::make_unique<Impl>();
  int code = 0;
  PCRE2_SIZE at = 0;
  // Invalid UTF-8 in a subject does not fail the match; no match can span it. A pattern using \C
  // is refused, since that could split a character.
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C, &code, &at, nullptr);
  if (!impl->code) {
    return std::unexpected(usage("bad regular expression " + quoted + " for " + std::string(flag) + ": " +
                                 error_text(code) + " at offset " + std::to_string(at)));
  }
  impl->context = pcre2_match_context_create(nullptr);
  // One pair suffices, as no caller reads match positions.
  impl->data = pcre2_match_data_create(1, nullptr);
  if (!impl->context || !impl->data) return std::unexpected(fail("out of memory for a regular expression"));
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  pcre2_set_heap_limit(impl->context, kHeapLimitKiB);
  return Pattern(std::move(impl), std::string(pattern));
}

// Const, yet each call writes to the shared match data, so one Pattern must not be searched from
// two threads at once.
Result<bool> Pattern::search(std::string_view subject) const {
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             impl_->data, impl_->context);
  // A pattern with groups matches with rc 0, because the single pair cannot hold them all; zero
  // therefore counts as found.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    return std::unexpected(fail("it needs more work than one match is allowed (" + error_text(rc) + ")"));
  }
  return std::unexpected(fail(error_text(rc)));
}

}  // namespace kelto::lin_quorl::atspi
