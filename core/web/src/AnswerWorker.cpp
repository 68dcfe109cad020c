#include "ostrel/web/AnswerWorker.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace OstrelIot::Web {

AnswerWorker::AnswerWorker(ServiceName name) : loop(std::make_shared<ServiceAsioHandler>(std::move(name))) {}

AnswerWorker::~AnswerWorker() {
    state->stopping = true;
    loop->stop();
    // What still waits is dropped here, which closes the connections; the
    // turns the stopped loop dropped would never run it.
    std::deque<Round> dropped;
    {
        std::lock_guard const lock(state->mutex);
        dropped.swap(state->rounds);
    }
}

void AnswerWorker::queue(Response& response, Job job) { enqueue(response, response.client, std::move(job)); }

void AnswerWorker::enqueue(Response& response, std::string const& lane, Job job) {
    {
        // A response made outside a server names no client: it counts in
        // the worker's bound only.
        auto place = state->places.take(response.client, 1);
        if (!place) {
            response.refuse(503, "the server is busy with this client's earlier requests, try again");
            return;
        }
        std::lock_guard const lock(state->mutex);
        if (state->rounds.empty() || state->rounds.back().closing) state->rounds.emplace_back();
        auto& round = state->rounds.back();
        auto& jobs = round.jobs[lane];
        // The lane of the job running takes its turn when the job ends.
        if (jobs.empty() && lane != state->running) round.turns.push_back(lane);
        jobs.push_back(Waiting{response.client, std::move(job), response.later(), std::move(place)});
    }
    loop->callInContext([state = state] { state->runNext(); });
}

// Holds the worker's state and loop weakly: a source kept by a connection
// past the worker's end makes nothing, and its connection closes.
class AnswerWorker::WorkerParts final : public PartSource, public std::enable_shared_from_this<WorkerParts> {
public:
    WorkerParts(std::weak_ptr<State> state, std::weak_ptr<ServiceAsioHandler> loop, std::string client, MakePart make)
        : state(std::move(state)), loop(std::move(loop)), client(std::move(client)), make(std::move(make)) {}

    void more(Deliver deliver) override {
        auto const worker = state.lock();
        auto const thread = loop.lock();
        if (!worker || !thread) return;
        // Weak: a connection that closed while its part waited gets none
        // made, and its source is let go with it.
        auto job = [self = weak_from_this(), deliver = std::move(deliver)](Response::Later const&,
                                                                           Stopping const& stopping) {
            auto const source = self.lock();
            if (!source || stopping) return;
            std::optional<std::string> part;
            try {
                part = source->make(stopping);
            } catch (std::exception const&) {
                // Dropping the delivery closes the connection.
                return;
            }
            if (stopping) return;
            deliver(std::move(part));
        };
        if (worker->enqueueUncounted(client, std::move(job))) {
            thread->callInContext([worker] { worker->runNext(); });
        }
    }

private:
    std::weak_ptr<State> const state;
    std::weak_ptr<ServiceAsioHandler> const loop;
    std::string const client;
    MakePart const make;
};

std::shared_ptr<PartSource> AnswerWorker::partsOf(std::string client, MakePart make) {
    return std::make_shared<WorkerParts>(state, loop, std::move(client), std::move(make));
}

bool AnswerWorker::State::enqueueUncounted(std::string const& client, Job job) {
    std::lock_guard const lock(mutex);
    // Read under the lock that the worker's end drops the queue under:
    // a job queued after that would never run nor be dropped.
    if (stopping) return false;
    if (rounds.empty() || rounds.back().closing) rounds.emplace_back();
    auto& round = rounds.back();
    auto& jobs = round.jobs[client];
    if (jobs.empty() && client != running) round.turns.push_back(client);
    jobs.push_back(Waiting{client, std::move(job), nullptr, nullptr});
    return true;
}

void AnswerWorker::post(Task task) {
    {
        std::lock_guard const lock(state->mutex);
        if (state->rounds.empty() || state->rounds.back().closing) state->rounds.emplace_back();
        state->rounds.back().closing = std::move(task);
    }
    loop->callInContext([state = state] { state->runNext(); });
}

// The lane whose job runs is out of the turns until the job ends: a lane
// that gets its first job meanwhile is served before that lane's next.
void AnswerWorker::State::runNext() {
    std::unique_lock lock(mutex);
    if (rounds.empty()) return;
    auto& round = rounds.front();
    if (round.turns.empty()) {
        // Its jobs have run: the task that closes it.
        auto task = std::move(round.closing);
        rounds.pop_front();
        lock.unlock();
        if (task) task(stopping);
        return;
    }
    running = std::move(round.turns.front());
    round.turns.pop_front();
    auto const jobs = round.jobs.find(*running);
    auto next = std::move(jobs->second.front());
    jobs->second.pop_front();
    if (jobs->second.empty()) round.jobs.erase(jobs);
    if (round.jobs.empty() && !round.closing) rounds.pop_front();
    lock.unlock();

    struct Done {
        State& state;
        Waiting& ran;
        ~Done() {
            ran.place.reset();
            std::lock_guard const lock(state.mutex);
            for (auto& round : state.rounds) {
                if (round.jobs.contains(*state.running) &&
                    std::find(round.turns.begin(), round.turns.end(), *state.running) == round.turns.end()) {
                    round.turns.push_back(*state.running);
                }
            }
            state.running.reset();
        }
    } done{*this, next};
    next.job(next.later, stopping);
}

}  // namespace OstrelIot::Web
