#pragma once
// Finding this machine's desktop backend: the one way the local pass-through, the doctor,
// serve-local and the desktop daemon decide which program drives this desktop.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelto::exec::backend {

// The operating system this program was built for.
struct Os {
  enum class Kind { Mac, Linux, Windows, Other } kind;
  std::string other;  // the system's lowercase identifier, for Other

  // This build's system.
  static Os current();
  // "mac-quorl", "lin-quorl", "win-quorl"; empty for Other.
  std::string backend_name() const;
  // "macos", "linux", "windows"; the identifier for Other.
  std::string label() const;
};

// Finds a program by name.
class Locator {
 public:
  virtual ~Locator() = default;
  // The first candidate, in search order, that is an executable file.
  virtual std::optional<std::string> locate(const std::vector<std::string>& names) const = 0;
};

// PATH, then $HOME/.local/bin, /usr/local/bin and /opt/homebrew/bin (each only once). On
// Windows: PATH, then %ProgramFiles%\kelto, with ".exe" added to a name that has no extension.
class PathLocator final : public Locator {
 public:
  std::optional<std::string> locate(const std::vector<std::string>& names) const override;
  // The directories searched, in order, for the current environment.
  static std::vector<std::string> search_dirs();
};

// A regular file (through symbolic links) with at least one execute bit; on Windows, a regular
// file whose name ends in ".exe".
bool is_executable_file(const std::string& path);

// Two paths equal component by component ("/a//b/" equals "/a/b", "." components ignored); on
// Windows '\\' separates too, and letters compare without regard to case.
bool same_path(const std::string& a, const std::string& b);

// For the message on a backend that is not installed: the folder it may go in besides PATH
// ("~/.local/bin", or "%ProgramFiles%\kelto"), and an absolute path to `name` as an example.
std::string install_hint();
std::string absolute_example(const std::string& name);

// A found backend.
struct ResolvedBackend {
  std::string path;  // exactly as found
  std::string name;  // the backend name of this Os
  bool via_override = false;
};

struct NoBackend {
  std::string os;
};
struct NotInstalled {
  std::string backend;
  std::string label;
};
struct NotExecutable {
  std::string path;  // display text
};

// Why no backend could be resolved.
struct ResolveError {
  std::variant<NoBackend, NotInstalled, NotExecutable> value;
  std::string display() const;
};

// Decides which backend this machine uses and where it is.
std::expected<ResolvedBackend, ResolveError> resolve(const Os& os, const Locator& locator,
                                                     const std::optional<std::string>& override_path);

}  // namespace kelto::exec::backend
