#include "installer/diagnostic_log.h"

namespace zox {

// Logging is off until the diagnostic queue exists.
void diagnostic_log(DiagnosticLevel, std::initializer_list<std::string_view>) noexcept {}

}  // namespace zox
