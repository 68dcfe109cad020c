/*
 * Keeps promise reactions in a list with an index: entries before next were taken, those from next
 * on wait. The engine appends through enqueuePromiseJob, and take hands them out in the same
 * order. saveJobQueue swaps the list and index out for as long as the returned object lives.
 */
#include "ReactionQueue.hpp"

#include <js/CallAndConstruct.h>
#include <js/GlobalObject.h>

#include <utility>

namespace OstrelIot::Scripter::detail {

ReactionQueue::ReactionQueue(JSContext* cx) : jobs(cx) {}

JSObject* ReactionQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool ReactionQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                      JS::HandleObject) {
    if (!jobs.append(job)) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
    return true;
}

void ReactionQueue::runJobs(JSContext* cx) {
    JS::RootedObject job(cx);
    JS::RootedValue ignored(cx);
    while ((job = take()) != nullptr) {
        // The call has to run in the realm the reaction belongs to.
        JSAutoRealm realm(cx, job);
        // A failed reaction must not leave its exception pending for the next. Reactions queued
        // during the call are reached by this same loop.
        if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
            JS_ClearPendingException(cx);
        }
    }
}

bool ReactionQueue::empty() const { return next >= jobs.length(); }

// Cannot wrap below zero: next moves only while a reaction waits.
std::size_t ReactionQueue::waiting() const { return jobs.length() - next; }

JSObject* ReactionQueue::take() {
    if (empty()) {
        clear();
        return nullptr;
    }
    // Once its slot is cleared the queue no longer keeps the job alive, so the caller must root it
    // at once, as runJobs does.
    JSObject* job = jobs[next];
    jobs[next].set(nullptr);
    ++next;
    // Once every reaction was taken the list starts again from its front,
    // keeping what it took for reactions to come.
    if (empty()) {
        jobs.clear();
        next = 0;
    }
    return job;
}

void ReactionQueue::clear() {
    jobs.clear();
    next = 0;
}

// The debugger's own reactions run beside the debuggee's: the queue is set
// aside while it works and restored after.
class ReactionQueue::Saved final : public JS::JobQueue::SavedJobQueue {
public:
    // The member next copies the queue's index before the body sets that to 0.
    Saved(JSContext* cx, ReactionQueue& queue) : queue(queue), jobs(cx), next(queue.next) {
        std::swap(jobs.get(), queue.jobs.get());
        queue.next = 0;
    }
    ~Saved() override {
        std::swap(jobs.get(), queue.jobs.get());
        queue.next = next;
    }

private:
    ReactionQueue& queue;
    JS::PersistentRootedObjectVector jobs;
    std::size_t next;
};

js::UniquePtr<JS::JobQueue::SavedJobQueue> ReactionQueue::saveJobQueue(JSContext* cx) {
    auto saved = js::MakeUnique<Saved>(cx, *this);
    if (!saved) JS_ReportOutOfMemory(cx);
    return saved;
}

}  // namespace OstrelIot::Scripter::detail
