#pragma once

#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/ServiceName.hpp"
#include "ostrel/web/Response.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace OstrelIot::Web {

// Work of a route that may take far longer than the server's event loop can
// be held: a trend read from the data logger, a grid page or export of long
// texts, a driver asked for the tags it offers. One thread of its own takes the jobs one after the other and each
// answers through its request's later answer, so the loop only queues them
// and stores what they made. A job that touches the loop's state again
// queues that part back onto the loop.
//
// The thread serves the clients (remote addresses) in turn, one job each,
// and one client has at most MAX_QUEUED_JOBS_PER_ADDRESS jobs waiting: a
// client that asks for many large answers on many connections (and reads
// none) holds its own requests back, not everybody else's. The jobs are
// counted as the byte budgets count bytes (one unit a job), so the last
// quarter of the queue is kept for clients with at most one job: a few
// addresses at their share do not fill it for a newcomer. A request of
// another client waits for the job that runs and for at most one job of
// each other client that waits.
class AnswerWorker {
public:
    // Requests waiting for one worker. A screen asks for a few lists and
    // trends at a time; more only lengthen everyone's wait.
    static constexpr std::size_t MAX_QUEUED_JOBS = 16;
    // Of them, those of one remote address, the one running included: a
    // few screens' worth, and a quarter of the worker's, so that one client
    // cannot fill the queue for everybody else.
    static constexpr std::size_t MAX_QUEUED_JOBS_PER_ADDRESS = 4;

    // True once the server goes: a long job stops at its next slice.
    using Stopping = std::atomic<bool>;
    using Job = std::function<void(Response::Later const& later, Stopping const& stopping)>;

    explicit AnswerWorker(ServiceName name);
    // Waits for the running job to see that it must stop; the jobs still
    // waiting are dropped, which closes their connections.
    ~AnswerWorker();
    AnswerWorker(AnswerWorker const&) = delete;
    AnswerWorker& operator=(AnswerWorker const&) = delete;

    // Queues the job, to answer through the request's later answer, behind
    // the jobs of its client (Response::client); 503 at once when
    // MAX_QUEUED_JOBS wait already, or MAX_QUEUED_JOBS_PER_ADDRESS of its
    // client's.
    void queue(Response& response, Job job);

    // Jobs waiting or running.
    std::size_t waiting() const { return state->places.held(); }

    // The rest of an answer's body (Response::rest), made here by
    // make(stopping) one part per call, nothing once the body is complete;
    // what make raises closes the connection. The parts are made in the
    // turns of `client`, the address the answer goes to, as its connection
    // drains: a client that reads many large answers at once takes one turn
    // among the clients as any other, and one that stops reading makes
    // nothing. A part asked for is never refused (the answer has begun);
    // it does not count among the jobs that waiting() and the queue's
    // bounds count, and there is at most one per connection.
    using MakePart = std::function<std::optional<std::string>(Stopping const& stopping)>;
    std::shared_ptr<PartSource> partsOf(std::string client, MakePart make);

    // Work that answers no request, such as the change messages of the
    // grids: it is never refused, since a screen that missed one would show
    // rows that are not there. Runs after everything queued before it, and
    // before everything queued after it.
    using Task = std::function<void(Stopping const& stopping)>;
    void post(Task task);

    // A request's body read here, off the server's loop: read(body) parses
    // and checks it, the body is let go, and apply(result, later)
    // runs on `serverLoop`, which takes only the result. A body of megabytes
    // that held the loop for its parse held every other client's request
    // and push with it. What read raises goes to refuse(later, error) here,
    // when there is one, and nothing reaches the loop; without one it ends
    // the job as any job's failure does. Refused as queue() refuses; the
    // bodies of all clients are read in the order they came, taking one
    // turn among the clients', so that the changes they make reach their
    // owner in that order.
    template <class Result>
    void queueRead(Response& response, std::shared_ptr<ServiceAsioHandler> serverLoop,
                   std::shared_ptr<std::string const> body, std::function<Result(std::string const&)> read,
                   std::function<void(Result&, Response::Later const&)> apply,
                   std::function<void(Response::Later const&, std::exception const&)> refuse = {}) {
        enqueue(response, IN_ORDER,
                [serverLoop = std::move(serverLoop), body = std::move(body), read = std::move(read),
                 apply = std::move(apply),
                 refuse = std::move(refuse)](Response::Later const& later, Stopping const&) mutable {
                    std::shared_ptr<Result> result;
                    if (refuse) {
                        try {
                            result = std::make_shared<Result>(read(*body));
                        } catch (std::exception const& error) {
                            refuse(later, error);
                            return;
                        }
                    } else {
                        result = std::make_shared<Result>(read(*body));
                    }
                    body.reset();
                    serverLoop->callInContext([result, apply = std::move(apply), later] { apply(*result, later); });
                });
    }

private:
    // The lane of the jobs that keep the order they came in, whichever
    // client asked: no address is empty nor begins so.
    static constexpr char const* IN_ORDER = "\x01in-order";
    // Queues the job in the lane, counted for the response's client.
    void enqueue(Response& response, std::string const& lane, Job job);
    class WorkerParts;

    struct Waiting {
        std::string client;
        Job job;
        Response::Later later;
        // The job's place in the queue's count, given back once it has run
        // or been dropped; none for a part of an answer begun (partsOf).
        std::shared_ptr<void const> place;
    };
    // The jobs queued between two tasks, by lane (a client's, or the one
    // of jobs in order), and the task that follows them: the lanes take
    // turns within a round, and a task runs once its round's jobs have.
    struct Round {
        std::unordered_map<std::string, std::deque<Waiting>> jobs;
        // The lanes with jobs in the round, the next to be served first.
        std::deque<std::string> turns;
        Task closing;
    };
    struct State {
        // Each job and task queued posts one turn to the thread, which
        // runs the next of them.
        void runNext();
        // Queues the job in the lane of the client, uncounted; false when
        // the worker stops, and the job is dropped.
        bool enqueueUncounted(std::string const& client, Job job);
        std::mutex mutex;
        std::deque<Round> rounds;
        // The lane of the job running, none between jobs.
        std::optional<std::string> running;
        // Jobs waiting or running, of each client and of all.
        ByteBudget places{MAX_QUEUED_JOBS, MAX_QUEUED_JOBS_PER_ADDRESS};
        Stopping stopping{false};
    };
    std::shared_ptr<State> const state = std::make_shared<State>();
    std::shared_ptr<ServiceAsioHandler> const loop;
};

}  // namespace OstrelIot::Web
