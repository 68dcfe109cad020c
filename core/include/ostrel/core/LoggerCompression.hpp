#pragma once

#include <cstdint>

namespace OstrelIot {

// Compression of a trend query; the operator web server owns its texts.
enum class LoggerCompression : std::int32_t { None = 0 };

}  // namespace OstrelIot
