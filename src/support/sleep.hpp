#pragma once
// The owner's sleep policy: whether this machine is asleep and which surfaces are turned off
// while it is. Fails closed: a policy that exists but cannot be used refuses everything.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::support::sleep {

// A kind of outside activity that the owner can turn off while the machine is asleep.
enum class Surface { RemoteDrive, LocalDrive, SupportTunnel, Federation, Hub };

inline constexpr std::size_t kSurfaceCount = 5;
inline constexpr std::array<Surface, kSurfaceCount> kSurfaces = {
    Surface::RemoteDrive, Surface::LocalDrive, Surface::SupportTunnel, Surface::Federation, Surface::Hub};

// The member name inside "policy", e.g. "local_drive".
std::string_view surface_key(Surface s);
// The words used in the refusal message.
std::string_view surface_description(Surface s);
// The surface whose key equals `text` exactly.
std::optional<Surface> parse_surface(std::string_view text);

// The parsed policy document.
struct Doc {
  bool asleep = false;
  std::array<bool, kSurfaceCount> off{};  // indexed like kSurfaces
  std::int64_t since = 0;
  std::optional<std::int64_t> until;
  std::optional<std::string> sig;

  // Parses sleep.json; the error is the parse message.
  static std::expected<Doc, std::string> parse(std::string_view text);
};

// What a signature check of the document concluded, supplied by whoever checked it.
enum class SignatureVerdict { Unchecked, Verified, Tampered };

// The policy as it applies at one moment.
struct Resolved {
  enum class Kind { Awake, Asleep, Invalid } kind = Kind::Awake;
  std::array<bool, kSurfaceCount> off{};  // Asleep only
  std::optional<std::int64_t> until;      // Asleep only
  bool verified = false;                  // Asleep only
  std::string reason;                     // Invalid only

  // None when `surface` is allowed, else the refusal text.
  std::optional<std::string> blocks(Surface surface) const;
};

// Decides what the policy means now. `text` is the file's content, or none when it could not
// be read. Pure: touches neither files nor the clock.
Resolved resolve(const std::optional<std::string>& text, bool ever_configured, SignatureVerdict verdict,
                 std::int64_t now);

// Where the policy lives: <fleet home>/config when there is a fleet home, else
// <temp dir>/kelto-config (TMPDIR when set, else /tmp).
std::string config_dir(const std::optional<std::string>& fleet_home);
// sleep.json in config_dir(fleet_home).
std::string path(const std::optional<std::string>& fleet_home);
// Whether the marker sleep.configured exists beside path(fleet_home).
bool ever_configured(const std::optional<std::string>& fleet_home);

// Reads the policy file and resolves it (unchecked signature) at `now`. Only a file that does
// not exist counts as no policy: one that exists but cannot be read (not a regular file, too
// large, unreadable, not UTF-8) is Invalid with the reason. Without a fleet home the policy sits
// in the shared temporary directory, so the directory and its files count only when owned by
// this user or root and writable by nobody else; anything else is Invalid, naming the path.
Resolved current(const std::optional<std::string>& fleet_home, std::int64_t now);

}  // namespace kelto::support::sleep
