#include "service/remote_calibration.hpp"

namespace kv77 {

// The native configuration writer is not part of this build yet: the last step of a remote
// calibration fails with a plain text instead of restarting the board with a half-written setup.
Status apply_remote_calibration(ServiceState&, const std::string&, const Json&) {
  return fail("Native Konfiguration in dieser Version noch nicht verfügbar");
}

}  // namespace kv77
