#include "exec/backend.hpp"

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::backend {

Os Os::current() {
#if defined(__APPLE__)
  return Os{Kind::Mac, {}};
#elif defined(__linux__)
  return Os{Kind::Linux, {}};
#elif defined(_WIN32)
  return Os{Kind::Windows, {}};
#elif defined(__FreeBSD__)
  return Os{Kind::Other, "freebsd"};
#elif defined(__OpenBSD__)
  return Os{Kind::Other, "openbsd"};
#elif defined(__NetBSD__)
  return Os{Kind::Other, "netbsd"};
#else
  return Os{Kind::Other, "unknown"};
#endif
}

std::string Os::backend_name() const {
  switch (kind) {
    case Kind::Mac: return "mac-quorl";
    case Kind::Linux: return "lin-quorl";
    case Kind::Windows: return "win-quorl";
    case Kind::Other: break;
  }
  return {};
}

std::string Os::label() const {
  switch (kind) {
    case Kind::Mac: return "macos";
    case Kind::Linux: return "linux";
    case Kind::Windows: return "windows";
    case Kind::Other: break;
  }
  return other;
}

std::string ResolveError::display() const {
  if (const auto* e = std::get_if<NoBackend>(&value)) {
    return "there is no desktop-automation backend for " + e->os +
           ": `kelto drive` runs mac-quorl on macOS and lin-quorl on Linux. Drive a machine that has one with "
           "`kelto drive --node <peer> \u2026`.";
  }
  if (const auto* e = std::get_if<NotInstalled>(&value)) {
    return "`" + e->backend + "` is not installed (the " + e->label +
           " desktop driver): put it on PATH or in " + install_hint() + ", or set KELTO_DRIVE_BACKEND=" +
           absolute_example(e->backend) + ". `kelto drive --node <peer> \u2026` drives a machine that has one.";
  }
  const auto& e = std::get<NotExecutable>(value);
  return "KELTO_DRIVE_BACKEND=" + support::message_text(e.path) + " is not an executable file";
}

std::expected<ResolvedBackend, ResolveError> resolve(const Os& os, const Locator& locator,
                                                     const std::optional<std::string>& override_path) {
  if (os.kind == Os::Kind::Other) return std::unexpected(ResolveError{NoBackend{os.other}});
  const std::string name = os.backend_name();
  if (override_path) {
    if (is_executable_file(*override_path)) return ResolvedBackend{*override_path, name, true};
    return std::unexpected(ResolveError{NotExecutable{support::decode_lossy(*override_path)}});
  }
  if (auto found = locator.locate({name})) return ResolvedBackend{std::move(*found), name, false};
  return std::unexpected(ResolveError{NotInstalled{name, os.label()}});
}

}  // namespace kelto::exec::backend
