#include "checks.hpp"


#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include "exec/drive_auth.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::keltod {

namespace {

// How far a process's start time may stray from the truth: the boot clock's tick (where it is
// worked out from /proc), and a wall clock that was stepped between the start and now.
constexpr std::uint64_t kStartSlackMs = 2000;
// ssh-keygen checks one signature in milliseconds; a hung one must not hold the channel.
constexpr std::chrono::milliseconds kVerifyTimeout{30'000};

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

bool is_hex(std::string_view s) {
  return s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string key_of(const std::string& actor, const std::string& nonce) { return hex(actor) + " " + hex(nonce); }

// The principal field of each meaningful line of an allowed-signers text.
std::vector<std::string> principal_fields(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    out.emplace_back(line.substr(0, line.find_first_of(" \t")));
  }
  return out;
}

// Whether `text` matches `pattern`, where * stands for any run of characters and ? for any
// one, as OpenSSH matches principals; by walking both once with one place to go back to, so
// that no pattern costs more than the product of the two lengths.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> split_commas(const std::string& field) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = field.find(',', pos);
    out.push_back(field.substr(pos, comma - pos));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

}  // namespace

std::string actor_text(const std::string& actor) {
  const bool word = !actor.empty() && std::all_of(actor.begin(), actor.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '@';
  });
  return word ? actor : support::quoted_literal(actor);
}

std::string one_line(std::string_view text) {
  const std::string decoded = support::decode_lossy(text);
  std::string out;
  std::size_t pos = 0;
  while (pos <= decoded.size()) {
    std::size_t eol = decoded.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = decoded.size();
    const auto line = support::trim_ws(std::string_view(decoded).substr(pos, eol - pos));
    if (!line.empty()) out += (out.empty() ? "" : " / ") + std::string(line);
    pos = eol + 1;
  }
  return out;
}

std::optional<std::string> withdrawal(const exec::drive_channel::DriveRequest& req, std::uint64_t now_ms,
                                      std::uint64_t skew_s) {
  const std::uint64_t window_ms = skew_s * 1000;
  if (req.created_ms + window_ms < now_ms) {
    return "withdrawn: the request was made " + std::to_string((now_ms - req.created_ms) / 1000) +
           " s ago, past the " + std::to_string(skew_s) + " s window, so its requester has given up";
  }
  if (req.created_ms > now_ms + window_ms) {
    return "withdrawn: the request claims to be made " + std::to_string((req.created_ms - now_ms) / 1000) +
           " s from now; check the clocks";
  }
  std::uint64_t pid = 0;
  const auto dash = req.id.find('-');
  const auto [ptr, ec] = std::from_chars(req.id.data(), req.id.data() + (dash == std::string::npos ? 0 : dash), pid);
  if (ec != std::errc() || pid == 0 || pid > 0x7fffffff) {
    return "withdrawn: the request id " + support::quoted_literal(req.id) + " names no requesting process";
  }
  const auto started = process_start_ms(static_cast<pid_t>(pid));
  if (!started) {
    return "withdrawn: its requesting process " + std::to_string(pid) + " is gone, so nobody waits for the answer";
  }
  if (*started > req.created_ms + kStartSlackMs) {
    return "withdrawn: process " + std::to_string(pid) +
           " started after the request was made, so it is not the requester (that one is gone)";
  }
  return std::nullopt;
}

std::optional<std::string> outside_window(std::uint64_t issued_at, std::uint64_t now_s, std::uint64_t skew_s) {
  const std::string window = ", outside the " + std::to_string(skew_s) + " s window; check the clocks";
  if (issued_at + skew_s < now_s) return "issued " + std::to_string(now_s - issued_at) + " s ago" + window;
  if (issued_at > now_s + skew_s) return "issued " + std::to_string(issued_at - now_s) + " s in the future" + window;
  return std::nullopt;
}

