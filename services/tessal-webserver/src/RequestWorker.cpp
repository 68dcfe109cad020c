/*
 * Runs request work on a worker and its follow-up on the server's loop; without a loop there is no
 * worker, and both run at once in the caller.
 */
#include "RequestWorker.hpp"

namespace OstrelIot::TessalWebserver {

// The test for the worker reads the member, since the parameter of the same name was moved from.
RequestWorker::RequestWorker(std::shared_ptr<ServiceAsioHandler> loop, std::size_t loopBodyBytes)
    : loop(std::move(loop)),
      loopBodyBytes(loopBodyBytes),
      worker(this->loop ? std::make_unique<Web::AnswerWorker>(ServiceName{"tessal-requests"}) : nullptr) {}

void RequestWorker::post(std::function<std::function<void()>()> work) {
    if (!loop) {
        work()();
        return;
    }
    // The call of work is an argument, so it runs here on the worker; only the function it returns
    // is handed to the loop.
    worker->post(
        [loop = loop, work = std::move(work)](Web::AnswerWorker::Stopping const&) { loop->callInContext(work()); });
}

Web::Request RequestWorker::withoutBody(Web::Request const& request) {
    Web::Request head;
    head.method = request.method;
    head.path = request.path;
    head.query = request.query;
    head.httpVersion = request.httpVersion;
    head.headers = request.headers;
    head.pathMatch = request.pathMatch;
    head.remoteAddress = request.remoteAddress;
    head.remotePort = request.remotePort;
    return head;
}

}  // namespace OstrelIot::TessalWebserver
