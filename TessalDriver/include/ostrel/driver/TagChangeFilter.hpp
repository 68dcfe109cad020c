#pragma once

#include "ostrel/driver/DriverTagDefinition.hpp"
#include "ostrel/driver/TagUpdatedMessage.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// What a polling driver last passed on for each element of each tag, so
// that only changed values or states reach its listener, and where each
// tag stands in the driver's list of definitions. Used on the driver's
// thread only.
//
// A report of the whole tag (an array value, or an error, which the bridge
// shows on every element of an array tag) lives with element 0 whatever
// index it names, and supersedes what single elements reported before it,
// so that the filter holds what the bridge shows.
//
// It holds the tags of the definitions last given (and what was reported
// since of tags outside them): a new list drops the others, so that lists
// replaced again and again (the tag editor's changes) do not leave an entry
// behind for every id ever defined.
class TagChangeFilter {
private:
    struct Node;

public:
    // A driver's handle on one tag's entry, taken once (when the driver
    // plans its reads) so that reporting the tag on every poll needs no
    // lookup by id. It shares the entry: a driver may still read through a
    // plan of the old definitions until it has planned the new ones, and a
    // tag dropped from the filter meanwhile lives on with the plan's slots.
    class Slot {
    public:
        Slot() = default;
        explicit operator bool() const { return node != nullptr; }

    private:
        friend class TagChangeFilter;
        explicit Slot(std::shared_ptr<Node> node) : node(std::move(node)) {}
        std::shared_ptr<Node> node;
    };

    // Every tag of the list learns its position in it; the entries of the
    // tags not in it go, with what they last reported.
    void setPositions(std::vector<DriverTagDefinition> const& definitions);
    // The slot of a tag id, made on first use.
    Slot slot(std::string const& tagId);
    // Whether the message passes; records it and fills in the tag's
    // position when it does.
    bool passes(TagUpdatedMessage& message);
    // For element 0 of the slot's tag: the same filter without the lookup
    // by id; a message is made only when it passes.
    std::optional<TagUpdatedMessage> passes(Slot const& slot, TagValue value, TagState state,
                                            std::optional<std::int64_t> timestamp);
    // The element's last value and state, marked as repeated. An element
    // with nothing of its own since its tag was last reported whole repeats
    // that report, which is what the element shows; an element never
    // reported gets an error.
    TagUpdatedMessage current(std::string const& tagId, std::int32_t index);
    // Whether the slot's tag was last reported OK (as a whole or at element 0).
    bool lastReportedOk(Slot const& slot) const;
    // Whether element 0 of the tag was last reported with a bad state.
    bool lastReportedBad(std::string const& tagId) const;
    // The tags it holds an entry for.
    std::size_t size() const { return entries.size(); }

private:
    struct LastSeen {
        TagValue value;
        TagState state = TagState::DRIVER_BUSY;
        bool hasState = false;
    };
    // The elements beyond 0 that single messages reported: a plain list
    // holds the usual small indices of arrays, a map anything else.
    struct MoreElements {
        std::vector<LastSeen> listed;  // elements 1 .. LISTED - 1
        std::map<std::int32_t, LastSeen> others;
    };
    // Element 0, the one nearly every tag has, lies in the entry itself; the
    // others are made only for the tags that report them, so that the many
    // scalar tags carry no empty containers.
    struct Entry {
        static constexpr std::int32_t LISTED = 4096;
        // In the list of definitions last given; NO_POSITION when the id is
        // not among them.
        std::uint32_t position = TagUpdatedMessage::NO_POSITION;
        LastSeen element0;
        std::unique_ptr<MoreElements> more;
        LastSeen& at(std::int32_t index);
        // Drops what single elements reported; the list keeps its capacity.
        void forgetElements();
    };
    struct Node {
        explicit Node(std::string tagId) : tagId(std::move(tagId)) {}
        std::string const tagId;
        Entry entry;
    };
    // The tag's node, made on first use.
    std::shared_ptr<Node> const& node(std::string const& tagId);
    static bool isWholeTag(TagValue const& value, TagState state);
    static bool passesFilter(Entry& entry, std::int32_t index, TagValue const& value, TagState state);
    static bool checkStateChanged(LastSeen& last, TagState state);
    static bool checkValueChanged(LastSeen& last, TagValue const& value);

    // Keyed by a view of the node's own id, which stays where it is while
    // the node lives: the id is held once.
    std::unordered_map<std::string_view, std::shared_ptr<Node>> entries;
};
