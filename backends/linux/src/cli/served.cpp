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
  auto served = ds::served_session(*home);
  if (!served) return std::unexpected(served.error());
  return ServedSession{served->pid, *home, std::move(served->record)};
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
