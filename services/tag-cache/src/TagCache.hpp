#pragma once

#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/TagBatchesWaiting.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/WriteTagRequest.hpp"
#include "SystemTags.hpp"
#include "TagTable.hpp"

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot {
class IBroker;
}

namespace OstrelIot::TagCache {

// The value batches handed to the cache and not yet in its table, in the
// order they came. Every subscriber gets a driver's batch at once, the
// operator server too, which hands it on to the screens; a slice of the
// refresh built from the table before the cache took that batch would reach
// them after it and put the older values back on the screens. So the cache
// takes what waits here before a slice is built and looks again once it is
// built. The slice is handed out without a lock held: a subscriber may wait
// for a publisher (the message buffer publishes under its own lock), which
// could then wait for the cache. What stays open is a batch that comes
// between that last look and the handing out, a few instructions.
// Thread-safe: put on the publishers' threads, taken on the cache's. No value
// is lost: the table holds the newest value of each element, so past the
// bound (a loop held by a long step, a slow machine) the batches are merged
// to that per element (TagBatchesWaiting), every state included (a lost
// connection's value replaces the last good one).
class BatchesWaiting : public TagBatchesWaiting {
public:
    explicit BatchesWaiting(std::size_t byteBound = MAX_HELD_BYTES)
        : TagBatchesWaiting("tag-cache", {ANY_VALUES, byteBound}) {}
};

// The tag cache's logic: the table of values, the publication of every change
// it makes, and the two system variables. Runs only on the service's thread.
class TagCache {
public:
    // Tags holding constants; never writable.
    static inline std::set<std::string> const& STATIC_TAGS = TagHelper::DEFAULT_VARIABLES;

    TagCache(std::shared_ptr<ServiceAsioHandler> handler, std::shared_ptr<IBroker> const& broker,
             ConfigurationMap configuration,
             std::shared_ptr<BatchesWaiting> batchesIn = std::make_shared<BatchesWaiting>());

    // The refresh of every global element after a definitions event goes
    // out in batches of about this many bytes. A project near the element
    // limit holds a million of them: made and handed on at once, they held
    // this loop (and every write waiting behind it) for a second per
    // definition change, and each change's copy stayed while the slowest
    // subscriber worked through it.
    static constexpr std::size_t REFRESH_SLICE_BYTES = 1024 * 1024;
    // Slices of the refresh that subscribers may hold at once: the next is
    // made only once an earlier one is let go, so that subscribers that fall
    // behind make the refresh wait instead of the process hold it in full.
    static constexpr std::size_t REFRESH_SLICES_OUT = 2;
    // A subscriber may keep a batch on purpose (a screen whose values are
    // being read keeps the batches since): a slice held longer than this no
    // longer holds the refresh back.
    static constexpr std::chrono::milliseconds REFRESH_PATIENCE{100};
    // How often a slice is built again for batches that came meanwhile.
    static constexpr int REFRESH_SLICE_TRIES = 3;

    // A new list is taken into the table in steps of at most this many
    // definitions and elements made, one per turn of the loop, with the
    // writes and batches that came meanwhile between two: 45,000 new tags
    // in one step held the loop for a second and more.
    static constexpr std::size_t DEFINITIONS_PER_STEP = 512;
    static constexpr std::size_t ELEMENTS_PER_STEP = 65'536;
    // Values of tags that only the list being taken in defines wait for its
    // last step (TagTable::apply) within this many bytes: the drivers send
    // the first values of a whole project as its list comes in, some
    // 150 bytes a tag. Past it the rest of the list goes in at once, as a
    // write of a new tag makes it: a long turn, but no value lost.
    static constexpr std::size_t HELD_UPDATE_BYTES = 8 * 1024 * 1024;
    // Whether a reading may be answered now: not while a list is being taken
    // in, whose last step it waits for (as it waited behind the one long
    // step before) while the loop goes on between the steps. A newer list
    // begun meanwhile starts the walk again, and a stream of them (a script
    // that changes definitions as fast as it can) would hold the reader for
    // ever: past this many lists, the one it finds goes in at once.
    // `waitedFor` is the reader's own, 0 until it waits.
    static constexpr std::uint64_t LISTS_A_READING_WAITS_FOR = 4;
    bool readable(std::uint64_t& waitedFor);
    // The same for a reading of named tags, which waits only when it names
    // a tag that the list being taken in brings: one of the tags in force
    // (a screen's, a logger's, an alert's) is answered between the steps,
    // from the list in force, as the writes of those tags are. `looked` is
    // the reader's own: whether it names such a tag is looked up once per
    // list.
    struct NamedReading {
        std::uint64_t waitedFor = 0;
        std::uint64_t lookedAt = 0;
        bool namesComing = false;
    };
    bool readable(NamedReading& looked, std::vector<TagElements> const& elements);

