#include "ostrel/tag-cache/Service.hpp"

#include "TagCache.hpp"

#include "ostrel/core/WaitForStart.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TagCache {

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::~Service() = default;

void Service::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto core = std::make_unique<TagCache>(handler, broker, configuration);
    runtime.start(std::move(handler), std::move(core));
}

void Service::stop() { runtime.stop(); }

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](TagCache& core) { return core.getConfiguration(); });
}

std::vector<Tag> Service::readAll(std::optional<std::uint32_t> const& sessionId) {
    waitForStart(*this);
    return runtime.query<std::vector<Tag>>([sessionId](TagCache& core) { return core.readAll(sessionId); });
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
    // The batch is shared with every other subscriber: keep a share, never a copy.
    runtime.post([updates](TagCache& core) { core.onTagsUpdated(updates); });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions,
                       [](TagCache& core, TagDefinitionList newest) { core.onTagDefinitionsUpdated(newest); });
}

namespace {

std::size_t bytesOf(std::string const& tagId, TagValue const& value) {
    return sizeof(WriteTagRequest) + tagId.size() + (value.isText() ? std::get<std::string>(value.value).size() : 0);
}

}  // namespace

std::shared_ptr<void const> Service::queueRoom(std::string const& tagId, std::size_t bytes) {
    auto ticket = queuedWrites.take(bytes);
    if (!ticket) {
        if (auto const note = refusals.admit("queued writes")) {
            spdlog::warn("tag-cache: write refused: tag {}: writes of {} bytes wait for the tag cache already{}",
                         quotedForLog(tagId), queuedWrites.held(), *note);
        }
    }
    return ticket;
}

void Service::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                       std::optional<std::uint64_t> sessionId) {
    auto ticket = queueRoom(tagId, bytesOf(tagId, value));
    if (!ticket) return;
    // The one copy of the value: from here on it is moved into the table.
    runtime.post([ticket = std::move(ticket), tagId, value, index, sessionId](TagCache& core) mutable {
        core.writeTag(tagId, std::move(value), index, sessionId);
    });
}

void Service::writeTags(std::vector<WriteTagRequest> const& requests) {
    std::size_t bytes = 0;
    for (auto const& request : requests) bytes += bytesOf(request.id, request.value);
    auto ticket = queueRoom(requests.empty() ? std::string() : requests.front().id, bytes);
    if (!ticket) return;
    runtime.post(
        [ticket = std::move(ticket), requests](TagCache& core) mutable { core.writeTags(std::move(requests)); });
}

void Service::onSessionClosed(std::uint32_t sessionId) {
    runtime.post([sessionId](TagCache& core) { core.onSessionClosed(sessionId); });
}

}  // namespace OstrelIot::TagCache
