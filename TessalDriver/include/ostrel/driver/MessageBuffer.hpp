#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/driver/IMessageBuffer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot {

// Publishes a driver's value changes in batches: every bufferTime
// milliseconds its own thread ("{first 12 characters of the service
// name}-mb") hands what has been collected, as one shared immutable list, to
// every subscriber of tag updates. With nothing collected nothing is
// published; a buffer time below 1 publishes continuously without pause.
//
// Locking: `mutex` guards `batch` and `reusable` only. The publisher holds
// it just long enough to swap lists, and calls the subscribers after
// releasing it, so a driver adding values never waits for a publication.
// Only this thread publishes, so batches keep their order. A published list
// is never touched again while a subscriber holds it. Once the last one lets
// it go, the list comes back whole: addUpdate fills its updates in anew (their
// texts keep their storage, and an update's element list goes back to the
// driver in exchange for the new one) and the emptied list takes a
// later batch, so that a busy driver neither allocates for every update nor
// faults in fresh memory for every batch, and the subscribers free nothing.
// Memory: at most one such spare list is kept, and every list is sized to
// the last batch (plus an eighth), not to the largest there ever was; a
// batch larger than its list simply grows it and arrives whole.
//
// Values added after the last publication are dropped with the buffer.
//
// Bound: while a subscriber takes its time, the publisher waits for it and
// the driver keeps adding. Once the collected updates hold more than
// MAX_BATCH_BYTES, the older updates of every tag that has a newer one
// waiting are merged into it: each element keeps its newest value, which
// is all a tag shows, so no value is lost while it is its element's latest,
// and what waits is bounded by the tags the driver has rather than by how
// long the subscriber took. The publisher says in a line how many values
// were merged away.
class MessageBuffer final : public IMessageBuffer {
public:
    static constexpr std::size_t MAX_BATCH_BYTES = 8 * 1024 * 1024;

    MessageBuffer(std::string driverName, std::int32_t bufferTime, std::shared_ptr<IBroker> broker);
    // Wakes the thread from its pause and joins it.
    ~MessageBuffer() override;
    MessageBuffer(MessageBuffer const&) = delete;
    MessageBuffer& operator=(MessageBuffer const&) = delete;

    void addMessage(TagUpdate update) override;
    void addUpdate(std::string const& id, std::string const& name, std::vector<TagFieldValue>& values) override;

    static std::string threadName(std::string const& driverName);
    // What the updates collected since the last publication hold, in bytes.
    std::size_t collectedBytes();

private:
    // At most one published list that every subscriber has let go, with
    // its updates; no capacity while there is none.
    struct SpareLists {
        std::mutex mutex;
        std::vector<TagUpdate> list;
    };

    void workLoop();
    void pause();
    std::vector<TagUpdate> takeSpareList();
    // Under `mutex`: counts the update just added to `batch`, merging when
    // the bound is passed.
    void counted();
    void mergeBatch();
    TagUpdateBatch share(std::vector<TagUpdate> list);

    std::atomic<std::int32_t> bufferTime;
    std::string driverName;
    std::shared_ptr<IBroker> broker;
    std::atomic<bool> running{true};
    std::vector<TagUpdate> batch;
    std::size_t batchBytes = 0;
    // The bytes at which the next merge runs: when the newest update of
    // each tag alone holds more than the bound, a merge waits until they
    // have doubled, so that a steady flow costs one now and then rather
    // than one per update.
    std::size_t mergeAt = MAX_BATCH_BYTES;
    std::size_t mergedValues = 0;
    // Updates of a released batch, taken from the back by addUpdate.
    std::vector<TagUpdate> reusable;
    std::mutex mutex;
    std::shared_ptr<SpareLists> spares = std::make_shared<SpareLists>();
    // The pause has a lock of its own, so that adding values never competes
    // with the sleeping thread.
    std::mutex pauseMutex;
    std::condition_variable pauseEnd;
    std::thread workerThread;
    LogRepeatLimiter mergeLines;
};

}  // namespace OstrelIot
