#pragma once

#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/core/BatchPositions.hpp"
#include "ostrel/core/LocalTagCopies.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OstrelIot::TagCache {

// Whether the cache keeps the tag's value itself: a driver's tag is the
// driver's, which the cache only takes from its batches.
bool isInternal(TagDefinition const& definition);

// The values the tag cache holds: one global entry per tag that is not
// session-local and, per operator session, a copy of each local tag that the
// session has written. Plain data without threads or publishing, so that its
// rules can be tested and measured directly; its owner keeps it on one thread.
//
// An entry's element count is fixed when the entry is made: other services
// hold element ids of the running tag, and a later definition change must not
// move or drop elements under them.
class TagTable {
public:
    // Replaces the definitions (the first of a repeated id counts). Entries
    // whose id is no longer defined are dropped, missing entries of global
    // tags are made from their definitions, and existing entries are kept as
    // they are, whatever else changed in the definition.
    // The table keeps a share of the list, not a copy. A list differs from
    // the one before by a few definitions, one change of the tag editor
    // after another: the ids and entries that stay are kept where they are,
    // and only those that come or go cost an allocation.
    void setDefinitions(TagDefinitionList definitions, TimePoint now);
    void setDefinitions(std::vector<TagDefinition> definitions, TimePoint now);

    // The same in steps: a list of tens of thousands of new tags costs an
    // entry, a slot and their texts each, a second and more of work that in
    // one step held every write and every value waiting behind it. Until the
    // last step the table answers from the list before, as if the new one
    // had not come yet; a newer list begun meanwhile replaces it. A step
    // looks at `definitions` definitions at most and makes at most
    // `elements` elements (one entry at least); it answers whether the list
    // is in force.
    void beginDefinitions(TagDefinitionList definitions);
    bool takeDefinitions(std::size_t definitions, std::size_t elements, TimePoint now);
    bool takingDefinitions() const { return taking.has_value(); }
    // Names the list being taken in (a newer one another name), 0 for none.
    std::uint64_t listBeingTaken() const { return taking ? taking->listed : 0; }
    // Whether the list in force defines the id.
    bool defines(std::string const& id) const { return find(id) != nullptr; }
    // The list in force.
    TagDefinitionList const& definitionList() const { return definitions; }
    // Names whose first definition (in list order) the owner asks for
    // after every list: found by the steps as they go, so that the list in
    // force needs no pass of its own over all its definitions. Before the
    // first list.
    void watchNames(std::vector<std::string> names);
    // The id of the first definition of the list in force with a watched
    // name, or none.
    std::optional<std::string> firstNamed(std::string const& name) const;

    // How far a walk over the global entries has come: the entry (in
    // definition order) and its first element not yet taken. Valid until the
    // next setDefinitions.
    struct GlobalPosition {
        std::size_t entry = 0;
        std::size_t element = 0;
    };
    // The global elements from `at` on as updates with the entries' ids and
    // names, in definition order, until they hold `maxBytes` (the element
    // that passes it included, so one at least); `at` moves past them. An
    // entry larger than that is split over several calls, each part an
    // update of its own.
    std::vector<TagUpdate> globalUpdates(GlobalPosition& at, std::size_t maxBytes) const;
    bool pastGlobals(GlobalPosition const& at) const { return at.entry >= order.size(); }

    // Takes the elements of a value batch into the global entries. Unknown ids
    // and elements beyond an entry's size are skipped; session copies are
    // never touched, whatever session id an update carries.
    // While a list is taken in, an update of an id without a global entry is
    // kept (copied) and applied right after the last step: the drivers have
    // the new list already and send a tag's first value once (they publish
    // on change), so a value of a new tag skipped here would be lost, and the
    // refresh would hand every subscriber the default over it. An id's
    // updates are either all applied at once or all kept, so they land in
    // the order they came; kept ones go in before anything that follows the
    // last step. The owner bounds what is kept (heldUpdateBytes).
    void apply(std::vector<TagUpdate> const& batch);
    // What the kept updates hold, their texts included.
    std::size_t heldUpdateBytes() const { return heldBytes; }
    // Whether the list being taken in defines the id. The first question of
    // a list indexes its ids (a hash per id and a sort, no copy of a text):
    // most lists are never asked, and a list of 45,000 ids costs about a
    // tenth of taking it in at once (bench-tag-cache takein_45000_*), once,
    // instead of a look through the list per question.
    bool takingDefines(std::string const& id);

