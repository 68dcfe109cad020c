#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/ServiceName.hpp"
#include "ostrel/web/Response.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace OstrelIot::Web {

// Work of a route that may take far longer than the server's event loop can
// be held: a trend read from the data logger, a grid page or export of long
// texts, a driver asked for the tags it offers. One thread of its own takes the jobs one after the other and each
// answers through its request's later answer, so the loop only queues them
// and stores what they made. A job that touches the loop's state again
// queues that part back onto the loop.
class AnswerWorker {
public:
    // Requests waiting for one worker. A screen asks for a few lists and
    // trends at a time; more only lengthen everyone's wait.
    static constexpr std::size_t MAX_QUEUED_JOBS = 16;

    // True once the server goes: a long job stops at its next slice.
    using Stopping = std::atomic<bool>;
    using Job = std::function<void(Response::Later const& later, Stopping const& stopping)>;

    explicit AnswerWorker(ServiceName name);
    // Waits for the running job to see that it must stop; the jobs still
    // waiting are dropped, which closes their connections.
    ~AnswerWorker();
    AnswerWorker(AnswerWorker const&) = delete;
    AnswerWorker& operator=(AnswerWorker const&) = delete;

    // Queues the job, to answer through the request's later answer; 503 at
    // once when MAX_QUEUED_JOBS wait already.
    void queue(Response& response, Job job);

    // Work that answers no request, such as the change messages of the
    // grids: it is never refused, since a screen that missed one would show
    // rows that are not there. Runs after everything queued before it.
    using Task = std::function<void(Stopping const& stopping)>;
    void post(Task task);

    // A request's body read here, off the server's loop: read(body) parses
    // and checks it, the body's copy is let go, and apply(result, later)
    // runs on `serverLoop`, which takes only the result. A body of megabytes
    // that held the loop for its parse held every other client's request
    // and push with it. What read raises goes to refuse(later, error) here,
    // when there is one, and nothing reaches the loop; without one it ends
    // the job as any job's failure does. Queued as queue() queues: 503 at
    // once past MAX_QUEUED_JOBS.
    template <class Result>
    void queueRead(Response& response, std::shared_ptr<ServiceAsioHandler> serverLoop,
                   std::shared_ptr<std::string const> body, std::function<Result(std::string const&)> read,
                   std::function<void(Result&, Response::Later const&)> apply,
                   std::function<void(Response::Later const&, std::exception const&)> refuse = {}) {
        queue(response, [serverLoop = std::move(serverLoop), body = std::move(body), read = std::move(read),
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
    struct State {
        std::atomic<std::size_t> queued{0};
        Stopping stopping{false};
    };
    std::shared_ptr<State> const state = std::make_shared<State>();
    std::shared_ptr<ServiceAsioHandler> const loop;
};

}  // namespace OstrelIot::Web
