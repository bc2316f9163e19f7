#include "exec/drive_auth.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "support/base64.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::drive_auth {

namespace {

// Raised once per nonce; the value before the increase is used.
std::atomic<std::uint64_t> SEQ{0};

// The 6-bit value of a Base64 symbol, or -1.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A symbol as a message shows it: 'c' when printable ASCII, else its byte value.
std::string show_symbol(unsigned char c) {
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  constexpr char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 0xF];
}

std::string u128_in_base(unsigned __int128 v, unsigned base) {
  constexpr char digits[] = "0123456789abcdef";
  char buf[40];
  int n = 0;
  do {
    buf[n++] = digits[static_cast<unsigned>(v % base)];
    v /= base;
  } while (v != 0);
  std::string out;
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

}  // namespace

std::string canonical(std::string_view actor, std::uint64_t issued_at, std::string_view nonce,
                      const std::vector<std::string>& args) {
  std::string out;
  out.reserve(64 + actor.size() + nonce.size() + args.size() * 8);
  out += "{\"v\":1,\"identity\":";
  support::append_json_string(out, actor);
  out += ",\"issued_at\":";
  out += std::to_string(issued_at);
  out += ",\"nonce\":";
  support::append_json_string(out, nonce);
  out += ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    support::append_json_string(out, args[i]);
  }
  out += "]}";
  return out;
}

std::expected<std::string, std::string> sign(const std::string& key_path, std::string_view actor,
                                             std::uint64_t issued_at, std::string_view nonce,
                                             const std::vector<std::string>& args) {
  const std::string claim = canonical(actor, issued_at, nonce, args);
  auto got = support::run_capture(
      "ssh-keygen", {"-Y", "sign", "-n", std::string(kSignatureNamespace), "-f", key_path}, claim);
  if (!got) {
    const std::string why = support::os_error_text(got.error().errnum);
    switch (got.error().stage) {
      case support::CaptureFailure::Stage::Spawn: return std::unexpected("could not run ssh-keygen to sign: " + why);
      case support::CaptureFailure::Stage::Write: return std::unexpected("writing claim to ssh-keygen: " + why);
      case support::CaptureFailure::Stage::Wait:
      case support::CaptureFailure::Stage::Timeout:  // signing has no deadline, so only Wait
        break;
    }
    return std::unexpected("waiting on ssh-keygen: " + why);
  }
  if (support::exit_code_of(got->wait_status, -1) != 0) {
    const std::string err = support::decode_lossy(got->err);
    return std::unexpected("ssh-keygen sign failed: " + std::string(support::trim_ws(err)));
  }
  // A signature over part of the claim is no signature of it.
  if (got->input_refused) return std::unexpected("writing claim to ssh-keygen: " + support::os_error_text(EPIPE));
  return support::decode_lossy(got->out);
}

std::string armor_encode(std::string_view bytes) { return support::base64_encode(bytes); }

std::expected<std::string, std::string> base64_decode(std::string_view s) {
  // Padding is the run of '=' at the very end; anything else outside the alphabet is a bad symbol.
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  const std::size_t data_len = s.size() - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (symbol_value(c) < 0) {
      if (c == '=') return std::unexpected("invalid padding: '=' at offset " + std::to_string(i) + " before the end");
      return std::unexpected("invalid symbol " + show_symbol(c) + " at offset " + std::to_string(i));
    }
  }
  if (s.size() % 4 != 0) {
    return std::unexpected("invalid length " + std::to_string(s.size()) +
                           " (padded Base64 comes in groups of 4 symbols)");
  }
  if (pad > 2) return std::unexpected("invalid padding: " + std::to_string(pad) + " '=' at the end");

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(s[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over in the last symbol must be zero, or two encodings would mean one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return std::unexpected("invalid last symbol " + show_symbol(static_cast<unsigned char>(s[last])) +
                           " at offset " + std::to_string(last) + " (its unused bits are not zero)");
  }
  return out;
}

std::expected<std::string, std::string> armor_decode(std::string_view armored) {
  auto bytes = base64_decode(support::trim_ws(armored));
  if (!bytes) return std::unexpected("signature is not valid base64: " + bytes.error());
  if (auto bad = support::utf8_error(*bytes)) return std::unexpected("signature is not valid UTF-8: " + *bad);
  return std::move(*bytes);
}

std::uint64_t now_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

unsigned __int128 now_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned>(ts.tv_nsec);
}

std::string format_nonce(std::uint32_t pid, unsigned __int128 nanos, std::uint64_t seq) {
  return u128_hex(pid) + "-" + u128_hex(nanos) + "-" + u128_hex(seq);
}

std::string new_nonce() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const unsigned __int128 nanos = now_nanos();
  return format_nonce(pid, nanos, SEQ.fetch_add(1));
}

std::string u128_decimal(unsigned __int128 v) { return u128_in_base(v, 10); }
std::string u128_hex(unsigned __int128 v) { return u128_in_base(v, 16); }

}  // namespace kelto::exec::drive_auth
