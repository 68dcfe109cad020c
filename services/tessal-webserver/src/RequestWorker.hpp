#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/AnswerWorker.hpp"
#include "ostrel/web/Request.hpp"
#include "ostrel/web/Response.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace OstrelIot::TessalWebserver {

// The work a request makes in proportion to what its client sent: parsing
// and checking its body, reading the values a registration names. A body of
// half a MiB takes tens of milliseconds to parse, which on the server's loop
// every other screen's write and push would wait for. Such work runs on one
// thread of the server's own, the requests one after the other, and the loop
// only takes the result: what the client sent is then already a checked
// list, and the loop's part is bounded by what the result holds.
//
// Small bodies, which are nearly all, are read on the loop at once: the trip
// to the worker and back costs more than reading them.
class RequestWorker {
public:
    // Bodies up to this are read on the loop: about a millisecond of the
    // costliest JSON (an array of short numbers).
    static constexpr std::size_t LOOP_BODY_BYTES = 8 * 1024;

    // Without a loop to come back to (a table built without one) every
    // request is read on the calling thread, and so is every body up to
    // loopBodyBytes.
    explicit RequestWorker(std::shared_ptr<ServiceAsioHandler> loop, std::size_t loopBodyBytes = LOOP_BODY_BYTES);
    // Whether a body of this size is read on the loop.
    bool onLoop(std::size_t bodyBytes) const { return !loop || bodyBytes <= loopBodyBytes; }

    // Runs work(body) off the loop when the body is large, else at once, and
    // then finish(result, request, response) on the loop. The request given
    // to finish has no body: the work took the request's own (never a copy
    // of it, Web::Request::sharedBody) and let it go once read. Past
    // Web::AnswerWorker::MAX_QUEUED_JOBS waiting requests the answer is 503.
    // The bytes of a waiting body stay charged to the server's body budget
    // until it is answered. False when the request was refused so: neither
    // work nor finish runs then.
    template <class Result>
    bool run(Web::Request const& request, Web::Response& response, std::function<Result(std::string_view)> work,
             std::function<void(Result&, Web::Request const&, Web::Response&)> finish) {
        if (onLoop(request.body.size())) {
            auto result = work(request.body);
            finish(result, request, response);
            return true;
        }
        auto head = std::make_shared<Web::Request const>(withoutBody(request));
        worker->queueRead<Result>(
            response, loop, request.sharedBody(),
            [work = std::move(work)](std::string const& body) { return work(body); },
            [head = std::move(head), finish = std::move(finish), room = response.room()](
                Result& result, Web::Response::Later const& later) {
                Web::Response response;
                response.answerLater = later;
                // A finish that takes room for its answer before it acts
                // (a write whose answer echoes its value) has it here too.
                response.answerRoom = room;
                finish(result, *head, response);
                if (!response.deferred()) later(std::move(response));
            });
        return response.deferred();
    }

    // Work that answers no request (what a start's first definitions owe
    // the registrations kept for them), then its end on the loop; never
    // refused.
    void post(std::function<std::function<void()>()> work);

private:
    static Web::Request withoutBody(Web::Request const& request);

    std::shared_ptr<ServiceAsioHandler> const loop;
    std::size_t const loopBodyBytes;
    std::unique_ptr<Web::AnswerWorker> const worker;
};

}  // namespace OstrelIot::TessalWebserver
