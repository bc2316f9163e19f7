#include "cli/served.hpp"

#include <cstdlib>

#include "config/home.hpp"
#include "desktop/session.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::lin_quorl::cli {

namespace ds = exec::daemon_state;

bool outside_session() {
  return desktop::pick_session(desktop::Environment::current()).type == desktop::SessionType::Absent;
}

desktop::SessionChoice ServedSession::choice() const {
  desktop::Environment env = desktop::Environment::current();
  env.get = [this](std::string_view name) -> std::optional<std::string> {
    auto v = record.get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  return desktop::pick_session(env);
}

std::expected<ServedSession, std::string> served_session() {
  const auto home = config::home::home_base_live();
  if (!home) return std::unexpected(std::string("no keltod serves this user: there is no fleet home (KELTO_HOME or ~/.kelto)"));
  const std::string shown = support::message_text(*home);
  const ds::Serving serving = ds::serving_daemon(*home);
  switch (serving.state) {
    case ds::Serving::State::Serving:
      break;
    case ds::Serving::State::Free:
    case ds::Serving::State::Missing:
      return std::unexpected("no keltod serves " + shown + " (start keltod inside the desktop session)");
    case ds::Serving::State::Unknown:
      return std::unexpected("cannot tell whether a keltod serves " + shown + ": " + serving.why);
  }
  const std::string who = serving.pid ? "keltod (pid " + std::to_string(*serving.pid) + ")" : std::string("a keltod");
  auto record = ds::read_session(*home);
  if (!record) return std::unexpected(who + " serves " + shown + ", but its session record is unusable: " + record.error());
  // A record left by an earlier keltod names a session that may be gone: only the serving one's counts.
  if (!serving.pid || *serving.pid != record->pid) {
    return std::unexpected("the session record of " + shown + " was written by pid " + std::to_string(record->pid) +
                           ", but " + who + " serves it (restart keltod)");
  }
  return ServedSession{*serving.pid, *home, std::move(*record)};
}

void enter(const ServedSession& served) {
  for (const char* name : ds::kSessionVariables) {
    if (const auto v = served.record.get(name)) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace kelto::lin_quorl::cli