bool names_principal(const std::string& allowed_signers_text, const std::string& actor) {
  for (const auto& field : principal_fields(allowed_signers_text)) {
    bool matched = false;
    bool negated = false;
    for (const auto& pattern : split_commas(field)) {
      const bool neg = pattern.starts_with('!');
      const std::string p = neg ? pattern.substr(1) : pattern;
      if (glob_match(p, actor)) (neg ? negated : matched) = true;
    }
    if (matched && !negated) return true;
  }
  return false;
}

std::size_t principal_count(const std::string& allowed_signers_text) {
  std::set<std::string> names;
  for (const auto& field : principal_fields(allowed_signers_text)) {
    for (auto& p : split_commas(field)) {
      if (!p.empty() && !p.starts_with('!')) names.insert(std::move(p));
    }
  }
  return names.size();
}

std::optional<std::string> verify_signature(const exec::drive_channel::DriveRequest& req,
                                            const std::string& allowed_signers, const std::string& scratch_dir) {
  const auto& sig = *req.sig;
  const std::string& actor = *req.actor;
  // The signature goes to ssh-keygen as a file of its own, private to this user.
  const std::string sig_path = scratch_dir + "/" + req.id + ".sig";
  (void)remove_file(sig_path);
  if (auto staged = create_new(sig_path, sig.signature); !staged) {
    return "could not stage the signature for ssh-keygen: " + staged.error();
  }
  const std::string claim = exec::drive_auth::canonical(actor, sig.issued_at, sig.nonce, req.args);
  auto got = support::run_capture("ssh-keygen",
                                  {"-Y", "verify", "-f", allowed_signers, "-I", actor, "-n",
                                   std::string(exec::drive_auth::kSignatureNamespace), "-s", sig_path},
                                  claim, kVerifyTimeout);
  (void)remove_file(sig_path);
  if (!got) {
    if (got.error().stage == support::CaptureFailure::Stage::Timeout) {
      return "ssh-keygen did not verify the signature within " + std::to_string(kVerifyTimeout.count() / 1000) + " s";
    }
    return "could not run ssh-keygen to verify: " + support::os_error_text(got.error().errnum);
  }
  // A verdict over part of the claim is no verdict on it.
  if (got->input_refused) return std::string("ssh-keygen did not read the whole claim, so the signature is not checked");
  if (support::exit_code_of(got->wait_status, -1) == 0) return std::nullopt;

  // ssh-keygen says only that it could not verify; say which of the usual faults it was.
  auto listed = support::read_file(allowed_signers, support::kSmallFileLimit);
  if (!listed) {
    return "cannot read the allowed signers " + allowed_signers + ": " + listed.error().display() +
           "; add each requesting machine's key there as `<node name> <public key>`";
  }
  const std::string who = actor_text(actor);
  if (!names_principal(*listed, actor)) {
    return "no allowed signer for actor " + who + " in " + allowed_signers + "; add that machine's key as `" +
           (who == actor ? actor : "<node name>") + " <public key>`";
  }
  const std::string said = one_line(got->err + got->out);
  return "the signature of " + who + " did not verify against " + allowed_signers +
         " (signed by a key not listed for " + who + ", or the request was changed after signing)" +
         (said.empty() ? "" : "; ssh-keygen said " + support::quoted_literal(said));
}

namespace {

// A nonce file's horizon line, "horizon <digits>".
std::optional<std::uint64_t> horizon_line(std::string_view line) {
  constexpr std::string_view kPrefix = "horizon ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (line.empty() || ec != std::errc() || ptr != line.data() + line.size()) return std::nullopt;
  return v;
}

}  // namespace

