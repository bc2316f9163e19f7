#include "serve_local.hpp"

#include <unistd.h>

#include <string_view>

#include "config/home.hpp"
#include "exec/drive_auth.hpp"
#include "exec/drive_channel.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::drive {

namespace {

std::int32_t fail(std::string_view message, std::int32_t status) {
  std::string line = "kelto-drive: ";
  line += message;
  line += '\n';
  support::write_stderr(line);
  return status;
}

}  // namespace

std::int32_t serve_local(const Os& os, const Locator& locator, const std::optional<std::string>& override_path,
                         const std::vector<std::string>& command, const std::optional<std::string>& actor,
                         std::optional<std::uint64_t> issued_at, const std::optional<std::string>& nonce,
                         const std::optional<std::string>& sig, std::chrono::nanoseconds timeout) {
  namespace channel = exec::drive_channel;

  // The peer resolves its own backend; the requesting side never names a path.
  auto backend = resolve(os, locator, override_path);
  if (!backend) return fail(backend.error().display(), 4);

  const auto home = config::home::home_base_live();
  if (!home) {
    return fail(
        "no fleet home (~/.kelto) on this machine, so there is no drive channel for the daemon to service. "
        "Run `kelto init` here first.",
        1);
  }

  // Signed only when all three fields came; a partial set is dropped without a word, and
  // whether an unsigned request is served is the daemon's decision.
  std::optional<exec::drive_auth::SigWire> fields;
  if (issued_at && nonce && sig) {
    auto text = exec::drive_auth::armor_decode(*sig);
    if (!text) return fail(text.error(), 1);
    fields = exec::drive_auth::SigWire{*nonce, std::move(*text), *issued_at};
  }

  // The request is JSON text: a word that is not UTF-8 cannot travel in it, and a daemon that
  // cannot read the request would leave this run waiting for an answer that never comes.
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (auto bad = support::utf8_error(command[i])) {
      return fail("command word " + std::to_string(i + 1) + " is not valid UTF-8 (" + *bad +
                      "); the drive channel carries only text",
                  2);
    }
  }
  if (actor) {
    if (auto bad = support::utf8_error(*actor)) return fail("the actor is not valid UTF-8 (" + *bad + ")", 2);
  }
  if (fields) {
    if (auto bad = support::utf8_error(fields->nonce)) return fail("the nonce is not valid UTF-8 (" + *bad + ")", 2);
  }

  auto req = channel::request(support::decode_lossy(backend->path), command, actor, std::move(fields));
  // keltod reads no request file larger than its limit: such a request would never be answered.
  if (const std::size_t size = channel::to_json(req).size(); size > channel::kRequestFileLimit) {
    return fail("the request would take " + std::to_string(size) + " bytes in the drive channel, more than keltod's " +
                    "limit of 1 MiB (" + std::to_string(channel::kRequestFileLimit) + " bytes); send less at once",
                2);
  }

  // A channel that another account can write into could hand back a forged answer.
  if (auto ok = channel::check_private(*home); !ok) return fail(ok.error(), 1);
  // With nobody serving the channel there is no point in waiting: say so now, while the
  // requester is still listening.
  if (auto unserved = channel::not_served(*home)) return fail(*unserved, 1);
  const channel::Watch watch{.ahead = channel::pending_requests(*home),
                             .requester_fds = {STDOUT_FILENO, STDERR_FILENO}};
  if (auto sent = channel::submit(*home, req); !sent) return fail(sent.error(), 1);

  auto response = channel::await_served(*home, req.id, timeout, watch);
  if (!response) return fail(response.error(), 1);
  if (response->daemon_error) {
    return fail("the desktop daemon could not run the driver: " + support::message_text(*response->daemon_error), 1);
  }
  support::write_stdout(response->out);
  support::write_stderr(response->err);
  return response->exit_code;
}

}  // namespace kelto::drive
