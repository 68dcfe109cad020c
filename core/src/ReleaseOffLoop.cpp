#include "ostrel/core/ReleaseOffLoop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

namespace OstrelIot {

namespace {

class Releaser {
public:
    Releaser() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "ostrel-release");
            run();
        }).detach();
    }

    void put(std::function<void()> release) {
        {
            std::lock_guard lock(mutex);
            waiting.push_back(std::move(release));
        }
        woken.notify_one();
    }

    std::uint64_t released() const { return done.load(std::memory_order_acquire); }

private:
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            woken.wait(lock, [this] { return !waiting.empty(); });
            auto release = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            // What a release raises is lost with it: the thread must go on.
            try {
                release();
            } catch (...) {
            }
            release = nullptr;
            done.fetch_add(1, std::memory_order_release);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable woken;
    std::deque<std::function<void()>> waiting;
    std::atomic<std::uint64_t> done{0};
};

// Never destroyed: holders that let go during the process's end (a static
// of a service module) still hand over to it, and its thread ends with the
// process.
Releaser& releaser() {
    static auto* const one = new Releaser();
    return *one;
}

}  // namespace

void releaseOffLoop(std::function<void()> release) { releaser().put(std::move(release)); }

std::uint64_t releasedOffLoop() { return releaser().released(); }

}  // namespace OstrelIot
