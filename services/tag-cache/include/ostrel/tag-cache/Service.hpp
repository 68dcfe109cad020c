#pragma once

#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TagCache {

class TagCache;
class WriteQueue;
class BatchesWaiting;

// The tag cache service "tag-cache": the current value of every tag. It only
// moves calls onto its own thread, where the core lives.
class Service : public ServiceBase,
                public ITagService,
                public ITagCacheService,
                public ITagUpdatedHandler,
                public TagDefinitionListHandler,
                public ISessionClosedHandler {
public:
    static std::shared_ptr<IService> create();
    Service();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "tag-cache"; }
    std::string serviceDisplayName() const override { return "telemetry-cache"; }
    std::string moduleName() const override { return "Telemetry"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override;

    // Waits up to 10 s for the start, then "Service not started". Every tag
    // in one turn of the loop, all writes and batches waiting meanwhile (a
    // million elements: some 70 MB and 300 ms): for tests and tools; a
    // request or an event reads what it lists through readElements.
    std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) override;
    // Every element of the named tags, in the steps of readElements.
    std::vector<Tag> read(std::optional<std::uint32_t> const& sessionId,
                          std::vector<std::string> const& tagIds) override;
    // In steps of the loop, each one turn with whatever came meanwhile
    // (writes, batches) between it and the next.
    std::vector<Tag> readElements(std::optional<std::uint32_t> const& sessionId,
                                  std::vector<TagElements> const& elements) override;
    void setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) override;
    void tagsUpdated(TagUpdateBatch const& updates) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;
    void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                  std::optional<std::uint64_t> sessionId) override;
    // False when the queue refused the order (see WriteOrderBounds).
    bool writeTags(std::vector<WriteTagRequest> const& requests) override;
    void onSessionClosed(std::uint32_t sessionId) override;
    bool hasImport() override { return false; }
    std::vector<TagDefinition> import(std::string const&) override { return {}; }

    // What one drain applies of one writer: about a millisecond of the
    // cache's work on a small board, the longest another writer's write
    // waits behind a flooding one.
    static constexpr std::size_t WRITES_PER_WRITER_AND_DRAIN = 1024;

private:
    bool queueWrites(std::vector<WriteTagRequest> requests);
    void drainWrites(TagCache& core);
    std::vector<Tag> readInSteps(std::optional<std::uint32_t> const& sessionId,
                                 std::vector<TagElements> const& elements);
    // Applies every queued write, for a step that comes after them.
    void takeWaitingWrites(TagCache& core);
    void takeDefinitions(TagCache& core, TagDefinitionList definitions);
    // Hands queued writes to the core, after the list that waits is begun.
    // `localRoom`: the room of the sessions' copies the writes took.
    void writeQueued(TagCache& core, std::vector<WriteTagRequest> requests, std::size_t localRoom);

    // Before the runtime: its loop, which drains the queue, ends first.
    std::unique_ptr<WriteQueue> const writes;
    // Value batches not yet in the table, shared with the core.
    std::shared_ptr<BatchesWaiting> const batchesIn;
    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    // The drivers' tags of the newest list given, whose writes the table
    // ignores (TagTable::write): the queue neither holds an order's writes
    // of them nor refuses an order for them. A driver takes such a write
    // and sends it to its device; refused here for the room of the cache's
    // own texts, it was answered "not written" all the same. Read on every
    // writer's thread, so replaced whole under the lock.
    struct DeviceTags {
        TagDefinitionList list;
        // Per id of the list, whether it is a driver's (the first of a
        // repeated id counts, as in the table).
        std::unordered_map<std::string_view, bool> ofDriver;
        bool any = false;
        bool contains(std::string const& id) const {
            auto const found = ofDriver.find(id);
            return found != ofDriver.end() && found->second;
        }
    };
    std::shared_ptr<DeviceTags const> deviceTags() const;
    mutable std::mutex deviceTagsMutex;
    std::shared_ptr<DeviceTags const> newestDeviceTags;
    LogRepeatLimiter refusals;
    ServiceRuntime<TagCache> runtime;
};

// The composition root of the tag cache.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::TagCache
