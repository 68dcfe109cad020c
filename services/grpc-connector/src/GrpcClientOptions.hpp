#pragma once

#include <cstdint>
#include <string>

namespace OstrelIot::gRPCConnector {

// What the message layer and its client need from the configuration.
struct GrpcClientOptions {
    std::string endpoint = "127.0.0.1:7319";
    std::uint32_t messageBufferSize = 1000;  // requests
    // A time series of 10,000 tags is about 380 KB: the count alone would
    // let the buffer hold hundreds of megabytes.
    std::uint64_t messageBufferBytes = 64 * 1024 * 1024;
    std::uint64_t singleMessageTimeout = 5000;  // ms
    std::uint64_t seriesMessageTimeout = 5000;  // ms
    std::string twinName = "tag-editor";
    std::uint64_t retryMessageSendTime = 10000;  // ms
};

}  // namespace OstrelIot::gRPCConnector
