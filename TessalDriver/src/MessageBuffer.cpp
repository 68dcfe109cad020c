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
      broker(std::move(broker)) {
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
    batch.push_back(std::move(update));
}

void MessageBuffer::workLoop() {
    std::size_t lastSize = 0;
    while (running) {
        auto ready = takeSpareList();
        // Room for a period like the last one and some more, so that the
        // list being filled rarely has to move its contents.
        ready.reserve(lastSize + lastSize / 4);
        {
            std::lock_guard lock(mutex);
            batch.swap(ready);
        }
        lastSize = ready.size();
        if (ready.empty()) {
            std::lock_guard lock(spares->mutex);
            spares->lists.push_back(std::move(ready));
        } else {
            // A failing subscriber must not end publication for everyone.
            try {
                broker->getTagUpdatedHandler()->tagsUpdated(share(std::move(ready)));
            } catch (std::exception const& e) {
                spdlog::error("{}: {}", driverName, e.what());
            }
        }
        pause();
    }
}

std::vector<TagUpdate> MessageBuffer::takeSpareList() {
    std::lock_guard lock(spares->mutex);
    if (spares->lists.empty()) return {};
    auto list = std::move(spares->lists.back());
    spares->lists.pop_back();
    return list;
}

// The last holder of a batch empties it (on its own thread, as it would have
// destroyed it) and hands the storage back; two spare lists cover the batch
// being filled and one still held by a slow subscriber.
TagUpdateBatch MessageBuffer::share(std::vector<TagUpdate> list) {
    return TagUpdateBatch(new std::vector<TagUpdate>(std::move(list)),
                          [spares = spares](std::vector<TagUpdate> const* published) {
                              std::unique_ptr<std::vector<TagUpdate>> owned(
                                  const_cast<std::vector<TagUpdate>*>(published));
                              owned->clear();
                              std::lock_guard lock(spares->mutex);
                              if (spares->lists.size() < 2) spares->lists.push_back(std::move(*owned));
                          });
}

void MessageBuffer::pause() {
    auto const milliseconds = bufferTime.load();
    if (milliseconds < 1) return;
    std::unique_lock lock(pauseMutex);
    pauseEnd.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running; });
}

}  // namespace OstrelIot
