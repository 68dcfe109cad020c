#include "TrendPoints.hpp"

#include "ostrel/core/LogText.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>

namespace OstrelIot::DataLogger {

namespace {
std::int64_t wholeSeconds(TimePoint time) { return time.time_since_epoch().count() / 1000; }
}  // namespace

bool TrendPoints::fill(LoggerRequest const& request, std::vector<LoggerPoint>& points, std::size_t maxPoints) {
    if (points.size() < 2) return false;
    std::int64_t const count = std::max<std::uint32_t>(request.valueCount, 1);
    std::int64_t const span = (request.to - request.from).count() / 1000;
    std::int64_t const step = std::max<std::int64_t>(span / count, 1);
    // Copies are made inside the span only: the neighbours before and after
    // it are there to start and end the line at the span's edges, and a
    // neighbour days away would otherwise bring hundreds of thousands of
    // copies that no screen shows.
    std::int64_t const firstSecond = (request.from.time_since_epoch().count() + 999) / 1000;
    std::int64_t const lastSecond = request.to.time_since_epoch().count() / 1000;

    std::vector<LoggerPoint> filled;
    filled.reserve(std::min(maxPoints, points.size()));
    filled.push_back(std::move(points.front()));
    std::int64_t current = wholeSeconds(filled.back().time);
    bool cut = false;
    for (std::size_t i = 1; i < points.size() && !cut; ++i) {
        std::int64_t const next = wholeSeconds(points[i].time);
        // Straight to the last step before the span, on the same grid.
        if (current + step < firstSecond) current += (firstSecond - current - 1) / step * step;
        while (current + step < next && current + step <= lastSecond) {
            if (filled.size() >= maxPoints) {
                cut = true;
                break;
            }
            current += step;
            LoggerPoint copy = filled.back();
            copy.time = TimePoint{std::chrono::milliseconds{current * 1000}};
            filled.push_back(std::move(copy));
        }
        if (cut || filled.size() >= maxPoints) {
            cut = true;
            break;
        }
        current = next;
        filled.push_back(std::move(points[i]));
    }
    // Any screen asks for trends at will: a few lines a minute.
    static LogRepeatLimiter cutLines;
    if (cut) {
        if (auto const note = cutLines.admit("cut")) {
            spdlog::warn(
                "data-logger: A trend of {} from {} to {} ms needs more than {} points; the answer ends there{}",
                quotedForLog(request.tagId), request.from.time_since_epoch().count(),
                request.to.time_since_epoch().count(), maxPoints, *note);
        }
    }
    points = std::move(filled);
    return cut;
}

}  // namespace OstrelIot::DataLogger