    // Rebuilds the entries and refreshes every subscriber with every global
    // entry, also when nothing changed; then the system variables. The first
    // slice goes out at once, the rest one per turn of the loop; a newer
    // event starts the refresh again from the first entry. A list larger
    // than a step is taken in over several turns, and is in force (and
    // `inForce` called) after the last; a newer list meanwhile takes its
    // place, and both callbacks wait for it.
    void onTagDefinitionsUpdated(TagDefinitionList const& definitions, std::function<void()> inForce = {});
    void onTagsUpdated(TagUpdateBatch const& batch);
    // Takes every batch that waits for the cache into the table.
    void takeWaitingBatches();
    // Each write's text within the room it took when it was queued
    // (WriteOrderBounds::textBytesOf) is not refused for the texts budget.
    // The accepted writes go out as one batch; their values are taken over,
    // so a large text is not copied on its way into the table. A client's write of a tag the
    // system owns is dropped, as a write of a constant is.
    void writeTags(std::vector<WriteTagRequest> requests);
    void setSystemTags(std::string const& owner, std::vector<std::string> tagIds) {
        systemTags.set(owner, std::move(tagIds));
    }
    std::vector<Tag> readAll(std::optional<std::uint32_t> sessionId);

    // A reading of named elements (whole tags are read as ranges of every
    // element, the project's list of every tag as such ranges of every
    // tag) takes at most this many bytes of values,
    // or looks up this many ranges, per turn of the loop. A screen may
    // name 100,000 elements and every screen of a server registers at
    // once: read in one turn, a reading of long texts or many tags held
    // the loop, and every write and batch behind it, for tens of
    // milliseconds. A step of this size takes about a millisecond.
    static constexpr std::size_t READ_STEP_BYTES = 256 * 1024;
    static constexpr std::size_t READ_STEP_RANGES = 2048;
    // One step of such a reading; true once every range is read.
    bool readElements(std::optional<std::uint32_t> sessionId, std::vector<TagElements> const& wanted,
                      TagTable::ElementPosition& at, std::vector<Tag>& into);
    // The steps taken by readings since the start: a reading that went in
    // one turn takes one.
    std::uint64_t readSteps() const { return stepsRead; }
    void onSessionClosed(std::uint32_t sessionId);

    // What the texts of the global entries hold.
    std::size_t globalTextBytes() const { return table.globalTextBytes(); }
    std::optional<std::size_t> singleText(std::string const& id) const { return table.singleText(id); }
    std::unordered_map<std::string, std::size_t> singleTexts() const { return table.singleTexts(); }
    // What the sessions' copies of local tags hold, and what a first copy of
    // each internal local tag costs.
    std::size_t localCopyBytes() const { return table.localCopyBytes(); }
    std::unordered_map<std::string, std::size_t> localCopyCosts() const { return table.localCopyCosts(); }
    // Told once a driver's values changed what the texts of the global
    // entries hold, and after every list put in force (`listChanged`); the
    // writes' own changes their queue learns as it gives back their room.
    void onTextsChanged(std::function<void(TagCache const&, bool listChanged)> told) { textsChanged = std::move(told); }

    // Whether a definitions event came since the start.
    bool hasDefinitions() const { return definitionsIn; }
    std::string const& getCurrentTimeTagDefId() const { return currentTimeTagDefId; }
    ConfigurationMap const& getConfiguration() const { return configuration; }

private:
    void publish(std::vector<TagUpdate> updates);
    // The next step of the list being taken in, and what follows its last.
    void takeDefinitions();
    // The rest of the list in one step, for what cannot wait for the turns.
    void takeRestOfDefinitions();
    // Takes the rest of the list when the values kept for it pass their bound.
    void boundHeldUpdates();
    void definitionsTaken();
    // Publishes the next slice of the refresh when few enough are held, and
    // asks the loop for the one after.
    void refreshSlice();
    // Asks the loop for the next slice, once.
    void continueRefresh();
    // Continues a refresh that waits for subscribers to let a slice go.
    void wakeRefresh();
    void writeSystemVariable(std::string const& id, TagValue const& value);
    void emitTimeChange();
    // Calls textsChanged for a new list, or when the texts held changed
    // since it was called.
    void tellTexts(bool listChanged);

    ConfigurationMap const configuration;
    std::shared_ptr<ServiceAsioHandler> const handler;
    std::shared_ptr<BatchesWaiting> const batchesIn;
    // Taken once: the broker hands out the same proxy on every call.
    std::shared_ptr<ITagUpdatedHandler> const tagUpdated;
    TagTable table;
    SystemTags systemTags;
    LogRepeatLimiter systemTagRefusals;
    std::string currentTimeTagDefId;
    // One timer chain at most: a definitions event that brings the time
    // variable back while a tick is still pending must not start a second.
    bool timeTickPending = false;
    // Where the refresh stands; none when it is done.
    std::optional<TagTable::GlobalPosition> refresh;
    struct SliceOut {
        std::weak_ptr<std::vector<TagUpdate> const> batch;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<SliceOut> slicesOut;
    bool refreshPosted = false;
    bool waitingForRelease = false;
    bool patienceArmed = false;
    // A slice let go after the cache has ended asks nothing of it.
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
    bool definitionsIn = false;
    bool takingPosted = false;
    std::vector<std::function<void()>> whenInForce;
    std::uint64_t stepsRead = 0;
    std::function<void(TagCache const&, bool)> textsChanged;
    std::size_t textsTold = 0;
};

}  // namespace OstrelIot::TagCache
