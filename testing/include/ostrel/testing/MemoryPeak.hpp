#pragma once

// The most a figure of memory reached while a test did its work: the heap
// in use of this process (the default), the resident memory of this one or
// of a program the test runs, or whatever the test reads. MemoryPeak reads
// it where the test asks; PeakSampler on a thread of its own until it is
// stopped, for work the test only waits for.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

#include "ostrel/testing/Sanitizers.hpp"

namespace OstrelIot::Testing {

template <class Figure = std::size_t (*)()>
requires std::invocable<Figure&>
class MemoryPeak {
public:
    using Value = std::remove_cvref_t<std::invoke_result_t<Figure&>>;

    // Starts from the figure as it is now.
    explicit MemoryPeak(Figure figure = heapInUse) : figure(std::move(figure)), first(this->figure()), most(first) {}
    // Starts from a figure read before (one start for several peaks).
    MemoryPeak(Value start, Figure figure = heapInUse) : figure(std::move(figure)), first(start), most(start) {}

    // Reads the figure once more.
    void sample() {
        auto const now = figure();
        if (now > most.load()) most = now;
    }
    Value start() const { return first; }
    Value highest() const { return most.load(); }
    // How far the highest reading stood above the start (never below it).
    Value growth() const { return highest() - first; }

private:
    Figure figure;
    Value const first;
    // Read by the test while a sampler's thread writes it.
    std::atomic<Value> most;
};

template <class Figure = std::size_t (*)()>
requires std::invocable<Figure&>
class PeakSampler {
public:
    using Value = typename MemoryPeak<Figure>::Value;

    // Reads the start now, then the figure every `every` until stopped.
    explicit PeakSampler(std::chrono::microseconds every, Figure figure = heapInUse)
        : peak(std::move(figure)), every(every) {}
    PeakSampler(std::chrono::microseconds every, Value start, Figure figure = heapInUse)
        : peak(start, std::move(figure)), every(every) {}
    ~PeakSampler() { stop(); }
    PeakSampler(PeakSampler const&) = delete;
    PeakSampler& operator=(PeakSampler const&) = delete;

    // Ends the sampling (at once after the reading under way) and gives the
    // growth it found; the figures stay readable after.
    Value stop() {
        if (sampling.joinable()) {
            done = true;
            sampling.join();
        }
        return peak.growth();
    }
    Value start() const { return peak.start(); }
    Value highest() const { return peak.highest(); }
    Value growth() const { return peak.growth(); }

private:
    MemoryPeak<Figure> peak;
    std::chrono::microseconds const every;
    std::atomic<bool> done{false};
    std::thread sampling{[this] {
        while (!done) {
            peak.sample();
            std::this_thread::sleep_for(every);
        }
    }};
};

}  // namespace OstrelIot::Testing
