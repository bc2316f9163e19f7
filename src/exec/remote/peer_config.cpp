#include "exec/remote/peer_config.hpp"

#include <cerrno>

#include "config/home.hpp"
#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::remote {

namespace {

namespace json = support::json;

json::Error invalid_type(const json::Value& v, std::string_view expected) {
  return json::Error{"invalid type: " + json::describe(v) + ", expected " + std::string(expected), v.end_pos()};
}

// An optional text field: a string, or null for none.
std::expected<std::optional<std::string>, json::Error> optional_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.text();
}

std::expected<TransportKind, json::Error> transport_of(const json::Value& v) {
  if (v.is_null()) return TransportKind::Ssh;
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const std::string text = v.text();
  if (text == "ssh") return TransportKind::Ssh;
  if (text == "mirevox") return TransportKind::Mirevox;
  return std::unexpected(
      json::Error{"unknown variant " + support::message_quoted(text, '`') + ", expected `ssh` or `mirevox`", v.end_pos()});
}

// Reads the members of an object in document order. `field` handles each known key once; a
// known key seen a second time is a duplicate; unknown keys are skipped.
template <typename OnField>
std::optional<json::Error> read_fields(const json::Value& object, std::initializer_list<std::string_view> known,
                                       OnField on_field) {
  std::vector<std::string> seen;
  for (const auto& [key, value] : object.members()) {
    bool is_known = false;
    for (auto k : known) is_known = is_known || k == key;
    if (!is_known) continue;
    for (const auto& s : seen) {
      if (s == key) return json::Error{"duplicate field `" + key + "`", value.begin_pos()};
    }
    seen.push_back(key);
    if (auto e = on_field(key, value)) return e;
  }
  return std::nullopt;
}

std::expected<PeerEntry, json::Error> read_entry(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct PeerEntry"));
  PeerEntry entry;
  auto e = read_fields(v, {"host", "transport", "mirevox_code", "inbox"},
                       [&](std::string_view key, const json::Value& value) -> std::optional<json::Error> {
                         if (key == "transport") {
                           auto t = transport_of(value);
                           if (!t) return t.error();
                           entry.transport = *t;
                           return std::nullopt;
                         }
                         auto text = optional_text(value);
                         if (!text) return text.error();
                         if (key == "host") entry.host = std::move(*text);
                         else if (key == "mirevox_code") entry.mirevox_code = std::move(*text);
                         else entry.inbox = std::move(*text);
                         return std::nullopt;
                       });
  if (e) return std::unexpected(*e);
  return entry;
}

std::expected<std::map<std::string, PeerEntry>, json::Error> read_file_document(const json::Value& doc) {
  if (!doc.is_object()) return std::unexpected(invalid_type(doc, "struct PeerConfigFile"));
  std::map<std::string, PeerEntry> peers;
  auto e = read_fields(doc, {"peers"}, [&](std::string_view, const json::Value& value) -> std::optional<json::Error> {
    if (!value.is_object()) return invalid_type(value, "a map");
    for (const auto& [name, entry_value] : value.members()) {
      auto entry = read_entry(entry_value);
      if (!entry) return entry.error();
      // A name given twice keeps its last entry.
      peers.insert_or_assign(name, std::move(*entry));
    }
    return std::nullopt;
  });
  if (e) return std::unexpected(*e);
  return peers;
}

// Joins one path component, the way a path type does: no separator after an empty base or
// one that already ends in a separator.
std::string join(std::string base, std::string_view component) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += component;
  return base;
}

bool has_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = support::utf8_step(text, i);
    if (support::is_unicode_whitespace(step.code_point) || support::is_control(step.code_point)) return true;
    i += step.length;
  }
  return false;
}

RemoteExecError misconfigured(const std::string& name, std::string reason) {
  return RemoteExecError{Misconfigured{name, std::move(reason)}};
}

}  // namespace

std::string home_config_path() {
  if (auto home = config::home::home_base_live()) return join(join(*home, "config"), "peers.json");
  const auto user_home = support::env_var("HOME");
  return join(join(join(user_home.value_or("."), ".config"), "kelto"), "peers.json");
}

PeerConfig PeerConfig::empty(std::string source) {
  PeerConfig config;
  config.source_ = std::move(source);
  return config;
}

std::expected<PeerConfig, RemoteExecError> PeerConfig::load_default() {
  // An explicit KELTO_PEERS is the file, even when empty or missing: no fall-back.
  if (auto explicit_path = support::env_var("KELTO_PEERS")) return from_path(*explicit_path);
  const std::string path = home_config_path();
  if (!support::exists(path)) return empty(path);
  return from_path(path);
}

std::expected<PeerConfig, RemoteExecError> PeerConfig::from_path(const std::string& path) {
  auto text = support::read_file(path, support::kSmallFileLimit);
  if (!text) {
    return std::unexpected(RemoteExecError{ConfigRead{path, SystemError{text.error().display(), text.error().errnum}}});
  }
  if (!support::is_valid_utf8(*text)) {
    return std::unexpected(RemoteExecError{ConfigRead{path, SystemError{"stream did not contain valid UTF-8", 0}}});
  }
  return from_json_str(*text, path);
}

std::expected<PeerConfig, RemoteExecError> PeerConfig::from_json_str(std::string_view json_text, std::string source) {
  auto doc = json::parse(json_text);
  if (!doc) return std::unexpected(RemoteExecError{ConfigParse{std::move(source), doc.error().display()}});
  auto peers = read_file_document(*doc);
  if (!peers) return std::unexpected(RemoteExecError{ConfigParse{std::move(source), peers.error().display()}});
  PeerConfig config;
  config.source_ = std::move(source);
  config.peers_ = std::move(*peers);
  return config;
}

std::expected<PeerHost, RemoteExecError> PeerConfig::resolve(const std::string& name) const {
  const auto it = peers_.find(name);
  if (it == peers_.end()) {
    std::vector<std::string> known;
    known.reserve(peers_.size());
    for (const auto& [peer, entry] : peers_) known.push_back(peer);
    return std::unexpected(RemoteExecError{UnknownPeer{name, std::move(known), source_}});
  }
  const PeerEntry& entry = it->second;

  if (entry.transport == TransportKind::Mirevox) {
    const std::string code(support::trim_ws(entry.mirevox_code.value_or("")));
    if (code.empty()) {
      return std::unexpected(misconfigured(name, "transport 'mirevox' requires \"mirevox_code\": \"<warp code>\""));
    }
    return PeerHost{name, TransportKind::Mirevox, code};
  }

  const std::string host(support::trim_ws(entry.host.value_or("")));
  if (host.empty()) return std::unexpected(misconfigured(name, "transport 'ssh' requires \"host\": \"user@host\""));
  // The host is a bare argument of the ssh command line: an option or a split word there
  // would change what ssh does.
  if (host.front() == '-') {
    return std::unexpected(
        misconfigured(name, "host " + support::message_quoted(host, '\'') +
                                " starts with '-' and would be parsed as an ssh option; use user@host"));
  }
  if (has_space_or_control(host)) {
    return std::unexpected(misconfigured(name, "host " + support::quoted_literal(host) +
                                                   " contains whitespace/control characters; use a plain "
                                                   "user@host destination"));
  }
  return PeerHost{name, TransportKind::Ssh, host};
}

}  // namespace kelto::exec::remote
