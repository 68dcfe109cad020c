#include "ostrel/testing/LogCapture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace OstrelIot::Testing {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> snapshot() {
        std::lock_guard lock(mutex_);
        return captured;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        captured.clear();
    }
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed.wait_for(lock, timeout, [&] { return pred(captured); });
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        captured.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        changed.notify_all();
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> captured;
    std::condition_variable_any changed;
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink(std::make_shared<CaptureSink>()), previousLevel(spdlog::get_level()) {
    spdlog::default_logger()->sinks().push_back(sink);
    spdlog::set_level(level);
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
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
