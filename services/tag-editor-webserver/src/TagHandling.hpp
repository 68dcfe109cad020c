#pragma once

#include "FeedSteps.hpp"
#include "ListAnswers.hpp"
#include "TagConverter.hpp"
#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagElements.hpp"
#include "ostrel/core/WholeTags.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/web/Router.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The current tag values: the list, the write of one tag's elements, and the
// live feed "/api/tags/live" of every batch of changes, optionally only the
// tags published to one kind of client ("?clientType=Cloud").
//
// The current values a connection asks for ("?currentValues=true") are
// newer than the batches published before and still waiting in the loop's
// queue: until those have passed, the connection gets its own messages
// without their older elements, which would otherwise follow its first
// values and stay until the tag changes again.
//
// A project's current values can be tens of MB of JSON: they go in steps
// (FeedSteps), in messages of at most CURRENT_VALUES_SLICE_BYTES, a few tags
// read at a time. A tag larger than a step is read a range of its elements
// at a time: the worker never holds more than a step's elements of it.
class TagHandling : public WebsocketEndpoint {
public:
    // Query texts of the client filter, compared exactly.
    static std::map<std::string, ClientType, std::less<>> const ClientTypeStrings;

    // The list of every tag is built on `lists`.
    TagHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop, Web::Router& routes,
                Web::WebsocketRouter& websockets, ListAnswers& lists);

    void onTagUpdated(TagUpdateBatch const& batch);
    void onTagDefinitionsUpdated(TagDefinitionList const& definitions);

    static constexpr std::size_t CURRENT_VALUES_SLICE_BYTES = FeedSteps::STEP_BYTES;
    // Elements the list of every tag reads from the tag cache per step.
    static constexpr std::size_t CURRENT_VALUES_ELEMENTS = 4096;
    // Elements a feed's current values read per step, about a message's
    // values; a larger tag is read in parts, and a step takes one element
    // at least (a text weighs more than a step). The elements read wait on
    // the feed until their messages have room: a client that stops reading
    // leaves its feed holding no more than a step besides the messages that
    // wait for it. Read 4,096 at a time, a feed of a project of scalar tags
    // that never read held some 2 MB with its messages.
    static constexpr std::size_t FEED_STEP_ELEMENTS = 512;
    // A text element counts as this many in CURRENT_VALUES_ELEMENTS and
    // FEED_STEP_ELEMENTS: a read holds no more texts of 64 Ki characters
    // than a few messages take.
    static constexpr std::size_t CURRENT_VALUES_TEXT_WEIGHT = 1024;
    // Where the list of every tag, or a feed's current values, goes on:
    // after `lastTag`, the last tag a step took (from the first when none),
    // or from element `nextElement` of it when a step took only a part. The
    // tags are those of the project as it is at each step: no list of them
    // is kept between two steps (one per answer or connection, each made at
    // another change of the definitions, was the project's every tag for
    // each client that read slowly or not at all).
    struct TagCursor {
        std::optional<std::string> lastTag;
        std::uint32_t nextElement = 0;
        // The list's place of `lastTag` when it was taken: where the list
        // goes on should that tag be gone.
        std::size_t place = 0;
    };
    // The ranges of the list of every tag read next from the tag cache, in
    // the order of the definitions from the cursor on (which moves past
    // them): CURRENT_VALUES_ELEMENTS, a larger tag cut into several steps,
    // and one element at least; empty once every tag was read.
    static std::vector<TagElements> nextListRanges(TagDefinitionIndex const& definitions, TagCursor& cursor);
    // The ranges of a feed's current values read next from the tag cache,
    // in id order from the cursor on (which moves past them), of the tags
    // `clientType` lets through (0: all): at
    // most `most` weighted elements, a larger tag cut into several steps,
    // and one element at least; empty once every tag was read.
    static std::vector<TagElements> nextRanges(TagDefinitionIndex const& definitions, TagCursor& cursor,
                                               std::size_t most, std::int32_t clientType = 0);
    // Elements serialised together at most: a cut between messages falls
    // between two such pieces.
    static constexpr std::size_t CURRENT_VALUES_PIECE = 256;
    // The batches the connections of the server hold, each connection
    // charged every batch it holds whole (ByteBudget), and what one
    // connection may hold of it: a client that reads nothing keeps its feed
    // waiting for room, holding every batch that comes, until it is closed
    // as one that does not read. Charged to a common pot alone, its batches
    // filled the pot and every connection that read its values meanwhile
    // let its own go and read them again. With a share per connection the
    // one that holds past it lets its batches go, not the others; and the
    // pot's last quarter takes only a connection holding at most an eighth
    // of it (ByteBudget's reserve), so that connections that hold
    // little go on while a few hold their shares. A batch is shared with
    // every connection and every other subscriber: the bytes held are at
    // most what is charged. A step takes a moment, and far fewer batches come
    // meanwhile; after a definitions event the tag cache publishes every
    // element (some 70 MB near the element limit), which no connection
    // keeps. Past a bound a connection lets its batches go and reads again
    // the values it was sent, which are newer than them.
    static constexpr std::size_t MAX_HELD_BATCHES = 1024;
    static constexpr std::size_t MAX_HELD_BATCH_BYTES = 32 * 1024 * 1024;
    static constexpr std::size_t HELD_BATCH_BYTES_PER_CONNECTION = MAX_HELD_BATCH_BYTES / 4;

