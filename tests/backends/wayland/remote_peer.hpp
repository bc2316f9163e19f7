#pragma once
// Both sides of a remote drive into a desktop session of the tests' own (sway's or GNOME's): the
// peer's programs shared where the session's user can run them, its fleet home, a signing key
// that the peer's allowed_signers lists as "studio", the loopback sshd that logs in as the
// session's user, and the requesting side's `kelto drive --node peer`.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "backends/linux/programs.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"

namespace kelto::testing {

struct RemotePeer {
  TempDir requester;  // the requesting side's files
  std::string keltod, backend, fleet, key, signers;
  std::unique_ptr<LoopbackSshd> sshd;

  // `kelto drive --node peer ARGS…` from the requesting side.
  RunResult drive(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"kelto", "drive", "--node", "peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean()
                .set("PATH", sshd->wrapper_dir() + ":" + binary_dir() + ":/usr/bin:/bin")
                .set("HOME", requester / "requester")
                .set("KELTO_NODE", "studio")
                .set("KELTO_PEERS", requester / "peers.json")
                .set("KELTO_DRIVE_SIGNING_KEY", key);
    o.timeout_s = 120;
    return run(argv, o);
  }
};

// The peer of `session` (anything with share(), user_folder(), out_dir() and user_name());
// the error says why there is no loopback sshd.
template <class Session>
std::expected<std::unique_ptr<RemotePeer>, std::string> remote_peer(Session& session) {
  auto p = std::make_unique<RemotePeer>();
  const std::string kelto = session.share(binary_dir() + "/kelto");
  session.share(KELTO_DRIVE_BIN);  // `kelto drive` runs kelto-drive beside kelto
  p->keltod = session.share(keltod_bin());
  // lin-quorl hands runs to its other programs beside it.
  std::vector<std::string> shared;
  for (const auto& program : lin_quorl_programs()) shared.push_back(session.share(program));
  p->backend = shared.front();
  const std::string bin = kelto.substr(0, kelto.rfind('/'));
  p->fleet = session.user_folder("fleet");
  p->key = make_ed25519_key(p->requester / "keys", "id_ed25519");
  p->signers = session.out_dir() + "/allowed_signers";
  write_allowed_signers(p->signers, "studio", p->key);
  write_file(p->requester / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");
  SshdOptions options;
  options.login_user = session.user_name();
  options.session_env = {{"PATH", bin + ":/usr/bin:/bin"}, {"KELTO_HOME", p->fleet}, {"KELTO_DRIVE_BACKEND", p->backend}};
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) return std::unexpected(sshd.error());
  p->sshd = std::move(*sshd);
  return p;
}

}  // namespace kelto::testing
