#pragma once
// A key restricted to kelto. The SSH server runs `kelto-drive --serve-ssh` in place of whatever
// the client asked for, and hands the client's text over in SSH_ORIGINAL_COMMAND. No shell ever
// reads that text: it is taken apart as the words that kelto's requester quotes, and only the
// two lines a requester sends are served, the serve-local line and the peer probe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend.hpp"
#include "cli.hpp"

namespace kelto::drive {

// The longest client command read: above the 1 MiB that the drive channel carries, with room
// for the quoting, so that every request the daemon would take fits.
inline constexpr std::size_t kMaxSshCommand = std::size_t{2} << 20;

// The words of a command line written as the requester writes one: plain words of ASCII
// letters, digits and -_.,:/=+@, or single-quoted words ('…', where any byte but the quote
// stands for itself and each quote inside is written '\''), separated by spaces. Anything else
// (double quotes, $, backslashes, backquotes, globs, redirections, separators, a line feed or
// any other byte outside quotes, an unclosed quote) is an error that says what stood where.
std::expected<std::vector<std::string>, std::string> ssh_words(std::string_view text);

// The peer probe's command text, which is answered as the peer's shell would answer it.
struct ProbeRequest {};

// What a client may ask of a restricted key.
using SshRequest = std::variant<ProbeRequest, ServeLocal>;

// Reads the client's command (SSH_ORIGINAL_COMMAND; none for an interactive login): exactly the
// probe text, or `kelto drive --serve-local …` in words as ssh_words takes them. The error is
// the reason for the refusal, without the command's own text.
std::expected<SshRequest, std::string> read_ssh_command(const std::optional<std::string>& original);

// Answers the peer probe: the backend=, path= and uname= header, then the process becomes
// `<backend> check`; with no backend, backend=none and uname= and status 4.
std::int32_t answer_probe(const Os& os, const Locator& locator, const std::optional<std::string>& override_path);

// Serves one client command of a restricted key and returns the exit status: what serve-local
// or the probe gives, or 2, with nothing run, for anything else.
std::int32_t serve_ssh(const std::optional<std::string>& original, const std::optional<std::string>& override_path);

}  // namespace kelto::drive
