#pragma once
// The peers file: every peer this machine may run a command on, and how it is reached.
// Peers are resolved from this file only, never guessed.

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "exec/remote/error.hpp"

namespace kelto::exec::remote {

// How a peer is reached: over SSH, or through the local HTTP exec relay.
enum class TransportKind { Ssh, Mirevox };

// One entry of the peers file, texts exactly as written.
struct PeerEntry {
  std::optional<std::string> host;
  TransportKind transport = TransportKind::Ssh;
  std::optional<std::string> mirevox_code;
  std::optional<std::string> inbox;
};

// A validated destination: the name as asked for, the transport and the trimmed target.
struct PeerHost {
  std::string name;
  TransportKind transport = TransportKind::Ssh;
  std::string target;
};

// The loaded peers file. Immutable once built; names ordered by their bytes.
class PeerConfig {
 public:
  // KELTO_PEERS, else the default location; a missing default file is an empty configuration.
  static std::expected<PeerConfig, RemoteExecError> load_default();
  // Reads and parses the file at `path`.
  static std::expected<PeerConfig, RemoteExecError> from_path(const std::string& path);
  // Parses a peers document; `source` names it in messages.
  static std::expected<PeerConfig, RemoteExecError> from_json_str(std::string_view json, std::string source);
  // An empty configuration named after `source`.
  static PeerConfig empty(std::string source);

  // Looks a name up byte for byte and validates its entry.
  std::expected<PeerHost, RemoteExecError> resolve(const std::string& name) const;

  const std::string& source() const { return source_; }
  const std::map<std::string, PeerEntry>& peers() const { return peers_; }

 private:
  std::string source_;
  std::map<std::string, PeerEntry> peers_;
};

// The default location of the peers file: <fleet home>/config/peers.json, else
// $HOME/.config/kelto/peers.json.
std::string home_config_path();

}  // namespace kelto::exec::remote
