// peer-names: prints the peer names of the peers file that `kelto drive --node` would read,
// one per line, for shell completion. The file is found and read by the same code as the
// program's (KELTO_PEERS, else the fleet home's, else ~/.config/kelto/peers.json), so the
// names offered are exactly the ones --node accepts. A file the program would refuse offers
// nothing: its message goes to standard error and the status is 1.
#include <string>

#include "exec/remote/peer_config.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace {

// A name that a completion line can carry: no control character (a line feed above all).
bool offerable(const std::string& name) {
  if (name.empty() || !kelto::support::is_valid_utf8(name)) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto step = kelto::support::utf8_step(name, pos);
    if (kelto::support::is_control(step.code_point)) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace

int main() {
  const auto config = kelto::exec::remote::PeerConfig::load_default();
  if (!config) {
    kelto::support::write_stderr("peer-names: " + config.error().display() + "\n");
    return 1;
  }
  std::string out;
  for (const auto& [name, entry] : config->peers()) {
    if (offerable(name)) out += name + "\n";
  }
  kelto::support::write_stdout(out);
  return 0;
}
