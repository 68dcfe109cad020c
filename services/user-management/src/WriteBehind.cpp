#include "WriteBehind.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::UserManagement {

WriteBehind::WriteBehind(std::shared_ptr<ServiceAsioHandler> owner, std::shared_ptr<ServiceAsioHandler> writer,
                         Snapshot snapshot, std::chrono::milliseconds minInterval)
    : owner(std::move(owner)),
      writer(std::move(writer)),
      snapshot(std::move(snapshot)),
      minInterval(minInterval),
      timer(this->owner && this->writer ? std::make_unique<boost::asio::steady_timer>(*this->owner->ioContext)
                                        : nullptr) {}

WriteBehind::~WriteBehind() {
    bool left = dirty;
    {
        std::lock_guard lock(pending->mutex);
        left = left || static_cast<bool>(pending->write);
        pending->write = nullptr;
    }
    if (!left) return;
    try {
        snapshot()();
    } catch (std::exception const& error) {
        spdlog::error("user-management: {}", error.what());
    }
}

void WriteBehind::changed(Urgency urgency) {
    dirty = true;
    if (!timer) {
        takeSnapshot();
        return;
    }
    // A change that may wait joins the write already planned.
    if (armed && urgency == Urgency::MayWait) return;
    auto const now = std::chrono::steady_clock::now();
    armed = true;
    timer->expires_at(urgency == Urgency::Now ? now : std::max(now, lastSnapshot + minInterval));
    timer->async_wait([this](boost::system::error_code const& error) {
        if (error) return;  // re-armed for an earlier time, or the loop ends
        armed = false;
        takeSnapshot();
    });
}

void WriteBehind::release() {
    held = false;
    if (dirty) changed(Urgency::Now);
}

void WriteBehind::takeSnapshot() {
    if (!dirty || held) return;
    dirty = false;
    lastSnapshot = std::chrono::steady_clock::now();
    auto write = snapshot();
    if (!timer) {
        write();
        return;
    }
    bool queued = false;
    {
        std::lock_guard lock(pending->mutex);
        queued = static_cast<bool>(pending->write);
        pending->write = std::move(write);
    }
    if (queued) return;
    writer->callInContext([pending = pending] {
        Write next;
        {
            std::lock_guard lock(pending->mutex);
            next = std::move(pending->write);
            pending->write = nullptr;
        }
        if (next) next();
    });
}

}  // namespace OstrelIot::UserManagement
