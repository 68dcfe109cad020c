#include "TagCache.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/VersionInfo.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace OstrelIot::TagCache {

namespace {

constexpr char const* CURRENT_TIME_NAME = "__Current_UTCTime";
constexpr char const* RUNTIME_VERSION_NAME = "__System_RuntimeVersion";
constexpr unsigned long long TIME_TICK_MS = 1000;

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

}  // namespace

TagCache::TagCache(std::shared_ptr<ServiceAsioHandler> handler, std::shared_ptr<IBroker> const& broker,
                   ConfigurationMap configuration)
    : configuration(std::move(configuration)),
      handler(std::move(handler)),
      tagUpdated(broker ? broker->getTagUpdatedHandler() : nullptr) {}

void TagCache::onTagDefinitionsUpdated(TagDefinitionList const& definitions) {
    std::optional<std::string> timeId;
    std::optional<std::string> versionId;
    for (auto const& definition : *definitions) {
        if (!timeId && definition.name == CURRENT_TIME_NAME) timeId = definition.id;
        if (!versionId && definition.name == RUNTIME_VERSION_NAME) versionId = definition.id;
    }

    definitionsIn = true;
    table.setDefinitions(definitions, now());
    publish(table.globalUpdates());

    bool const wasTicking = !currentTimeTagDefId.empty();
    currentTimeTagDefId = timeId.value_or("");
    if (!wasTicking) emitTimeChange();

    if (versionId) writeSystemVariable(*versionId, TagValue{std::string(VersionInfo::VERSION)});
    std::vector<std::string> own;
    for (auto const* id : {&timeId, &versionId}) {
        if (*id) own.push_back(**id);
    }
    systemTags.set("tag-cache", std::move(own));
}

void TagCache::onTagsUpdated(TagUpdateBatch const& batch) {
    if (batch) table.apply(*batch);
}

void TagCache::writeTags(std::vector<WriteTagRequest> requests) {
    std::vector<TagUpdate> batch;
    TimePoint const stamp = now();
    for (auto& request : requests) {
        if (request.writer == TagWriter::Client && systemTags.contains(request.id)) {
            if (auto const note = systemTagRefusals.admit("system tag")) {
                spdlog::warn("tag-cache: write refused: tag {} is the system's own{}", quotedForLog(request.id), *note);
            }
            continue;
        }
        if (auto update = table.write(request.id, std::move(request.value), request.index, request.sessionId, stamp)) {
            batch.push_back(std::move(*update));
        }
    }
    if (!batch.empty()) publish(std::move(batch));
}

std::vector<Tag> TagCache::readAll(std::optional<std::uint32_t> sessionId) { return table.readAll(sessionId, now()); }

std::vector<Tag> TagCache::read(std::optional<std::uint32_t> sessionId, std::vector<std::string> const& ids) {
    return table.read(sessionId, ids, now());
}

void TagCache::onSessionClosed(std::uint32_t sessionId) { table.closeSession(sessionId); }

void TagCache::publish(std::vector<TagUpdate> updates) {
    if (!tagUpdated) return;
    tagUpdated->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
}

// The table takes the element as it is published: the cache never learns
// its own changes from the batches that come back to it.
void TagCache::writeSystemVariable(std::string const& id, TagValue const& value) {
    TimePoint const stamp = now();
    // A variable defined as session-local has no global entry to hold it.
    if (!table.setFirstElement(id, value, stamp)) return;
    std::vector<TagUpdate> batch;
    batch.push_back(TagUpdate{id, "", std::nullopt, {TagFieldValue{0, value, stamp, TagState::OK}}});
    publish(std::move(batch));
}

void TagCache::emitTimeChange() {
    if (currentTimeTagDefId.empty()) return;
    auto const millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    writeSystemVariable(currentTimeTagDefId, TagValue{static_cast<double>(millis.count())});
    if (timeTickPending) return;
    timeTickPending = true;
    // The core outlives every timer: it is destroyed only after the loop has
    // stopped, and a stopped loop runs no timer.
    handler->callInContextTimer(TIME_TICK_MS, [this] {
        timeTickPending = false;
        emitTimeChange();
    });
}

}  // namespace OstrelIot::TagCache
