#pragma once

#include "EdgeData.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot::DriverCp8050 {

// What a data point held at one moment, without its name: what an event or
// a poll hands to the driver thread. Small and flat, so that a burst of
// events crosses threads without an allocation per value.
struct EdgeDataSample {
    E_EDGE_DATA_TYPE type = E_EDGE_DATA_TYPE_NONE;
    std::uint32_t quality = 0;
    T_EDGE_DATA_VALUE value{};
    std::int64_t timestamp = 0;  // nanoseconds since the epoch

    static EdgeDataSample from(T_EDGE_DATA const& record) {
        return {record.type, record.quality, record.value, record.timestamp};
    }
};

// A data point as it was at one moment, owning its name.
struct CppEdgeData : EdgeDataSample {
    std::string name;
    std::uint32_t handle = 0;

    static CppEdgeData from(T_EDGE_DATA const& record) {
        CppEdgeData data;
        static_cast<EdgeDataSample&>(data) = EdgeDataSample::from(record);
        data.name = record.name ? record.name : "";
        data.handle = record.handle;
        return data;
    }
};

}  // namespace OstrelIot::DriverCp8050
