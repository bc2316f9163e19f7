#include "serve_ssh.hpp"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

#include "probe.hpp"
#include "serve_local.hpp"
#include "support/paths.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::drive {

namespace {

bool is_plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.,:/=+@").find(c) != std::string_view::npos;
}

// The byte at `pos` as a refusal names it, with its place counted from 1.
std::string at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  std::string what;
  if (byte >= 0x80) {
    constexpr std::string_view hex = "0123456789abcdef";
    what = "the byte 0x";
    what += hex[byte >> 4];
    what += hex[byte & 0xf];
  } else {
    what = support::quoted_literal(text.substr(pos, 1));
  }
  return what + " at byte " + std::to_string(pos + 1);
}

std::unexpected<std::string> not_taken(std::string_view text, std::size_t pos) {
  return std::unexpected(at(text, pos) + " is not taken outside single quotes");
}

// The system's name, as `uname -s` prints it.
std::string system_name() {
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.sysname;
#endif
}

std::int32_t refuse(std::string_view reason) {
  std::string line = "kelto-drive: refused: ";
  line += reason;
  line +=
      ". This key serves only kelto's own requests (`kelto drive --serve-local \u2026` and the peer probe); nothing "
      "was run.\n";
  support::write_stderr(line);
  return 2;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ssh_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (text[i] == '\'') {
      // One or more quoted pieces, joined by the escaped quote '\''.
      for (;;) {
        const std::size_t close = text.find('\'', i + 1);
        if (close == std::string_view::npos) {
          return std::unexpected("the single quote at byte " + std::to_string(i + 1) + " is never closed");
        }
        word.append(text.substr(i + 1, close - i - 1));
        i = close + 1;
        if (text.substr(i, 3) != "\\''") break;
        word += '\'';
        i += 2;  // at the quote that opens the next piece
      }
    } else {
      while (i < text.size() && is_plain(text[i])) word += text[i++];
      if (word.empty()) return not_taken(text, i);
    }
    if (i < text.size() && text[i] != ' ') {
      if (text[i] == '\\') return std::unexpected(at(text, i) + " is not part of an escaped quote '\\''");
      return std::unexpected(at(text, i) + " is not taken: a word is plain or single-quoted whole");
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::expected<SshRequest, std::string> read_ssh_command(const std::optional<std::string>& original) {
  if (!original) return std::unexpected(std::string("no command came (an interactive login)"));
  if (original->size() > kMaxSshCommand) {
    return std::unexpected("the command is " + std::to_string(original->size()) + " bytes, more than the limit of " +
                           std::to_string(kMaxSshCommand));
  }
  if (*original == kProbeCommand) return ProbeRequest{};
  auto words = ssh_words(*original);
  if (!words) return std::unexpected("the command is not kelto's: " + words.error());
  if (words->size() < 3 || (*words)[0] != "kelto" || (*words)[1] != "drive" || (*words)[2] != "--serve-local") {
    return std::unexpected(std::string("the command is not kelto's serve-local line or its peer probe"));
  }
  auto parsed = parse(std::vector<std::string>(words->begin() + 2, words->end()));
  if (!parsed) return std::unexpected(parsed.error().display());
  if (auto* serve = std::get_if<ServeLocal>(&*parsed)) return std::move(*serve);
  return std::unexpected(std::string("the command is not kelto's serve-local line"));
}

std::int32_t answer_probe(const Os& os, const Locator& locator, const std::optional<std::string>& override_path) {
  const std::string uname = system_name();
  auto resolved = resolve(os, locator, override_path);
  if (!resolved) {
    support::write_stdout("backend=none\nuname=" + uname + "\n");
    support::write_stderr("kelto-drive: " + resolved.error().display() + "\n");
    return 4;
  }
  support::write_stdout("backend=" + resolved->name + "\npath=" + support::decode_lossy(resolved->path) +
                        "\nuname=" + uname + "\n");
  // A bare name is a file in the working directory, as the doctor runs it.
  const std::string program = support::has_folder(resolved->path) ? resolved->path : "./" + resolved->path;
  const std::int64_t status = exec_local(program, {"check"});
  return status >= 0 && status <= 255 ? static_cast<std::int32_t>(status) : 255;
}

std::int32_t serve_ssh(const std::optional<std::string>& original, const std::optional<std::string>& override_path) {
  auto request = read_ssh_command(original);
  if (!request) return refuse(request.error());
  const PathLocator locator;
  if (std::holds_alternative<ProbeRequest>(*request)) return answer_probe(Os::current(), locator, override_path);
  const auto& inv = std::get<ServeLocal>(*request);
  return serve_local(Os::current(), locator, override_path, inv.command, inv.actor, inv.issued_at, inv.nonce, inv.sig,
                     inv.timeout);
}

}  // namespace kelto::drive
