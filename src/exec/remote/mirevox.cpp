#include "exec/remote/mirevox.hpp"

namespace kelto::exec::remote {

std::expected<RawOutput, RemoteExecError> mirevox_exchange(const std::string& endpoint, const std::string&,
                                                           const std::string&, const std::optional<std::string>&,
                                                           Duration) {
  return std::unexpected(RemoteExecError{MirevoxTransport{endpoint, "the relay client is not available in this build"}});
}

}  // namespace kelto::exec::remote
