#pragma once

#include <cstdint>
#include <string>

namespace OstrelIot::gRPCConnector {

// What the message layer and its client need from the configuration.
struct GrpcClientOptions {
    std::string endpoint = "127.0.0.1:7319";
    std::uint32_t messageBufferSize = 1000;  // requests
    // What the waiting requests hold on the heap. A time series of 10,000
    // tags is about 380 KB: the count alone would let the buffer hold
    // hundreds of megabytes. The tag cache's texts (16 MiB) come back as the
    // connector's current values; with one series of them on its way, or
    // this much waiting, the process holds three times that for them at the
    // most, within the 64 MB one attack may cost it.
    std::uint64_t messageBufferBytes = 16 * 1024 * 1024;
    std::uint64_t singleMessageTimeout = 5000;  // ms
    std::uint64_t seriesMessageTimeout = 5000;  // ms
    std::string twinName = "tag-editor";
    std::uint64_t retryMessageSendTime = 10000;  // ms
};

}  // namespace OstrelIot::gRPCConnector