    // A write of an internal tag. Returns the change to publish, or nothing
    // when the write is refused. Writes of driver tags are left silently to
    // the driver services. A value of another kind than the tag's is
    // converted where the meaning is plain (convertToTagType); unknown ids,
    // elements outside the tag, values that do not convert and session ids
    // that no session can have are refused with a log line. Index and session id arrive in the width of the
    // request, so that a huge one is refused instead of being cut to 32 bits
    // and landing on another element or session. The value is taken over:
    // the entry keeps one copy and the returned change the other.
    // `textRoom`: the room of the texts budget the write took before it came
    // (WriteQueue), which a text up to that size uses instead of asking the
    // budget again: the order it belongs to was answered as taken.
    std::optional<TagUpdate> write(std::string const& id, TagValue value, std::uint64_t index,
                                   std::optional<std::uint64_t> sessionId, TimePoint now, std::size_t textRoom = 0);

    // Sets element 0 of a global entry to the value, stamped now and OK,
    // without any write rule; false when there is no global entry with this id.
    bool setFirstElement(std::string const& id, TagValue const& value, TimePoint now);

    // The global entries and, for a session, its copies followed by fresh
    // default entries of the local tags it has not written.
    std::vector<Tag> readAll(std::optional<std::uint32_t> sessionId, TimePoint now);

    // How far a reading of named elements has come: the range (in the
    // order named) and how many of its elements were taken.
    struct ElementPosition {
        std::size_t range = 0;
        std::uint32_t taken = 0;
    };
    // The named elements (the global entry, else the session's copy, else
    // a local tag's defaults, as readAll has them) from `at` on,
    // appended to `into`, until they hold `maxBytes` (the element that
    // passes it included) or `maxRanges` ranges were looked up; `at` moves
    // past them. A range that follows one of the same tag adds to its Tag.
    // True once every range is read.
    bool readElements(std::optional<std::uint32_t> sessionId, std::vector<TagElements> const& wanted,
                      ElementPosition& at, std::size_t maxBytes, std::size_t maxRanges, TimePoint now,
                      std::vector<Tag>& into);
    // What a reading copies for one element (its own bytes and its text's).
    static std::size_t elementBytes(TagFieldValue const& element);

    // Drops the session's copies and refuses its writes of local tags from
    // then on: other services react to the same end on their own threads
    // (the user management's logout writes the current-user variables for
    // the session, a script of the session may still be running) and their
    // writes come after it; a copy they made would belong to nobody, and
    // would hold its share of the budget until the process ends. Writes
    // that waited for the first definitions meet the end the same way.
    void closeSession(std::uint32_t sessionId, TimePoint now);
    // How long an ended session's id is remembered, and how many ids at
    // most (a few hundred KiB, under a flood of sessions ended by the
    // operator server's cap about 20 s of them): the late writes come
    // within a turn of their writers' loops. Ids are random among 2^31, so
    // that a new session meets a remembered id about once in 130,000
    // sessions at worst, and then only its writes of local tags in that
    // window are refused.
    static constexpr std::chrono::seconds ENDED_SESSION_MEMORY{60};
    static constexpr std::size_t ENDED_SESSIONS_REMEMBERED = 16 * 1024;

    // What the sessions' copies of local tags may hold together. A session
    // copies only the elements it writes, but sessions come and go as
    // browsers like: past the budget a write that adds to them is refused.
    static constexpr std::size_t LOCAL_COPY_BUDGET = LocalTagCopies::BUDGET;
    void setLocalCopyBudget(std::size_t bytes) { sessions.setBudget(bytes); }
    std::size_t localCopyBytes() const { return sessions.bytes(); }
    // Per internal local tag of the list in force, what its first copy in a
    // session costs (LocalTagCopies::mostAddedByCopy): the tag cache's queue
    // takes the copies' room for a write before the write is answered.
    std::unordered_map<std::string, std::size_t> localCopyCosts() const;

    // What the texts of the global entries may hold together
    // (WriteOrderBounds::MAX_TAG_TEXT_BYTES): past the budget a write that
    // adds to them is refused. The tag cache's writes take their room when
    // they are queued (WriteQueue); defaults are bounded where the
    // definitions are loaded and count here too.
    static constexpr std::size_t GLOBAL_TEXT_BUDGET = WriteOrderBounds::MAX_TAG_TEXT_BYTES;
    void setGlobalTextBudget(std::size_t bytes) { globalTextBudget = bytes; }
    std::size_t globalTextBytes() const { return globalText; }

    // The text bytes of an internal global text tag of one element (none
    // for any other id), and those of every such tag of the list in force:
    // a write of such a tag replaces its whole text, which its queue counts
    // as given back (WriteQueue).
    std::optional<std::size_t> singleText(std::string const& id) const;
    std::unordered_map<std::string, std::size_t> singleTexts() const;

