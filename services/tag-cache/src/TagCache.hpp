#pragma once

#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/WriteTagRequest.hpp"
#include "SystemTags.hpp"
#include "TagTable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace OstrelIot {
class IBroker;
}

namespace OstrelIot::TagCache {

// The tag cache's logic: the table of values, the publication of every change
// it makes, and the two system variables. Runs only on the service's thread.
class TagCache {
public:
    // Tags holding constants; never writable.
    static inline std::set<std::string> const& STATIC_TAGS = TagHelper::DEFAULT_VARIABLES;

    TagCache(std::shared_ptr<ServiceAsioHandler> handler, std::shared_ptr<IBroker> const& broker,
             ConfigurationMap configuration);

    // Rebuilds the entries and publishes every global entry, also when
    // nothing changed, so that every subscriber refreshes after a definition
    // change; then the system variables.
    void onTagDefinitionsUpdated(TagDefinitionList const& definitions);
    void onTagsUpdated(TagUpdateBatch const& batch);
    // The accepted writes go out as one batch; their values are taken over,
    // so a large text is not copied on its way into the table. A client's write of a tag the
    // system owns is dropped, as a write of a constant is.
    void writeTags(std::vector<WriteTagRequest> requests);
    void setSystemTags(std::string const& owner, std::vector<std::string> tagIds) {
        systemTags.set(owner, std::move(tagIds));
    }
    std::vector<Tag> readAll(std::optional<std::uint32_t> sessionId);
    std::vector<Tag> read(std::optional<std::uint32_t> sessionId, std::vector<std::string> const& ids);
    void onSessionClosed(std::uint32_t sessionId);

    // Whether a definitions event came since the start.
    bool hasDefinitions() const { return definitionsIn; }
    std::string const& getCurrentTimeTagDefId() const { return currentTimeTagDefId; }
    ConfigurationMap const& getConfiguration() const { return configuration; }

private:
    void publish(std::vector<TagUpdate> updates);
    void writeSystemVariable(std::string const& id, TagValue const& value);
    void emitTimeChange();

    ConfigurationMap const configuration;
    std::shared_ptr<ServiceAsioHandler> const handler;
    // Taken once: the broker hands out the same proxy on every call.
    std::shared_ptr<ITagUpdatedHandler> const tagUpdated;
    TagTable table;
    SystemTags systemTags;
    LogRepeatLimiter systemTagRefusals;
    std::string currentTimeTagDefId;
    // One timer chain at most: a definitions event that brings the time
    // variable back while a tick is still pending must not start a second.
    bool timeTickPending = false;
    bool definitionsIn = false;
};

}  // namespace OstrelIot::TagCache
