#include "ostrel/driver/MessageBuffer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <chrono>
#include <exception>

namespace OstrelIot {

std::string MessageBuffer::threadName(std::string const& driverName) {
    // Linux keeps at most 15 characters of a thread name.
    return fmt::format("{}-mb", driverName.substr(0, 12));
}

MessageBuffer::MessageBuffer(std::string driverName, std::int32_t bufferTime, std::shared_ptr<IBroker> broker)
    : bufferTime(bufferTime),
      driverName(std::move(driverName)),
      broker(std::move(broker)),
      batch(std::make_shared<std::vector<TagUpdate>>()) {
    workerThread = std::thread([this] { workLoop(); });
    // A name the platform refuses leaves the thread unnamed; nothing else.
    ::pthread_setname_np(workerThread.native_handle(), threadName(this->driverName).c_str());
}

MessageBuffer::~MessageBuffer() {
    {
        std::lock_guard lock(pauseMutex);
        running = false;
    }
    pauseEnd.notify_all();
    workerThread.join();
}

void MessageBuffer::addMessage(TagUpdate update) {
    std::lock_guard lock(mutex);
    batch->push_back(std::move(update));
}

void MessageBuffer::workLoop() {
    while (running) {
        std::shared_ptr<std::vector<TagUpdate>> ready;
        {
            std::lock_guard lock(mutex);
            if (!batch->empty()) {
                auto const size = batch->size();
                ready = std::exchange(batch, std::make_shared<std::vector<TagUpdate>>());
                // The next batch is likely as large as this one.
                batch->reserve(size);
            }
        }
        if (ready) {
            // A failing subscriber must not end publication for everyone.
            try {
                broker->getTagUpdatedHandler()->tagsUpdated(std::move(ready));
            } catch (std::exception const& e) {
                spdlog::error("{}: {}", driverName, e.what());
            }
        }
        pause();
    }
}

void MessageBuffer::pause() {
    auto const milliseconds = bufferTime.load();
    if (milliseconds < 1) return;
    std::unique_lock lock(pauseMutex);
    pauseEnd.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running; });
}

}  // namespace OstrelIot