    std::size_t globalCount() const { return order.size(); }
    // How many ids the table has taken in since it was made: an id that
    // stays from one list to the next is not taken in again.
    std::size_t idsTakenIn() const { return takenIn; }

    // A new entry from a definition: arraySize elements (at least one) with
    // the default value; internal tags start OK, driver tags with a
    // communication error until their driver reports.
    static Tag makeTag(TagDefinition const& definition, TimePoint now);

private:
    static constexpr std::size_t NO_ENTRY = static_cast<std::size_t>(-1);

    struct Slot {
        // Position in the list in force (`[current]`) and in the list being
        // taken in (the other): the last step only flips `current`, instead
        // of visiting every slot that stays.
        std::size_t definition[2];
        std::size_t entry;
        // The list that named the id last (listsTaken when it did).
        std::uint64_t seen;
        // The list that brought the id: a slot of a list not yet in force is
        // in the map already, but no reader sees it.
        std::uint64_t since;
    };
    // The slot of an id of the list in force, or null.
    Slot const* find(std::string const& id) const;
    std::size_t position(Slot const& slot) const { return slot.definition[current]; }

    std::optional<TagUpdate> writeLocal(TagDefinition const& definition, TagValue value, std::uint64_t index,
                                        std::uint32_t sessionId, TimePoint now);
    std::optional<TagUpdate> writeGlobal(TagDefinition const& definition, std::size_t entry, TagValue value,
                                         std::uint64_t index, TimePoint now, std::size_t textRoom);

    // Definitions (as handed over, repeated ids included: a slot names the
    // first) and global entries in definition order; one lookup by id finds
    // both, which keeps the per-update cost of a batch at one hash.
    TagDefinitionList definitions = makeTagDefinitionList({});
    // The positions of the session-local definitions, each id once.
    std::vector<std::size_t> locals;
    // In the order they were made; `order` holds them in definition order.
    std::vector<Tag> tags;
    std::unordered_map<std::string, Slot> slots;
    // The slots of the global entries in definition order (the nodes of the
    // map stay where they are while their ids are defined).
    std::vector<Slot const*> order;
    std::vector<std::string> watched;
    // Per watched name, its first id in the list in force.
    std::vector<std::optional<std::string>> watchedIds;
    std::uint64_t listsTaken = 0;
    // The list in force (its listsTaken), and which position of a slot is
    // its.
    std::uint64_t inForce = 0;
    std::size_t current = 0;
    // The entries of the list in force: those after them are made for the
    // list being taken in, and no reader reaches them before its last step.
    std::size_t entriesInForce = 0;
    std::size_t takenIn = 0;
    // A list being taken in. Its new ids and entries go into `slots` and
    // `tags` step by step, unseen until the last step, which only puts the
    // list in force: it visits no slot or entry that stays, so that a list
    // of a hundred thousand tags costs the loop no long turn at its end.
    struct Taking {
        TagDefinitionList definitions;
        std::uint64_t listed = 0;
        std::size_t next = 0;
        std::size_t named = 0;
        // Ids in force whose definition was local and now has an entry
        // made: their slot and new entry, set by the last step.
        struct Kept {
            Slot* slot;
            std::size_t entry;
        };
        std::vector<Kept> kept;
        std::size_t madeText = 0;
        std::vector<std::optional<std::string>> watchedIds;
        std::vector<std::size_t> locals;
        std::vector<Slot const*> order;
        // The list by id, made on the first question (takingDefines): the
        // order the store's lists carry, sorted here only for one without.
        std::optional<TagDefinitionIndex> index;
    };
    std::optional<Taking> taking;
    // Updates kept during a take-in (apply), in the order they came. Outside
    // the take-in: a newer list begun meanwhile takes them over.
    std::vector<TagUpdate> held;
    std::size_t heldBytes = 0;
    // Into tags, by position in the last batches.
    BatchPositions<Tag> recent;
    // The sessions' copies of the local tags they wrote, within their budget.
    LocalTagCopies sessions{LOCAL_COPY_BUDGET};
    // Ended sessions, the oldest first, and the same ids for the look-up.
    std::deque<std::pair<TimePoint, std::uint32_t>> endedOrder;
    std::unordered_set<std::uint32_t> ended;
    // The bytes of the texts in `tags`, and what they may hold.
    std::size_t globalText = 0;
    std::size_t globalTextBudget = GLOBAL_TEXT_BUDGET;
    // Refused writes come from clients, as fast as they like.
    LogRepeatLimiter refusals;
};

}  // namespace OstrelIot::TagCache
