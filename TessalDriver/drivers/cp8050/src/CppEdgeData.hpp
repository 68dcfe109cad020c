#pragma once

#include "EdgeData.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot::DriverCp8050 {

// A data point as it was at one moment, owning its name, so that it can
// cross from the edge-data receive thread to the driver thread.
struct CppEdgeData {
    std::string name;
    std::uint32_t handle = 0;
    E_EDGE_DATA_TYPE type = E_EDGE_DATA_TYPE_NONE;
    std::uint32_t quality = 0;
    T_EDGE_DATA_VALUE value{};
    std::int64_t timestamp = 0;  // nanoseconds since the epoch

    static CppEdgeData from(T_EDGE_DATA const& record) {
        return {record.name ? record.name : "", record.handle, record.type, record.quality, record.value,
                record.timestamp};
    }
};

}  // namespace OstrelIot::DriverCp8050
