#pragma once

#include "AlertEventPublisher.hpp"
#include "AlertKeyRefusals.hpp"
#include "AlertLogDepth.hpp"
#include "AlertStateChangeHandler.hpp"
#include "AlertSystemVariablesHandler.hpp"
#include "AlertTagUpdateHandler.hpp"
#include "CurrentAlertsStore.hpp"
#include "CurrentValueStore.hpp"
#include "IAlertDAO.hpp"
#include "TextTagValueStore.hpp"
#include "WaitingAlertBounds.hpp"

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::AlertNotifier {

// The ended alerts the notifier reads from the log for the alert lists, at
// its start and when a server asks for all alerts: the newest that fit. A
// session toggling a trigger logs hundreds of alerts a second, and the log
// keeps them for "Alert.LogDepth" days; every one read would be held here,
// in the event that carries them and in the lists' cache. The lists' cache
// keeps 32 MiB of them.
inline constexpr std::size_t LOADED_ENDED_ALERT_BYTES = 8 * 1024 * 1024;

// What one turn of the loop spends on the trigger evaluations of tag
// batches. One tag can feed the triggers of thousands of definitions, and a
// change of it raises or ends that many alerts, each a row of the log: the
// rest is evaluated in the turns after, in order, with the other work of the
// loop (requests, a stop) between them.
inline constexpr std::chrono::steady_clock::duration EVALUATION_TURN = std::chrono::milliseconds(4);
// What the reports of one turn's alerts may hold until they go out with its
// commit: each carries its alert whole (12 KiB with three texts of four
// long values), and 20,000 alerts raised by one tag would be 240 MB. A turn
// ends once they hold this much, with or without a loop to go on in.
inline constexpr std::size_t TURN_REPORT_BYTES = 4 * 1024 * 1024;

// Everything the alert notifier core works with, wired once per start.
struct AlertNotifierParts {
    std::shared_ptr<IBroker> broker;
    ConfigurationMap configuration;
    std::unique_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<IFileHandling> fileHandling;
    std::shared_ptr<IAlertDAO> alertDao;
    std::shared_ptr<ServiceAsioHandler> serviceAsioHandler;
    std::unique_ptr<IAlertTagUpdateHandler> updateHandler;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<CurrentValueStore> currentValues;
    std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler;
    std::shared_ptr<IAlertSystemVariablesHandler> systemVariables;
    std::shared_ptr<TextTagValueStore> textValues;
    std::shared_ptr<AlertEventPublisher> publisher;
    // What the ended alerts loaded from the log may hold in memory; the log
    // keeps the older ones.
    std::size_t loadedEndedAlertBytes = LOADED_ENDED_ALERT_BYTES;
    // Shared with the update handler, which makes room before each alert.
    std::shared_ptr<WaitingAlertBounds> waitingBounds;
    // What one turn of the retention pass may spend deleting.
    std::chrono::steady_clock::duration retentionTurn = RETENTION_TURN;
    // What one turn spends on trigger evaluations (EVALUATION_TURN).
    std::chrono::steady_clock::duration evaluationTurn = EVALUATION_TURN;
    // What a turn's reports may hold (TURN_REPORT_BYTES).
    std::size_t turnReportBytes = TURN_REPORT_BYTES;
};

// The coordinator of the alert notifier: takes the definitions, loads the
// stored alerts, routes every tag update to language, texts,
// acknowledgement, disable and trigger handling, carries out the operator's
// requests and deletes old alerts. Lives on the "alert-notifier" thread.
class AlertNotifier {
public:
    explicit AlertNotifier(AlertNotifierParts parts);

    // Takes the list as the store holds it (CurrentAlertsStore::DefinitionList).
    void setAlertDefinitionList(CurrentAlertsStore::DefinitionList definitions);
    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions);
    void onTagsUpdated(TagUpdateBatch const& batch);
    void onTagDefinitionsUpdated(TagDefinitionList const& list);
    // done hears what became of the request once the rows it changed are
    // on the disk: an operator's request comes on its own, never inside a
    // tag batch, so its changes are committed before it returns, and done
    // runs on the loop (without one, on the log's syncing thread) once the
    // sync behind them has ended.
    void acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment,
                     IAlertService::Changed const& done = {});
    void setGone(std::vector<AlertRequest> const& requests, IAlertService::Changed const& done = {});
    std::vector<Alert> getActiveAlarms() const;
    std::vector<Alert> getAllCurrentAlarms() const;
    std::vector<Alert> getAllAlarms();
    // Reads the retention period; the passes start once the current alerts
    // are loaded, so that none of them is deleted at start.
    void startDeleter();
    // One retention pass, then the next is armed on the loop: the alerts
    // past the retention period, and, while the log must make room
    // (IAlertDAO::makeRoom), its oldest ended alerts. A pass deletes
    // nothing while the current alerts are unknown (the last definitions
    // could not be taken): an alert that has gone but still waits for the
    // operator is known as such only from them.
    void deleteOldAlerts();
    // Evaluates again, in one batch, the definitions whose last change the
    // alert log could not store; runs a second after such a failure, for as
    // long as one waits.
    void retryEvaluations();

    ConfigurationMap const& getConfiguration() const { return parts.configuration; }
    std::uint32_t getDeleteDays() const { return deleteDays; }