protected:
    void onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) override;
    void onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) override;

private:
    // 0: no filter.
    using ClientFilter = std::int32_t;

    void onGetAllTags(Web::Request const& request, Web::Response& response);
    // What one step of the list of every tag writes (TagHandling.cpp).
    static std::vector<TagPiece> listPieces(std::vector<TagElements> const& ranges, std::vector<Tag> tags, bool& open,
                                            bool& valued);
    // What one element of the tag weighs in a step's elements.
    static std::size_t elementWeight(TagDefinition const* definition);
    // What a step takes of one tag (TagHandling.cpp).
    static bool takeElements(std::vector<TagElements>& ranges, std::size_t& elements, std::size_t most,
                             TagDefinition const& definition, std::uint32_t& nextElement);
    void onPutTag(Web::Request const& request, Web::Response& response);
    static bool isTagUpdateForClientType(TagDefinitionIndex const& definitions, TagUpdate const& update,
                                         ClientFilter clientType);
    // A connection's filter, and the snapshot of its current values while
    // the batches queued before them pass.
    struct Feed {
        ClientFilter clientType = 0;
        std::unique_ptr<TagSnapshotGuard> snapshot;
        // Whether current values are still to be sent, and from where.
        bool valuesToSend = false;
        TagCursor values;
        bool sentValues = false;
        // A step's tags are read on the lists' worker.
        bool reading = false;
        // The tags read and not yet sent, from element readElement of tag
        // readTag on: a large tag goes in several steps.
        std::vector<Tag> read;
        std::size_t readTag = 0, readElement = 0;
        // The batches that come while a step is read or sent wait here and
        // follow its values.
        std::vector<TagUpdateBatch> held;
        // Its name in heldBatchBytes, and what it holds there.
        std::string holder;
        std::size_t heldBytes = 0;
        bool holding() const { return reading || !read.empty(); }
    };

    // The batch as this filter lets it through, without the elements stale
    // for the snapshot, serialised; "[]" when nothing passes.
    static std::string filteredMessage(std::vector<TagUpdate> const& updates, ClientFilter clientType,
                                       TagDefinitionIndex const& definitions,
                                       TagSnapshotGuard const* snapshot = nullptr);
    void sendCurrentValues(Web::WebsocketConnectionPtr const& connection);
    void scheduleCurrentValues(Web::WebsocketConnectionPtr const& connection, bool now);
    // The next message of the tags read, at most CURRENT_VALUES_SLICE_BYTES
    // but for one piece (a large tag cut between its elements, each part
    // naming the tag); empty once all were written.
    static std::string nextValuesMessage(Feed& feed);
    void valuesRead(Web::WebsocketConnectionPtr const& connection, std::vector<Tag> tags);
    // The held batches after the step's values, without their elements older
    // than the values.
    void sendHeld(Web::WebsocketConnection& connection, Feed& feed);
    // What a held batch is charged: its lists and texts as the heap holds
    // them.
    static std::size_t heldBytesOf(std::vector<TagUpdate> const& batch);
    // False when the batch (of `bytes`) would pass a bound; the feed then
    // holds it not.
    bool hold(Feed& feed, TagUpdateBatch const& batch, std::size_t bytes);
    void release(Feed& feed);
    // Lets the feed's held batches go, and `batch`, which it could not hold:
    // the feed reads again from its first tag, or, where the batches name a
    // tag it would not read, the connection is closed.
    void readAgain(Web::WebsocketConnectionPtr const& connection, TagUpdateBatch const& batch);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    std::map<Web::WebsocketConnectionPtr, Feed> feeds;
    std::shared_ptr<TagDefinitionIndex const> definitionsById = std::make_shared<TagDefinitionIndex const>();
    // The same for the lists' thread, which reads it at each step of a list
    // of every tag.
    struct LatestDefinitions {
        std::shared_ptr<TagDefinitionIndex const> get() const {
            std::lock_guard lock(mutex);
            return index;
        }
        void set(std::shared_ptr<TagDefinitionIndex const> latest) {
            std::lock_guard lock(mutex);
            index.swap(latest);
        }

    private:
        mutable std::mutex mutex;
        std::shared_ptr<TagDefinitionIndex const> index = std::make_shared<TagDefinitionIndex const>();
    };
    std::shared_ptr<LatestDefinitions> const latestDefinitions = std::make_shared<LatestDefinitions>();
    // A step posted for a connection finds this gone with the handler.
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
    // Whether the definitions of this start have come.
    bool definitionsKnown = false;
    // Within the process's budget of answers and websocket messages
    // (ClientBudgets), which the feeds' batches are held for as much as
    // the messages made of them: two feeds that read nothing held 32 MiB of
    // batches beside the websockets' budget.
    ByteBudget heldBatchBytes;
    // Names the feeds in heldBatchBytes.
    std::uint64_t feedsOpened = 0;
};

}  // namespace OstrelIot::TagEditorWebserver
