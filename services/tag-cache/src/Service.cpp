#include "ostrel/tag-cache/Service.hpp"

#include "TagCache.hpp"
#include "WriteQueue.hpp"

#include "ostrel/core/WaitForStart.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TagCache {

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service()
    : writes(std::make_unique<WriteQueue>(MAX_QUEUED_WRITE_BYTES, MAX_QUEUED_WRITE_BYTES_PER_WRITER)),
      batchesIn(std::make_shared<BatchesWaiting>()) {}

Service::~Service() { runtime.stop(); }

void Service::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto core = std::make_unique<TagCache>(handler, broker, configuration, batchesIn);
    writes->clear();
    batchesIn->take();
    runtime.start(std::move(handler), std::move(core));
}

void Service::stop() {
    runtime.stop();
    // Writes and batches of the stopped instance never reach the next one.
    writes->clear();
    batchesIn->take();
}

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](TagCache& core) { return core.getConfiguration(); });
}

std::vector<Tag> Service::readAll(std::optional<std::uint32_t> const& sessionId) {
    waitForStart(*this);
    // The answer comes after every write queued before the read: a caller
    // that wrote and then reads (the scripter at its stop) sees its writes.
    return runtime.query<std::vector<Tag>>([this, sessionId](TagCache& core) {
        takeWaitingWrites(core);
        return core.readAll(sessionId);
    });
}

std::vector<Tag> Service::read(std::optional<std::uint32_t> const& sessionId, std::vector<std::string> const& tagIds) {
    waitForStart(*this);
    // After the queued writes, as readAll.
    return runtime.query<std::vector<Tag>>([this, &sessionId, &tagIds](TagCache& core) {
        takeWaitingWrites(core);
        return core.read(sessionId, tagIds);
    });
}

std::vector<Tag> Service::readElements(std::optional<std::uint32_t> const& sessionId,
                                       std::vector<TagElements> const& elements) {
    waitForStart(*this);
    enum class Step { Stopped, More, Done };
    std::vector<Tag> tags;
    TagTable::ElementPosition at;
    bool first = true;
    // The caller waits through the steps; the loop is free between them.
    for (;;) {
        auto const step = runtime.query<Step>([&](TagCache& core) {
            // After the queued writes, as readAll; the writes that come
            // later go in between the steps.
            if (first) takeWaitingWrites(core);
            return core.readElements(sessionId, elements, at, tags) ? Step::Done : Step::More;
        });
        first = false;
        if (step == Step::Done) return tags;
        // A stopped cache answers nothing, as readAll does then.
        if (step == Step::Stopped) return {};
    }
}

void Service::setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) {
    runtime.post([owner, tagIds](TagCache& core) mutable { core.setSystemTags(owner, std::move(tagIds)); });
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The broker hands every batch to all subscribers on the publisher's
    // thread, so a batch arriving on the cache's own thread is one the cache
    // is publishing. Its table already holds that change; queued behind
    // batches that came in meanwhile, it would put older values back over
    // newer ones.
    auto const handler = runtime.handler();
    if (!handler || handler->runsInThisThread()) return;
    // The batch is shared with every other subscriber: keep a share, never a
    // copy. One turn of the loop takes all that came meanwhile.
    runtime.handOver([this, &updates](std::uint64_t round) { return batchesIn->put(updates, round); },
                     [](TagCache& core) { core.takeWaitingBatches(); });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions, [this](TagCache& core, TagDefinitionList newest) {
        // The writes that waited for the first definitions go in once the
        // table holds them, after the list's last step.
        if (core.hasDefinitions()) return core.onTagDefinitionsUpdated(newest);
        core.onTagDefinitionsUpdated(newest, [this, &core] { drainWrites(core); });
    });
}

// Writes that come before the start's first definitions wait for them in
// the queue (within its bytes): the host hands the services the project
// while the definitions are still on their way through the definition
// store, and a write of a tag the table does not know yet would be refused
// and lost (a startup script's, the alert notifier's system variables).
void Service::takeWaitingWrites(TagCache& core) {
    if (core.hasDefinitions()) core.writeTags(writes->takeAll());
}

void Service::queueWrites(std::vector<WriteTagRequest> requests) {
    if (requests.empty()) return;
    auto const first = requests.front().id;
    switch (writes->add(std::move(requests))) {
        case WriteQueue::Added::NeedsDrain: runtime.post([this](TagCache& core) { drainWrites(core); }); break;
        case WriteQueue::Added::Queued: break;
        case WriteQueue::Added::Refused:
            if (auto const note = refusals.admit("queued writes")) {
                spdlog::warn("tag-cache: write refused: tag {}: writes of {} bytes wait for the tag cache already{}",
                             quotedForLog(first), writes->heldBytes(), *note);
            }
            break;
    }
}

// One share of every writer per run, published as one batch; the next share
// waits behind whatever else came to the loop meanwhile (a read, a driver's
// batch), so that no writer holds the loop for long.
void Service::drainWrites(TagCache& core) {
    // The drain stays pending: the first definitions run it.
    if (!core.hasDefinitions()) return;
    auto [taken, left] = writes->take(WRITES_PER_WRITER_AND_DRAIN);
    core.writeTags(std::move(taken));
    if (left) runtime.post([this](TagCache& target) { drainWrites(target); });
}

void Service::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                       std::optional<std::uint64_t> sessionId) {
    std::vector<WriteTagRequest> requests;
    requests.push_back({tagId, value, index, sessionId, TagWriter::System});
    queueWrites(std::move(requests));
}

void Service::writeTags(std::vector<WriteTagRequest> const& requests) { queueWrites(requests); }

void Service::onSessionClosed(std::uint32_t sessionId) {
    // The session's own writes queued before its end go in first, in the
    // order they came; the table refuses those of local tags that come after.
    runtime.post([this, sessionId](TagCache& core) {
        takeWaitingWrites(core);
        core.onSessionClosed(sessionId);
    });
}

}  // namespace OstrelIot::TagCache
