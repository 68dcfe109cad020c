#include "ostrel/tag-cache/Service.hpp"

#include "TagCache.hpp"
#include "TagTable.hpp"
#include "WriteQueue.hpp"

#include "ostrel/core/WaitForStart.hpp"
#include "ostrel/core/WholeTags.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace OstrelIot::TagCache {

namespace {

enum class Turn { Stopped, Waits, Answered };

// A reading of every tag that comes while a list is taken in is answered
// once the list is in force (a reading of named tags, only when it names a
// tag that list brings: readInSteps): every other service has the new list
// already, and a screen that registers its tags, an editor feed or a
// logger's start values would find the new tags unknown and keep them so.
// The caller waits as it waited behind the one long step before; the loop
// goes on between the steps, and the caller asks again behind each
// (TagCache::readable). On the cache's own thread the steps could never come
// between: it answers at once.
template <class T, class Read>
T readInForce(ServiceRuntime<TagCache> const& runtime, Read&& read) {
    auto const handler = runtime.handler();
    bool const onLoop = handler && handler->runsInThisThread();
    T answer{};
    std::uint64_t waitedFor = 0;
    for (;;) {
        auto const turn = runtime.query<Turn>([&](TagCache& core) {
            if (!onLoop && !core.readable(waitedFor)) return Turn::Waits;
            answer = read(core);
            return Turn::Answered;
        });
        // A stopped cache answers nothing, as a query does then.
        if (turn != Turn::Waits) return answer;
    }
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service()
    // Writes waiting for the cache's thread are bounded in bytes (past the
    // bound a write is refused with a warning), a quarter of them per writer.
    // The same queue takes the room of the texts an order brings, and of the
    // sessions' copies of local tags it may add to.
    : writes(std::make_unique<WriteQueue>(WriteOrderBounds::MAX_QUEUED_BYTES,
                                          WriteOrderBounds::MAX_QUEUED_BYTES_PER_WRITER,
                                          WriteOrderBounds::MAX_TAG_TEXT_BYTES, TagTable::LOCAL_COPY_BUDGET)),
      batchesIn(std::make_shared<BatchesWaiting>()) {}

Service::~Service() { runtime.stop(); }

void Service::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto core = std::make_unique<TagCache>(handler, broker, configuration, batchesIn);
    core->onTextsChanged([queue = writes.get()](TagCache const& told, bool listChanged) {
        WriteQueue::TableHolds const holds{told.globalTextBytes(), told.localCopyBytes()};
        if (listChanged) return queue->tableHolds(holds, told.singleTexts(), told.localCopyCosts());
        queue->tableHolds(holds);
    });
    writes->clear();
    batchesIn->clear();
    runtime.start(std::move(handler), std::move(core));
}

void Service::stop() {
    runtime.stop();
    // Writes and batches of the stopped instance never reach the next one.
    writes->clear();
    batchesIn->clear();
}

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](TagCache& core) { return core.getConfiguration(); });
}

std::vector<Tag> Service::readAll(std::optional<std::uint32_t> const& sessionId) {
    waitForStart(*this);
    // The answer comes after every write queued before the read: a caller
    // that wrote and then reads (the scripter at its stop) sees its writes.
    return readInForce<std::vector<Tag>>(runtime, [this, sessionId](TagCache& core) {
        takeWaitingWrites(core);
        return core.readAll(sessionId);
    });
}

// Whole tags are read as ranges of every element: a script, an alert
// definition or a published list may name every tag of the project, and
// read in one turn they held every write and every batch behind them.
std::vector<Tag> Service::read(std::optional<std::uint32_t> const& sessionId, std::vector<std::string> const& tagIds) {
    return readInSteps(sessionId, wholeTags(tagIds));
}

std::vector<Tag> Service::readElements(std::optional<std::uint32_t> const& sessionId,
                                       std::vector<TagElements> const& elements) {
    return readInSteps(sessionId, elements);
}

