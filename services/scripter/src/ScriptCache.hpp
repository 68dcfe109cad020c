#pragma once

#include "ScriptTypes.hpp"
#include "TaskPool.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/BatchPositions.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/LocalTagCopies.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/core/WriteTagRequest.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot::Scripter {

// The global scope's tags by id.
using ScopeTags = std::unordered_map<std::string, std::shared_ptr<Tag>>;

// The script engine's copy of tag values. The global tags are one shared
// object each, read the same by every scope, so a global update is applied
// once however many sessions run scripts. An operator session's scope adds
// only its values of the session-local tags, kept as the tag cache keeps
// them (LocalTagCopies): the elements the session wrote, within one byte
// budget for all sessions. A whole copy of every local tag per session would
// be megabytes for one long local array, and up to a thousand sessions run
// scripts.
//
// A scope holds the tags its scripts named, each read once from the tag
// cache when first named and then kept current by the batches: a copy of
// every tag of a project near the element limit would cost seconds of both
// loops and some 70 MB, whatever the scripts read.
struct ScriptTagValueCache {
    ScopeTags global;
    // Whether the global scope was registered; a session's registration
    // fills it too, with the global tags it read.
    bool globalScope = false;
    // The operator sessions that registered, with the local tags read for
    // each.
    std::map<SessionId, std::unordered_set<std::string>> sessions;
    LocalTagCopies locals;
    TagDefinitionIndex definitions;
    // The global tags by position in the last batches; cleared whenever the
    // global scope changes.
    BatchPositions<Tag> recentGlobal;

    // Registers the scope; the ids of the tags named by the element ids
    // ("<tag id>_<index>") that the scope does not hold yet, each once.
    std::vector<std::string> toRead(SessionId session, std::vector<std::string> const& elementIds);
    // Takes the tags read for a scope. The global tags it gives a value
    // first are noted with the snapshot. False when the session's local
    // values passed the budget: those past it read as the tag's default.
    bool takeRead(SessionId session, std::vector<Tag> const& tags, TagSnapshotGuard& snapshot);
    bool hasScope(SessionId session) const {
        return session == GLOBAL_SESSION ? globalScope || !global.empty() : sessions.contains(session);
    }
    // The definition of a session-local tag as a session sees it, or null.
    TagDefinition const* localDefinition(std::string const& id) const;
    // Whether the session read its values of the local tag.
    bool holdsLocal(SessionId session, std::string const& id) const;
    void dropSession(SessionId session);
    void clear();
    // After a definition list: the global values of the ids that stay
    // global are kept; the sessions' scopes are read anew.
    void keepDefinedGlobals();
};

// The hub of the script engine on the scripter thread: tag values per scope
// for the scripts, their tag writes towards the tag service, and the task
// pool's tasks.
class ScriptCache final : public IScriptTagUpdate {
public:
    ScriptCache(std::shared_ptr<IBroker> broker, ConfigurationMap configuration,
                std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<ServiceAsioHandler> loop,
                std::unique_ptr<TaskPool> taskPool);
    ~ScriptCache() override;

    // How long a task list waits for the start's first tag definitions.
    static constexpr std::chrono::seconds TAG_DEFINITIONS_WAIT{10};

    ConfigurationMap getServiceConfig() const { return configuration; }
    void startNew();
    // The tasks start once the tag definitions of this start are in.
    void setTaskDefinitions(std::vector<TaskDefinition> const& definitions);
    bool stopCurrent();
    // From any thread, a stop's: see IScriptContext.
    void requestStop() { pool->requestStop(); }
    bool holdRuns() { return pool->holdRuns(); }
    void onTagsUpdated(TagUpdateBatch const& updates);
    void onTagDefinitionsUpdated(TagDefinitionList const& definitions);
    // `place`, when given, is held by the task while it lives
    // (CyclicTaskPlaces).
    void startTask(TaskEntry entry, SessionId session, std::shared_ptr<void const> place = nullptr,
                   CallOutcomePtr outcome = nullptr);
    void stopTask(TaskEntry const& entry, SessionId session);
    void stopTasks(SessionId session);
    void endSession(SessionId session);

    TagValue getTagValue(std::string const& uniqueTagId, SessionId session) override;
    bool setTagValue(std::string const& uniqueTagId, TagValue const& value, SessionId session) override;
    bool registerTagIds(std::vector<std::string> const& ids, SessionId session) override;
    bool getTagValues(std::unordered_map<std::string, TagValue>& values, SessionId session) override;
    bool setTagValues(std::unordered_map<std::string, TagValue> const& values, SessionId session) override;

    // What the sessions' values of local tags may hold together (by default
    // the tag cache's own budget, LocalTagCopies::BUDGET).
    void setLocalCopyBudget(std::size_t bytes) { cache.locals.setBudget(bytes); }

    TaskPool& taskPool() { return *pool; }
    ScriptTagValueCache const& tagValueCache() const { return cache; }

private:
    // The element's value as the scope holds it, without reading anything.
    TagValue heldValue(std::string const& tagId, std::uint32_t index, SessionId session) const;
    TagValue getLocalValue(TagDefinition const& definition, std::uint64_t index, SessionId session) const;
    // Checks a script's write, adds it to the requests and keeps the value
    // in the scope's cache; false when the scope does not hold the element
    // (the write still goes) or the write is refused.
    bool prepareWrite(std::string const& uniqueTagId, TagValue const& value, SessionId session,
                      std::vector<WriteTagRequest>& requests);
    bool setLocalValue(TagDefinition const& definition, TagValue value, std::uint64_t index, SessionId session,
                       std::vector<WriteTagRequest>& requests);
    // Hands a run's writes to the tag service as one order; raises when it
    // is refused (see the definition).
    void sendWrites(std::vector<WriteTagRequest> const& requests);
    void logLocalBudget(std::string_view what, std::string const& tagId, std::uint64_t index, SessionId session);
    std::filesystem::path basePath() const;
    void startTasks(TaskDefinition const& definition);
    void startWaitingTasks();

    ConfigurationMap configuration;
    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    // A script reading a tag after its scope was filled must not see an
    // older value from a batch that waited behind that snapshot.
    TagSnapshotGuard snapshot{loop};
    ScriptTagValueCache cache;
    std::shared_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<TaskPool> pool;
    // The task list that waits for the first tag definitions of the start.
    std::optional<TaskDefinition> tasksWaiting;
    bool tagDefinitionsIn = false;
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
    // Scripts write as fast as they loop.
    LogRepeatLimiter refusedWrites;
    // Values of local tags past the budget come with every batch.
    LogRepeatLimiter localsLeftOut;
};

}  // namespace OstrelIot::Scripter
