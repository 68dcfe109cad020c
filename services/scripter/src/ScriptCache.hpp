#pragma once

#include "ScriptTypes.hpp"
#include "TaskPool.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/BatchPositions.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/core/WriteTagRequest.hpp"

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::Scripter {

// One scope's tags by id.
using ScopeTags = std::unordered_map<std::string, std::shared_ptr<Tag>>;

// The script engine's copy of tag values: one map per scope (0 global, else
// an operator session). Global tags are shared objects between the scopes, so
// a global update is applied once however many sessions run scripts.
struct ScriptTagValueCache {
    std::map<SessionId, ScopeTags> sessions;
    TagDefinitionIndex definitions;
    // The global tags by position in the last batches; cleared whenever the
    // scopes change.
    BatchPositions<Tag> recentGlobal;

    // The global tags it gives a value first are noted with the snapshot.
    void setTagCacheFromTagList(SessionId session, std::vector<Tag> const& tags, TagSnapshotGuard& snapshot);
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

    ConfigurationMap getServiceConfig() const { return configuration; }
    void startNew();
    void setTaskDefinitions(std::vector<TaskDefinition> const& definitions);
    bool stopCurrent();
    // From any thread, a stop's: see IScriptContext.
    void requestStop() { pool->requestStop(); }
    bool holdRuns() { return pool->holdRuns(); }
    void onTagsUpdated(TagUpdateBatch const& updates);
    void onTagDefinitionsUpdated(TagDefinitionList const& definitions);
    void startTask(TaskEntry entry, SessionId session);
    void stopTask(TaskEntry const& entry, SessionId session);
    void stopTasks(SessionId session);
    void endSession(SessionId session);

    TagValue getTagValue(std::string const& uniqueTagId, SessionId session) override;
    bool setTagValue(std::string const& uniqueTagId, TagValue const& value, SessionId session) override;
    bool registerTagIds(std::vector<std::string> const& ids, SessionId session) override;
    bool getTagValues(std::unordered_map<std::string, TagValue>& values, SessionId session) override;
    bool setTagValues(std::unordered_map<std::string, TagValue> const& values, SessionId session) override;

    TaskPool& taskPool() { return *pool; }
    ScriptTagValueCache const& tagValueCache() const { return cache; }

private:
    ScopeTags* scope(SessionId session);
    // Checks a script's write, adds it to the requests and keeps the value
    // in the scope's cache; false when the scope does not hold the element
    // (the write still goes) or the write is refused.
    bool prepareWrite(std::string const& uniqueTagId, TagValue const& value, SessionId session,
                      std::vector<WriteTagRequest>& requests);
    std::filesystem::path basePath() const;

    ConfigurationMap configuration;
    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    // A script reading a tag after its scope was filled must not see an
    // older value from a batch that waited behind that snapshot.
    TagSnapshotGuard snapshot{loop};
    ScriptTagValueCache cache;
    std::shared_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<TaskPool> pool;
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
    // Scripts write as fast as they loop.
    LogRepeatLimiter refusedWrites;
};

}  // namespace OstrelIot::Scripter
