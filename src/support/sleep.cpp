#include "support/sleep.hpp"

#include <unordered_set>

#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"

namespace kelto::support::sleep {

namespace {

std::size_t index_of(Surface s) { return static_cast<std::size_t>(s); }

constexpr std::string_view kMissingReason =
    "the sleep policy is missing but this machine has one \u2014 treating that as asleep, because deleting the "
    "file must not be a way to wake it";
constexpr std::string_view kTamperedReason =
    "the sleep policy's signature did not verify \u2014 it has been changed by something other than this "
    "machine's gated writer";

Resolved invalid(std::string reason) {
  Resolved r;
  r.kind = Resolved::Kind::Invalid;
  r.reason = std::move(reason);
  return r;
}

// Whether the entry at `path` may be believed when the policy sits in the shared temporary
// directory: the entry (and, through a link, what it names) must belong to this user or root and
// be writable by nobody else. A missing entry, or a link to nothing, is no fault: it is absent.
std::optional<std::string> untrusted(const std::string& path) {
  const auto fault = trust::entry_fault(path);
  if (!fault) return std::nullopt;
  if (fault->kind == trust::Fault::Kind::Unchecked) return "the sleep policy cannot be checked: " + fault->display();
  return "the sleep policy cannot be trusted: " + fault->display();
}

// A member named twice in `object`, so that an appended copy cannot override the first.
std::optional<std::string> duplicate_member(const json::Value& object) {
  std::unordered_set<std::string> seen;
  for (const auto& [key, value] : object.members()) {
    if (!seen.insert(key).second) {
      return json::Error{"duplicate member " + quoted_literal(key), value.begin_pos()}.display();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view surface_key(Surface s) {
  switch (s) {
    case Surface::RemoteDrive: return "remote_drive";
    case Surface::LocalDrive: return "local_drive";
    case Surface::SupportTunnel: return "support_tunnel";
    case Surface::Federation: return "federation";
    case Surface::Hub: return "hub";
  }
  return {};
}

std::string_view surface_description(Surface s) {
  switch (s) {
    case Surface::RemoteDrive: return "another machine driving this desktop";
    case Surface::LocalDrive: return "anything driving this desktop, including agents here";
    case Surface::SupportTunnel: return "opening a remote-support session";
    case Surface::Federation: return "exchanging work and messages with peers";
    case Surface::Hub: return "the hub's acting tools";
  }
  return {};
}

std::optional<Surface> parse_surface(std::string_view text) {
  for (const Surface s : kSurfaces) {
    if (surface_key(s) == text) return s;
  }
  return std::nullopt;
}

std::expected<Doc, std::string> Doc::parse(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error().display());
  const json::Value& root = *parsed;
  // A member given twice is refused at every level the policy reads, "policy" included.
  if (root.is_object()) {
    if (auto dup = duplicate_member(root)) return std::unexpected(*dup);
    if (const auto policy = root.find("policy"); policy && policy->is_object()) {
      if (auto dup = duplicate_member(*policy)) return std::unexpected(*dup);
    }
  }
  auto member = [&root](std::string_view key) -> std::optional<json::Value> {
    return root.is_object() ? root.find(key) : std::nullopt;
  };

  std::uint64_t version = 0;
  if (const auto v = member("version"); v && v->kind() == json::Value::Kind::Number) {
    version = v->as_u64().value_or(0);
  }
  if (version != 1) return std::unexpected("version " + std::to_string(version) + ", this build understands 1");

  Doc doc;
  const auto state = member("state");
  if (state && state->is_string() && state->text() == "asleep") {
    doc.asleep = true;
  } else if (state && state->is_string() && state->text() == "awake") {
    doc.asleep = false;
  } else {
    const std::string got = state && state->is_string() ? "Some(" + quoted_literal(state->text()) + ")" : "None";
    return std::unexpected("state must be asleep or awake, got " + got);
  }

  if (const auto policy = member("policy"); policy && policy->is_object()) {
    for (const auto& [key, value] : policy->members()) {
      const auto surface = parse_surface(key);
      if (!surface) return std::unexpected("unknown policy surface " + quoted_literal(key));
      doc.off[index_of(*surface)] = value.kind() == json::Value::Kind::Bool && value.boolean();
    }
  }
  if (const auto since = member("since"); since && since->kind() == json::Value::Kind::Number) {
    doc.since = since->as_i64().value_or(0);
  }
  if (const auto until = member("until"); until && until->kind() == json::Value::Kind::Number) {
    doc.until = until->as_i64();
  }
  if (const auto sig = member("sig"); sig && sig->is_string()) doc.sig = sig->text();
  return doc;
}

std::optional<std::string> Resolved::blocks(Surface surface) const {
  switch (kind) {
    case Kind::Awake:
      return std::nullopt;
    case Kind::Asleep:
      if (!off[index_of(surface)]) return std::nullopt;
      return "this machine is asleep \u2014 its owner has turned off " + std::string(surface_description(surface)) +
             ". It will refuse until someone at the keyboard wakes it";
    case Kind::Invalid:
      break;
  }
  return "this machine is asleep \u2014 " + reason +
         ". Everything is refused until someone at the keyboard sets the policy again";
}

Resolved resolve(const std::optional<std::string>& text, bool ever_configured, SignatureVerdict verdict,
                 std::int64_t now) {
  if (!text) return ever_configured ? invalid(std::string(kMissingReason)) : Resolved{};
  if (verdict == SignatureVerdict::Tampered) return invalid(std::string(kTamperedReason));
  auto doc = Doc::parse(*text);
  if (!doc) return invalid("the sleep policy could not be read (" + doc.error() + ")");
  if (!doc->asleep) return Resolved{};
  if (doc->until && now >= *doc->until) return Resolved{};
  Resolved r;
  r.kind = Resolved::Kind::Asleep;
  r.off = doc->off;
  r.until = doc->until;
  r.verified = verdict == SignatureVerdict::Verified;
  return r;
}

std::string config_dir(const std::optional<std::string>& fleet_home) {
  if (fleet_home) return *fleet_home + "/config";
  const auto tmp = env_var("TMPDIR");
  const std::string base = tmp ? *tmp : std::string("/tmp");
  if (base.empty()) return "kelto-config";
  return base + (base.ends_with('/') ? "" : "/") + "kelto-config";
}

std::string path(const std::optional<std::string>& fleet_home) { return config_dir(fleet_home) + "/sleep.json"; }

bool ever_configured(const std::optional<std::string>& fleet_home) {
  return exists(config_dir(fleet_home) + "/sleep.configured");
}

Resolved current(const std::optional<std::string>& fleet_home, std::int64_t now) {
  const std::string dir = config_dir(fleet_home);
  const std::string file = dir + "/sleep.json";
  const std::string marker = dir + "/sleep.configured";
  // In the shared temporary directory anyone may have made the directory first, or put files
  // in a directory that others can write: only what this user or root keeps private counts.
  if (!fleet_home) {
    for (const std::string& entry : {dir, file}) {
      if (auto fault = untrusted(entry)) return invalid(std::move(*fault));
    }
  }
  auto bytes = read_file(file, kSmallFileLimit);
  if (!bytes && !bytes.error().absent()) {
    return invalid("the sleep policy could not be read (" + quoted_literal(file) + ": " + bytes.error().display() + ")");
  }
  if (bytes) {
    if (auto bad = utf8_error(*bytes)) {
      return invalid("the sleep policy could not be read (" + quoted_literal(file) + ": not valid UTF-8: " + *bad + ")");
    }
    return resolve(std::move(*bytes), false, SignatureVerdict::Unchecked, now);
  }
  // The marker only matters when there is no policy file.
  if (!fleet_home) {
    if (auto fault = untrusted(marker)) return invalid(std::move(*fault));
  }
  return resolve(std::nullopt, exists(marker), SignatureVerdict::Unchecked, now);
}

}  // namespace kelto::support::sleep
