#include "ostrel/testing/LogCapture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace OstrelIot::Testing {

// The lines of one capture. It is not a sink of the logger itself: the
// logger walks its sink list without a lock, so a sink taken out of it while
// another thread logs may be destroyed in that thread's hands.
class CaptureSink {
public:
    void take(spdlog::details::log_msg const& msg) {
        {
            std::lock_guard lock(mutex);
            captured.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        changed.notify_all();
    }
    std::vector<CapturedLine> snapshot() {
        std::lock_guard lock(mutex);
        return captured;
    }
    void clear() {
        std::lock_guard lock(mutex);
        captured.clear();
    }
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(captured); });
    }

private:
    std::mutex mutex;
    std::vector<CapturedLine> captured;
    std::condition_variable changed;
};

namespace {

// The one sink the process-wide logger keeps for the tests, put in before
// main and never taken out. Captures join and leave it under its lock, which
// is also held while a line is handed on, so a capture may begin or end while
// the threads under test log.
class CaptureDispatch final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void join(CaptureSink* capture) {
        std::lock_guard lock(mutex_);
        captures.push_back(capture);
    }
    void leave(CaptureSink* capture) {
        std::lock_guard lock(mutex_);
        captures.erase(std::remove(captures.begin(), captures.end(), capture), captures.end());
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        for (auto* capture : captures) capture->take(msg);
    }
    void flush_() override {}

private:
    std::vector<CaptureSink*> captures;
};

CaptureDispatch& dispatch() {
    static auto const instance = [] {
        auto made = std::make_shared<CaptureDispatch>();
        spdlog::default_logger()->sinks().push_back(made);
        return made;
    }();
    return *instance;
}

// Before main, that is before any thread of a test can log.
[[maybe_unused]] auto const installed = (dispatch(), true);

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink(std::make_shared<CaptureSink>()), previousLevel(spdlog::get_level()) {
    dispatch().join(sink.get());
    spdlog::set_level(level);
}

LogCapture::~LogCapture() {
    dispatch().leave(sink.get());
    spdlog::set_level(previousLevel);
}
std::vector<CapturedLine> LogCapture::lines() const { return sink->snapshot(); }

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (auto& l : sink->snapshot()) out.push_back(l.text);
    return out;
}

std::size_t LogCapture::count(std::string_view part) const {
    auto all = sink->snapshot();
    return std::count_if(all.begin(), all.end(), [&](auto const& l) { return l.text.find(part) != std::string::npos; });
}

bool LogCapture::containsExactly(std::string_view text) const {
    auto all = sink->snapshot();
    return std::any_of(all.begin(), all.end(), [&](auto const& l) { return l.text == text; });
}

bool LogCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout) const {
    return sink->waitUntil(
        [&](std::vector<CapturedLine> const& ls) {
            return std::any_of(ls.begin(), ls.end(),
                               [&](auto const& l) { return l.text.find(part) != std::string::npos; });
        },
        timeout);
}

void LogCapture::clear() { sink->clear(); }

std::string LogCapture::dump() const {
    std::string out;
    for (auto& l : sink->snapshot()) {
        out += l.text;
        out += '\n';
    }
    return out;
}

}  // namespace OstrelIot::Testing
