/*
 * Serves the tag cache's interfaces without storing a tag. Writes, updates and closed sessions go
 * to the observer and end there, so a read that follows a write still gives an empty list. To let
 * code under test see tags, a test sets the answer of the read operation that the code uses, as
 * each has its own name.
 */
#pragma once

#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the tag cache: holds no tags.
class TagCacheStandin : public StandinService,
                        public ITagService,
                        public ITagCacheService,
                        public ITagUpdatedHandler,
                        public ITagDefinitionUpdatedHandler,
                        public ISessionClosedHandler {
public:
    static std::shared_ptr<IService> create() { return std::shared_ptr<TagCacheStandin>(new TagCacheStandin); }

    void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                  std::optional<std::uint64_t> sessionId) override {
        // The session is recorded as an optional of std::uint64_t, while the reads below use
        // std::uint32_t. A test has to name the exact type when it unpacks the tuple, or
        // std::any_cast fails.
        calls.call("writeTag", tagId, value, index, sessionId);
    }
    bool writeTags(std::vector<WriteTagRequest> const& requests) override {
        calls.call("writeTags", requests);
        // Fixed to true, also for an empty list of requests or for tags nobody has defined.
        return true;
    }
    bool hasImport() override { return calls.answer("hasImport", false); }
    std::vector<TagDefinition> import(std::string const& content) override {
        return calls.answer("import", std::vector<TagDefinition>{}, content);
    }
    std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) override {
        return calls.answer("readAll", std::vector<Tag>{}, sessionId);
    }
    std::vector<Tag> read(std::optional<std::uint32_t> const& sessionId,
                          std::vector<std::string> const& tagIds) override {
        // tagIds does not filter a set answer: a test that sets tags A and B gets both back even
        // when only A is asked for.
        return calls.answer("read", std::vector<Tag>{}, sessionId, tagIds);
    }
    std::vector<Tag> readElements(std::optional<std::uint32_t> const& sessionId,
                                  std::vector<TagElements> const& elements) override {
        // Looks up the answer for "readElements" alone; one set for "read" has no effect here.
        return calls.answer("readElements", std::vector<Tag>{}, sessionId, elements);
    }
    void setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) override {
        calls.call("setSystemTags", owner, tagIds);
    }
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    // Only passed on: answers set for a session's reads stay as they are after it closes.
    void onSessionClosed(std::uint32_t sessionId) override { calls.call("onSessionClosed", sessionId); }

private:
    // Service name and display name differ here, "tag-cache" against "telemetry-cache", so a
    // lookup by one does not match the other.
    TagCacheStandin() : StandinService("tag-cache", "telemetry-cache", "Telemetry") {}
};

}  // namespace OstrelIot::Standins