std::vector<Tag> Service::readInSteps(std::optional<std::uint32_t> const& sessionId,
                                      std::vector<TagElements> const& elements) {
    waitForStart(*this);
    enum class Step { Stopped, More, Done };
    std::vector<Tag> tags;
    TagTable::ElementPosition at;
    bool first = true;
    auto const handler = runtime.handler();
    bool const onLoop = handler && handler->runsInThisThread();
    TagCache::NamedReading looked;
    // The caller waits through the steps; the loop is free between them.
    for (;;) {
        auto const step = runtime.query<Step>([&](TagCache& core) {
            // A list being taken in is waited for when it brings a tag read.
            if (!onLoop && !core.readable(looked, elements)) return Step::More;
            looked.waitedFor = 0;
            // After the queued writes, as readAll; the writes that come
            // later go in between the steps.
            if (std::exchange(first, false)) takeWaitingWrites(core);
            return core.readElements(sessionId, elements, at, tags) ? Step::Done : Step::More;
        });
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
    auto device = std::make_shared<DeviceTags>();
    device->list = definitions;
    if (definitions) {
        for (auto const& definition : *definitions) {
            bool const ofDriver = !isInternal(definition);
            if (device->ofDriver.emplace(definition.id, ofDriver).second) device->any = device->any || ofDriver;
        }
    }
    {
        std::lock_guard const lock(deviceTagsMutex);
        newestDeviceTags = std::move(device);
    }
    runtime.postNewest(definitionsWaiting, definitions,
                       [this](TagCache& core, TagDefinitionList newest) { takeDefinitions(core, std::move(newest)); });
}

void Service::takeDefinitions(TagCache& core, TagDefinitionList definitions) {
    // The writes that waited for the first definitions go in once the
    // table holds them, after the list's last step.
    if (core.hasDefinitions()) return core.onTagDefinitionsUpdated(definitions);
    core.onTagDefinitionsUpdated(definitions, [this, &core] { drainWrites(core); });
}

// A drain queued before a list came takes the writes that came after it too
// (the tag editor's client writes the tag it has just created): the list
// that waits is begun first, so that such a write meets it, not the list
// before, and is not refused as unknown. The loop's own take of it then
// finds nothing.
void Service::writeQueued(TagCache& core, std::vector<WriteTagRequest> requests, std::size_t localRoom) {
    if (requests.empty()) return;
    if (auto newest = definitionsWaiting.take()) takeDefinitions(core, std::move(*newest));
    // The room goes back also when a subscriber raises on the way out:
    // room kept for writes that are gone would refuse texts for good.
    struct GiveBack {
        WriteQueue& queue;
        TagCache& core;
        std::size_t room;
        std::size_t localRoom;
        // The ids of the texts written, each run of one id once.
        std::vector<std::string> ids;
        ~GiveBack() {
            std::vector<std::pair<std::string, std::size_t>> singles;
            for (auto& id : ids) {
                if (auto const bytes = core.singleText(id)) singles.emplace_back(std::move(id), *bytes);
            }
            queue.applied(room, localRoom, {core.globalTextBytes(), core.localCopyBytes()}, singles);
        }
    } giveBack{*writes, core, WriteOrderBounds::textBytesOf(requests), localRoom, {}};
    for (auto const& request : requests) {
        if (request.value.isText() && (giveBack.ids.empty() || giveBack.ids.back() != request.id)) {
            giveBack.ids.push_back(request.id);
        }
    }
    core.writeTags(std::move(requests));
}

// Writes that come before the start's first definitions wait for them in
// the queue (within its bytes): the host hands the services the project
// while the definitions are still on their way through the definition
// store, and a write of a tag the table does not know yet would be refused
// and lost (a startup script's, the alert notifier's system variables).
void Service::takeWaitingWrites(TagCache& core) {
    if (!core.hasDefinitions()) return;
    auto taken = writes->takeAll();
    writeQueued(core, std::move(taken.writes), taken.localRoom);
}

std::shared_ptr<Service::DeviceTags const> Service::deviceTags() const {
    std::lock_guard const lock(deviceTagsMutex);
    return newestDeviceTags;
}

// The writes go through the newest list given, which the loop takes before
// it applies them (writeQueued): a driver's tag there is ignored then.
bool Service::queueWrites(std::vector<WriteTagRequest> requests) {
    if (auto const device = deviceTags(); device && device->any) {
        std::erase_if(requests, [&](WriteTagRequest const& request) { return device->contains(request.id); });
    }
    if (requests.empty()) return true;
    // An order the queue could never take is told apart from a queue that is
    // full now: waiting helps the one and never the other.
    if (auto const reason = WriteOrderBounds::fault(requests); !reason.empty()) {
        if (auto const note = refusals.admit("order too large")) {
            spdlog::warn("tag-cache: write refused: tag {}: {}{}", quotedForLog(requests.front().id), reason, *note);
        }
        return false;
    }
    auto const first = requests.front().id;
    auto const text = WriteOrderBounds::textBytesOf(requests);
    switch (writes->add(std::move(requests))) {
        case WriteQueue::Added::NeedsDrain: runtime.post([this](TagCache& core) { drainWrites(core); }); return true;
        case WriteQueue::Added::Queued: return true;
        case WriteQueue::Added::Refused: break;
        case WriteQueue::Added::NoTextRoom:
            if (auto const note = refusals.admit("text room")) {
                spdlog::warn(
                    "tag-cache: write refused: tag {}: the order brings texts of {} bytes; the texts of the tags "
                    "and of the writes waiting hold {} bytes, at most {}{}",
                    quotedForLog(first), text, writes->textBytes(), writes->textRoom(), *note);
            }
            return false;
        case WriteQueue::Added::NoLocalRoom:
            if (auto const note = refusals.admit("local room")) {
                spdlog::warn(
                    "tag-cache: write refused: tag {}: the sessions' copies of local tags and the writes waiting "
                    "for them hold {} bytes, at most {}{}",
                    quotedForLog(first), writes->localBytes(), writes->localRoom(), *note);
            }
            return false;
    }
    if (auto const note = refusals.admit("queued writes")) {
        spdlog::warn("tag-cache: write refused: tag {}: writes of {} bytes wait for the tag cache already{}",
                     quotedForLog(first), writes->heldBytes(), *note);
    }
    return false;
}

// One share of every writer per run, published as one batch; the next share
// waits behind whatever else came to the loop meanwhile (a read, a driver's
// batch), so that no writer holds the loop for long.
void Service::drainWrites(TagCache& core) {
    // The drain stays pending: the first definitions run it.
    if (!core.hasDefinitions()) return;
    auto [taken, left] = writes->take(WRITES_PER_WRITER_AND_DRAIN);
    writeQueued(core, std::move(taken.writes), taken.localRoom);
    if (left) runtime.post([this](TagCache& target) { drainWrites(target); });
}

void Service::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                       std::optional<std::uint64_t> sessionId) {
    std::vector<WriteTagRequest> requests;
    requests.push_back({tagId, value, index, sessionId, TagWriter::System});
    queueWrites(std::move(requests));
}

bool Service::writeTags(std::vector<WriteTagRequest> const& requests) { return queueWrites(requests); }

void Service::onSessionClosed(std::uint32_t sessionId) {
    // The session's own writes queued before its end go in first, in the
    // order they came; the table refuses those of local tags that come after.
    runtime.post([this, sessionId](TagCache& core) {
        takeWaitingWrites(core);
        core.onSessionClosed(sessionId);
        // The room of its copies is free for the writes of other sessions.
        writes->tableHolds({core.globalTextBytes(), core.localCopyBytes()});
    });
}

}  // namespace OstrelIot::TagCache
