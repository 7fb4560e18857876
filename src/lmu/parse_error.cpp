#include "lmu/parse_error.hpp"

namespace zv::lmu {

LmuParseError from_telemetry_error(const telemetry::TelemetryParseError& error) {
    return std::visit([](const auto& e) -> LmuParseError { return e; }, error);
}

}  // namespace zv::lmu