private:
    // A tag batch taken by the loop and how far its evaluation has come.
    struct BatchInProgress {
        TagUpdateBatch batch;
        std::size_t update = 0;
        std::size_t element = 0;
        std::size_t input = 0;
        // The element's trigger inputs are under way: what comes before them
        // (texts, acknowledgement, disable) is done.
        bool resumed = false;
    };
    // Works through the batches taken, in order, within a turn; the rest in
    // the next turns.
    void evaluateBatches();
    // True once the batch is done; false when the turn ended first (its
    // time, if any, or the bytes of its reports).
    bool handleTagUpdates(BatchInProgress& at, std::optional<std::chrono::steady_clock::time_point> turnEnd);
    void checkNewLanguageId(TagUpdate const& update);
    void checkForDisableTag(std::uint64_t number, TagValue const& value);
    void checkForAcknowledgementTag(std::uint64_t number, TagValue const& value);
    void handleAcknowledgementStateTag(AlertDefinition const& definition);
    AlertDefinition const* definitionOf(std::uint64_t number) const;
    void checkIfAlertIsActive(Alert& alert) const;
    // How a read of the log hands on the alerts that have not ended.
    enum class ReadBack {
        // Into the store alone, as memory goes back to the log: the ended
        // alerts are passed over.
        Store,
        // Into the store, and listed with the ended ones that fit the
        // budget: the answer to a server leaves this thread.
        StoreAndList,
        // Listed with the ended ones, their places in `open`, for the caller
        // to move into the store once the list has done its work.
        ListThenStore,
    };
    // Walks the log; the alerts listed, newest first.
    std::vector<Alert> readCurrentAlertsFromDatabase(ReadBack readBack, std::vector<std::size_t>* open = nullptr);
    // The store holds what the log holds: the active list follows, and the
    // ends the walk decided are written.
    void currentAlertsRead();
    OpenAlertKinds openAlertKinds() const;
    void initCurrentAlertsFromDatabase();
    // The display tags of the definitions that have a current alert.
    std::set<std::string> displayedTags() const;
    // Switches off those of `shown` that no current alert keeps on now.
    void switchOffDisplaysLeftOn(std::set<std::string> shown);
    // Switches on the display tags of the definitions that have a current
    // alert.
    void showDisplays();
    // `list`, when given, is taken again a second later.
    void definitionsFailed(std::exception const& error, CurrentAlertsStore::DefinitionList list = nullptr);
    // A list the log could not take (another program's lock) is taken again
    // every second until it is, or a newer list comes.
    void retryDefinitions();
    // The replay of the current values of every tag the definitions watch.
    void readCurrentTagValues();
    void readNamedTags(std::map<std::string, std::string> named);
    // Of each name the texts show, and of "__Alert_Language", the id of the
    // first tag of that name, as a search through all tags would find it.
    std::map<std::string, std::string> namedTagIds() const;
    // The decimals of the tags the texts show, by name, for the texts'
    // numbers: of the tag namedTagIds takes for each name.
    void takeDecimalCounts();
    // The ids of the watched tags and of the named ones.
    std::vector<std::string> watchedTagIds(std::map<std::string, std::string> const& named) const;
    template <class Visit>
    void forEachGlobalTag(Visit const& visit) const;
    void readDeleteDays();
    void armDeleter(unsigned long long afterMs);
    void recoverFromLostBatch(std::vector<TagUpdate> const& updates);
    // Memory goes back to the current alerts the database holds.
    void restoreCurrentAlerts();
    template <class Work>
    bool inOneBatch(Work const& work, char const* what);
    void armRetry();
    // Writes the next batch of the ends that the last walk through the log
    // decided, and arms the one after it.
    void endWaitingInLog();
    // The keys whose Number is the definition of their Instance; the others
    // are refused with a warning naming the change. Keys of no alert at all
    // are refused too: they would change nothing.
    std::vector<AlertRequest> matchingKeys(std::vector<AlertRequest> const& requests, char const* change,
                                           AlertKeyRefusals& refusals) const;
    // The refusal of the request, empty when every key was acted on.
    std::string acknowledgeKeys(std::vector<AlertRequest> const& keys, std::optional<std::string> const& comment);
    std::string setGoneKeys(std::vector<AlertRequest> const& keys);
    void answerOnceSynced(std::string refusal, IAlertService::Changed const& done);

    AlertNotifierParts parts;
    bool definitionsSet = false;
    bool currentAlertsKnown = false;
    std::uint32_t deleteDays = 0;
    bool deleterRunning = false;
    bool retryArmed = false;
    CurrentAlertsStore::DefinitionList definitionsToRetry;
    bool definitionsRetryArmed = false;
    std::uint64_t definitionTries = 0;
    AlertLogDepth logDepth;
    // Reused for the element ids of every tag batch.
    std::string elementKey;
    std::string textKey;
    // The snapshots the replay and the alert texts read: an older value
    // taken after the newer one would end an alert and raise a second one.
    // Only the elements the definitions watch are noted.
    TagSnapshotGuard snapshot;
    // The alerts of the log that the last walk found waiting past the
    // limits, to be ended in it; they are in no list in memory. Only a log
    // written before the limits holds more than a few: 8 bytes each, gone
    // as they are written.
    std::vector<std::uint64_t> toAcknowledge;
    std::vector<std::uint64_t> toComment;
    bool endingArmed = false;
    // The last tag definitions; none before the first list.
    TagDefinitionList tagDefinitions;
    // New alert definitions came before any tag definitions: their replay
    // waits for the first list.
    bool replayWaiting = false;
    // The ids namedTagIds gave when the named tags were read last; none
    // before the first read and after a change of the alert definitions.
    std::optional<std::map<std::string, std::string>> namedTagsRead;
    // The batches taken whose evaluation goes on in the next turns, oldest
    // first, and what they keep alive (TagBatchesWaiting::bytesOf): past
    // the holder's bound they are finished at once, in the turn that brings
    // the next.
    std::deque<BatchInProgress> batchesInProgress;
    std::size_t batchesInProgressBytes = 0;
    bool evaluationArmed = false;
    // Comments come from clients, as often as they like.
    LogRepeatLimiter refusedComments;
};

}  // namespace OstrelIot::AlertNotifier
