#include "ostrel/web/AnswerWorker.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <utility>

namespace OstrelIot::Web {

AnswerWorker::AnswerWorker(ServiceName name) : loop(std::make_shared<ServiceAsioHandler>(std::move(name))) {}

AnswerWorker::~AnswerWorker() {
    state->stopping = true;
    loop->stop();
}

void AnswerWorker::queue(Response& response, Job job) {
    if (state->queued.fetch_add(1) >= MAX_QUEUED_JOBS) {
        --state->queued;
        response.answer(503);
        return;
    }
    loop->callInContext([state = state, job = std::move(job), later = response.later()] {
        struct Done {
            State* state;
            ~Done() { --state->queued; }
        } done{state.get()};
        job(later, state->stopping);
    });
}

void AnswerWorker::post(Task task) {
    loop->callInContext([state = state, task = std::move(task)] { task(state->stopping); });
}

}  // namespace OstrelIot::Web