NonceStore::NonceStore(std::string path, std::uint64_t now_s) : path_(std::move(path)) {
  auto text = read_own(path_, 64 * support::kSmallFileLimit);
  if (!text) {
    if (text.error().absent) return;
    damage_ = "cannot use the nonce store: " + text.error().text;
  } else {
    std::size_t pos = 0;
    bool has_horizon = false;
    while (pos < text->size() && !damage_) {
      std::size_t eol = text->find('\n', pos);
      if (eol == std::string::npos) {
        // An append cut short by a crash: that entry never counted (its request never ran), and
        // it goes so that the next append starts on a line of its own.
        if (!truncate_own(path_, pos)) damage_ = "cannot repair " + path_;
        break;
      }
      std::string_view line(text->data() + pos, eol - pos);
      const bool first = pos == 0;
      pos = eol + 1;
      if (first) {
        if (const auto h = horizon_line(line)) {
          horizon_ = *h;
          has_horizon = true;
          continue;
        }
      }
      const auto s1 = line.find(' ');
      const auto s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      std::uint64_t at = 0;
      if (s2 == std::string_view::npos ||
          std::from_chars(line.data(), line.data() + s1, at).ec != std::errc() ||
          !is_hex(line.substr(s1 + 1, s2 - s1 - 1)) || !is_hex(line.substr(s2 + 1))) {
        damage_ = path_ + " has a damaged line";
        break;
      }
      std::string key(line.substr(s1 + 1));
      if (keys_.insert(key).second) entries_.push_back({at, std::move(key)});
    }
    if (!damage_ && !has_horizon) {
      // An earlier keltod dropped old nonces without saying up to when: from this start on,
      // nothing issued before it can be told from a replay of a dropped one.
      upgraded_ = true;
      horizon_ = std::max(horizon_, now_s);
      if (auto w = rewrite(entries_); !w) unsaved_ = w.error();
    }
  }
  if (damage_) {
    // Set aside rather than trusted or deleted: what it held is unknown, so nothing issued
    // before now can be told from a replay. The horizon is written at once, so that the next
    // start (with whatever skew) still refuses those.
    (void)rename_file(path_, path_ + ".damaged");
    keys_.clear();
    entries_.clear();
    horizon_ = now_s;
    if (auto w = rewrite(entries_); !w) unsaved_ = w.error();
  }
}

std::expected<void, std::string> NonceStore::rewrite(const std::vector<Entry>& entries) {
  std::string text = "horizon " + std::to_string(horizon_) + "\n";
  for (const auto& e : entries) text += std::to_string(e.issued_at) + " " + e.key + "\n";
  if (auto w = exec::drive_channel::write_atomic(path_, text); !w) {
    return std::unexpected("cannot write " + path_ + ": " + support::os_error_text(w.error()));
  }
  return {};
}

bool NonceStore::seen(const std::string& actor, const std::string& nonce) const {
  return keys_.contains(key_of(actor, nonce));
}

std::expected<void, std::string> NonceStore::record(const std::string& actor, const std::string& nonce,
                                                    std::uint64_t issued_at) {
  std::string key = key_of(actor, nonce);
  const std::string line = std::to_string(issued_at) + " " + key + "\n";
  if (auto w = append_own(path_, line, "horizon " + std::to_string(horizon_) + "\n"); !w) {
    return std::unexpected(w.error().text);
  }
  if (keys_.insert(key).second) entries_.push_back({issued_at, std::move(key)});
  return {};
}

void NonceStore::compact(std::uint64_t cutoff_s) {
  const auto keep = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.issued_at >= cutoff_s; });
  // Rewriting costs a full write: only when at least half of the file is dead.
  if (entries_.empty() || static_cast<std::size_t>(keep) * 2 > entries_.size()) return;
  std::vector<Entry> kept;
  std::uint64_t newest_dropped = horizon_;
  for (const auto& e : entries_) {
    if (e.issued_at < cutoff_s) {
      newest_dropped = std::max(newest_dropped, e.issued_at);
    } else {
      kept.push_back(e);
    }
  }
  const std::uint64_t before = horizon_;
  horizon_ = newest_dropped;
  if (!rewrite(kept)) {  // the old file still holds everything
    horizon_ = before;
    return;
  }
  for (const auto& e : entries_) {
    if (e.issued_at < cutoff_s) keys_.erase(e.key);
  }
  entries_ = std::move(kept);
}

}  // namespace kelto::keltod
