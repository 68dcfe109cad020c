/*
 * Estimates the memory a write order takes while queued and words a refusal when it is too much.
 * The size of an order is the sum over its requests, and fault compares that sum with
 * MAX_QUEUED_BYTES.
 */
#include "ostrel/core/WriteOrderBounds.hpp"

#include <fmt/format.h>

#include <variant>

namespace OstrelIot {

std::size_t WriteOrderBounds::bytesOf(WriteTagRequest const& request) {
    return sizeof(WriteTagRequest) + request.id.size() + textBytesOf(request);
}

std::size_t WriteOrderBounds::textBytesOf(WriteTagRequest const& request) {
    // Values other than texts add nothing, as sizeof in bytesOf already covers them.
    return request.value.isText() ? std::get<std::string>(request.value.value).size() : 0;
}

std::size_t WriteOrderBounds::textBytesOf(std::span<WriteTagRequest const> order) {
    std::size_t bytes = 0;
    for (auto const& request : order) bytes += textBytesOf(request);
    return bytes;
}

std::size_t WriteOrderBounds::bytesOf(std::span<WriteTagRequest const> order) {
    std::size_t bytes = 0;
    for (auto const& request : order) bytes += bytesOf(request);
    return bytes;
}

std::string WriteOrderBounds::fault(std::span<WriteTagRequest const> order) {
    auto const bytes = bytesOf(order);
    // An order of exactly the limit still passes; the empty string means no fault.
    if (bytes <= MAX_QUEUED_BYTES) return {};
    return fmt::format("a write of {} element(s) takes {} bytes queued, more than the {} bytes the tag cache queues",
                       order.size(), bytes, MAX_QUEUED_BYTES);
}

}  // namespace OstrelIot
