#pragma once

// The queue of a run's promise reactions. The engine's own queue runs every
// reaction to its end whatever stopped the one before (an uncatchable stop
// only ends the reaction it met), so that a guard's abort or a stop ended
// one reaction and the next began with the guard counted afresh. Here the
// run drains its reactions itself, looking at its guards between them, and
// drops what is left when the run fails.
#include <jsapi.h>
#include <js/Promise.h>

#include <cstddef>

namespace OstrelIot::Scripter::detail {

class ReactionQueue final : public JS::JobQueue {
public:
    explicit ReactionQueue(JSContext* cx);

    JSObject* getIncumbentGlobal(JSContext* cx) override;
    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                           JS::HandleObject allocationSite, JS::HandleObject incumbentGlobal) override;
    // Only the engine's debugger asks for this, which is not used: every
    // reaction in order, without looking at any guard.
    void runJobs(JSContext* cx) override;
    bool empty() const override;

    // The next reaction, taken out of the queue; null when none waits.
    JSObject* take();
    // Drops every reaction that waits: they belong to a run that failed.
    void clear();
    std::size_t waiting() const;

private:
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;
    class Saved;

    // Reactions run in the order they came; those taken are cleared, and
    // the list emptied once every one was taken.
    JS::PersistentRootedObjectVector jobs;
    std::size_t next = 0;
};

}  // namespace OstrelIot::Scripter::detail
