#include "exec/remote/error.hpp"

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::remote {

SystemError SystemError::from_errno(int errnum) { return SystemError{support::os_error_text(errnum), errnum}; }

namespace {

using support::message_quoted;
using support::message_text;

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += message_text(names[i]);
  }
  return out;
}

struct Display {
  std::string operator()(const UnknownPeer& e) const {
    return "unknown peer " + message_quoted(e.name, '\'') + " (known peers: [" + join(e.known) +
           "]); peers are resolved from config, never guessed \u2014 add it under \"peers\" in " +
           message_text(e.source) + ", e.g. {\"peers\":{" + message_quoted(e.name, '"') +
           ":{\"host\":\"user@host\"}}}";
  }
  std::string operator()(const Misconfigured& e) const {
    return "peer " + message_quoted(e.name, '\'') + " is misconfigured: " + e.reason;
  }
  std::string operator()(const ConfigRead& e) const {
    return "could not read peer config " + message_text(e.path) + ": " + e.error.text;
  }
  std::string operator()(const ConfigParse& e) const {
    return "could not parse peer config " + message_text(e.path) + ": " + e.error;
  }
  std::string operator()(const ZeroTimeout&) const {
    return "timeout must be greater than zero; pass ExecOptions { timeout: Duration::from_secs(n), .. } "
           "(a hard timeout is mandatory on every invocation)";
  }
  std::string operator()(const Spawn& e) const {
    return "failed to spawn " + message_quoted(e.program, '\'') + ": " + e.error.text;
  }
  std::string operator()(const Wait& e) const {
    return "failed while waiting for child process: " + e.error.text;
  }
  std::string operator()(const Timeout& e) const {
    return "hard timeout: " + message_quoted(e.program, '\'') + " exceeded " + std::to_string(e.limit_ms) +
           "ms and was terminated";
  }
  std::string operator()(const MirevoxHttp& e) const {
    return "mirevox exec endpoint returned HTTP " + std::to_string(e.status) + ": " + e.body;
  }
  std::string operator()(const MirevoxTransport& e) const {
    return "mirevox exec transport failure (is the mirevox daemon up on " + e.endpoint + "?): " + e.detail;
  }
  std::string operator()(const MirevoxDecode& e) const {
    return "mirevox exec response was not the expected {stdout, stderr, exit_code} JSON: " + e.error.text;
  }
  std::string operator()(const MirevoxCap& e) const {
    return "mirevox exec response exceeded the " + std::to_string(e.cap) +
           "-byte cap; have the peer command write large output to a file instead of stdout";
  }
};

}  // namespace

std::string RemoteExecError::display() const { return std::visit(Display{}, value); }

}  // namespace kelto::exec::remote
