#pragma once

#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagBatchesWaiting.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/web/SendSteps.hpp"
#include "HandlingBase.hpp"
#include "PublishOrder.hpp"
#include "TagUpdateMessage.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The road of live values: "/WriteTag" writes one element, "/RegisterTags"
// declares the elements a screen shows (and sends their current values), and
// every batch of tag changes becomes at most one "tagUpdate" message per
// session with the registered elements of that batch.
//
// A batch of a busy plant is thousands of values, and its messages take the
// server's loop for milliseconds. Given a way to post to that loop, the push
// is done in steps of the loop of bounded work, so that a request
// ("/WriteTag" above all) waits for one step, not for the whole batch,
// however many values the batch holds and however many screens show them:
// a step looks at SLICE updates at most, an update counted once for each
// audience that looks at it, or writes at most SLICE values into messages,
// or sends one message (each send of a large message costs its share of
// copying). A step also stops once it has escaped or copied SLICE_BYTES of
// values: a value is a text of up to megabytes, and screens that each write
// their own local text put one such value per screen into one batch.
// Batches stay in order and each still becomes one message per session.
//
// The current values a registration sends are as many as the screen names,
// and a screen of long texts names megabytes of them, each text escaped
// into the message. They go in steps when the websocket has room
// (Web::SendSteps, as the tag editor's feeds), messages of at most
// FIRST_VALUES_SLICE_BYTES (or SLICE values), one per step of the loop for
// all registrations in turn: the web layer closes a websocket as one that
// does not read when too much waits, and a screen that reads must never be
// closed for the size of its own registration.
//
// The current values a registration reads are newer than the batches that
// were published before and still wait, in the loop's queue or in the
// push's own: an older element of those must not follow a screen's first
// value, where it would stay until the tag changes again. Each registering
// session keeps a snapshot guard of what it read until those batches have
// been looked at; meanwhile it gets messages of its own, without the stale
// elements, and the other screens get theirs as ever. The other way round,
// a value the push takes to a screen before its first value was sent
// replaces that first value.
class TagHandling : public HandlingBase {
public:
    using Post = std::function<void(std::function<void()>)>;
    using PostAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    // Updates looked at (once per audience), or values written into
    // messages, per step of the loop.
    static constexpr std::size_t SLICE = 1000;
    // Bytes of values escaped (looking at updates) or copied into messages
    // per step, the value that passes it included: a few hundred
    // microseconds of copying.
    static constexpr std::size_t SLICE_BYTES = 256 * 1024;
    // Elements one "/RegisterTags" may name; more are answered 400 and
    // register nothing. Far more than any screen shows.
    static constexpr std::size_t MAX_REGISTERED_ELEMENTS = 100'000;
    // What the registrations of this server's sessions hold together (one
    // shared by sessions with the same content counts once). A registration
    // of 100,000 elements of long arrays holds about 3 MB, and a client can
    // open sessions with other ones until the sessions run out: past the
    // budget a registration is answered 400, with a line, and the session
    // keeps none.
    static constexpr std::size_t REGISTRATION_BYTES = 16 * 1024 * 1024;
    // What the registrations of the sessions opened from one address hold
    // together, within REGISTRATION_BYTES, and so the most one registration
    // may hold: one client, however many sessions it opens, leaves three
    // quarters of the budget to the other screens, and the last quarter
    // takes only an address that then holds at most an eighth of it
    // (ByteBudget's reserve), so that a few clients leave a newcomer's
    // screen room. A screen of 35,000 elements holds about 1.5 MB.
    static constexpr std::size_t REGISTRATION_BYTES_PER_ADDRESS = REGISTRATION_BYTES / 4;
    // Unknown elements answered per registration, and the bytes of their
    // value objects: the answer waits in the session's queue, and the
    // client chooses the ids.
    static constexpr std::size_t MAX_UNKNOWN_ANSWERED = 1'000;
    static constexpr std::size_t MAX_UNKNOWN_ANSWER_BYTES = 64 * 1024;
    // One message of a registration's current values (one value more than
    // this at most), and what may wait on its websocket before the next.
    static constexpr std::size_t FIRST_VALUES_SLICE_BYTES = Web::SendSteps::STEP_BYTES;
    static constexpr std::size_t FIRST_VALUES_ROOM = Web::SendSteps::ROOM;
    // The current values that the registrations still being sent hold, in
    // all, on one server. Past it a registration waits, holding no values,
    // and reads them afresh once there is room; one larger than all of it
    // is sent alone. What a registration can name is the tag cache's own
    // texts (TagTable's text budgets), so a few fit at once.
    static constexpr std::size_t FIRST_VALUES_BYTES = 32 * 1024 * 1024;
    // What the registrations of the sessions opened from one address hold
    // of it: screens of one client that read slowly, each with a
    // registration of long texts, would otherwise keep every other screen's
    // first values waiting for as long as they read. Its last quarter waits
    // for addresses holding little (ByteBudget's reserve).
    static constexpr std::size_t FIRST_VALUES_BYTES_PER_ADDRESS = FIRST_VALUES_BYTES / 2;
    // How soon a registration that waits for room in the budget looks
    // again. One that waits for its websocket is woken when it opens, one
    // that waits for room on it is looked at as Web::SendSteps says.
    static constexpr std::chrono::milliseconds FIRST_VALUES_RETRY = Web::SendSteps::RETRY;
    // How long a registration keeps its values for a websocket that writes
    // nothing of what waits.
    static constexpr std::chrono::milliseconds FIRST_VALUES_STALL{1000};

    // The batches the push has not begun yet, in bytes: a push slower than
    // the plant (many screens of long texts, a loop busy with requests)
    // would otherwise hold every batch published meanwhile. Past it they
    // merge to each element's newest value (TagBatchesWaiting), all a
    // screen shows; the snapshot markers count a merge as every batch it
    // took in. A loop that keeps up leaves a few batches waiting. What the
    // push took of them and works through (at most about as much again) is
    // apart from it.
    static constexpr std::size_t WAITING_BATCH_BYTES = 8 * 1024 * 1024;

    // Batches looked at while registrations' values are read off the loop,
    // kept for them (shared, not copied): a value newer than what was read
    // must not be missed by a screen whose registration came in between.
    // Past this many bytes (each batch counted whole, as if it were held
    // by these alone) the reads wait far longer than they take: the oldest
    // batches go, and those reads are read afresh on the loop instead.
    static constexpr std::size_t BYTES_SINCE_READ = 8 * 1024 * 1024;

    // Without `post` every batch and every registration's values are
    // handled at once, and registrations read on the loop; without
    // `postAfter` a waiting registration looks again at the next step.
    TagHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                std::shared_ptr<SessionManagement> sessionManagement, bool immediateWriteTagResponse, Post post = {},
                PostAfter postAfter = {});

    // A value that the tag's kind cannot take (convertToTagType, as the tag
    // cache and the drivers convert) is answered 400 and not written: the
    // write would be refused on the way, and "E": 1 would say it was done.
    // A tag this server has no definition of is written as asked.
    void onWriteTag(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    // One index for both servers, made once per definitions event.
    void onTagDefinitionsUpdated(std::shared_ptr<TagDefinitionIndex const> definitions);
    // Elements of tags that do not exist (or past a tag's end) are not kept;
    // they are answered in the message of current values with the state
    // UNKNOWN_TAG and no value. Before the first definitions have arrived,
    // they are kept and answered when the definitions come.
    void onRegisterTags(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onTagUpdated(TagUpdateBatch const& batch);
    // The session's websocket is bound: the values that waited for it go
    // on, and those dropped while it was not (Session::sendValues) are read
    // and sent again.
    void onWebsocketOpened(std::shared_ptr<Session> const& session);

    // The current values of the session's elements, each at its own index.
    static std::string createTagUpdateMessage(Session const& session, std::vector<Tag> const& tags);

private:
    using RegisteredTag = decltype(Registrations::indexes)::value_type;
    struct Prepared {
        std::shared_ptr<Registrations> registrations;
        // The bytes of a registration refused while it grew past the budget.
        std::size_t refusedBytes = 0;
        // The registered elements' values, what they hold, and their ticket
        // of the first values' budget: without one they were let go where
        // they were read, and are read again once the loop has room.
        std::vector<Tag> tags;
        std::size_t bytes = 0;
        std::shared_ptr<void const> ticket;
        // Value objects of the unknown elements, apart by commas.
        std::string unknown;
        bool anyUnknown = false;
    };
    // The elements a "/RegisterTags" names, split, as far as they are valid.
    using Elements = std::vector<std::pair<std::string, std::uint32_t>>;
    struct RegisterRequest {
        // False when the body did not parse: the registrations stay.
        bool parsed = false;
        Elements elements;
        // A body that did not parse, or an element that failed (those before
        // it count).
        std::exception_ptr error;
        // What was read for the elements, off the loop.
        std::optional<Prepared> prepared;
    };
    // The sessions that get the same message: those with one set of
    // registrations or one session whose local values the batch holds.
    struct Audience {
        std::shared_ptr<Registrations const> registrations;
        std::optional<std::uint32_t> session;
        std::vector<std::shared_ptr<Session>> members;
        // The (update, element) pairs of its message so far, and its size.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> selected;
        std::size_t size = 0;
        // Its message while it is written, and how many pairs are in it.
        std::string text;
        std::size_t written = 0;
        // The one session's snapshot, while the batches queued before it
        // are looked at.
        std::shared_ptr<TagSnapshotGuard const> snapshot;
    };
    // The batch being taken, and how far: first every update is looked at
    // for every audience, then the audiences' messages are written.
    struct Pushing {
        TagUpdateBatch batch;
        // The batches arrived up to and including those it stands for.
        std::uint64_t arrived = 0;
        std::size_t next = 0;
        std::vector<Audience> audiences;
        std::size_t writing = 0;
    };

    // Takes the waiting batches and sends their messages until all is done
    // or, with a poster, does one step and posts the rest.
    void push();
    // `arrived`: the count of batches arrived that the batch completes.
    void begin(TagUpdateBatch batch, std::uint64_t arrived);
    // Takes what waits into `taken`.
    void takeWaiting();
    // Looks at the next updates for every audience: SLICE at most in all.
    void selectSlice();
    void select(Audience& audience, std::size_t update, bool remember);
    // Writes at most SLICE values into the audiences' messages; a finished
    // message goes to the outbox for the audience's sessions.
    void writeSlice();
    // Takes the outbox's messages up to and including one sent to a
    // websocket, SLICE at most.
    void deliverSlice();
    static RegisterRequest readRegisterRequest(std::string_view body);
    // The registrations of the known elements (the tags the cache read) and
    // their current values; the unknown ones answered when answerUnknown.
    // Touches nothing of the loop's: runs off it for large registrations.
    // The values are charged to the client's share of valueBytes.
    static Prepared prepare(Elements const& elements, std::vector<Tag> tags, bool answerUnknown, ByteBudget valueBytes,
                            std::string const& client);
    // Replaces the session's registrations with the prepared ones and sends
    // their current values; those read before the batch numbered
    // `readSince` began take the newer values of the batches since.
    // Raises the registration's failure after what it kept is in place.
    void install(std::shared_ptr<Session> const& session, RegisterRequest& request, bool known,
                 std::optional<std::uint64_t> readSince);
    // Registers again, off the loop where there is a worker, what waited
    // for the first definitions.
    void registerKept(std::shared_ptr<Session> const& session,
                      std::shared_ptr<Registrations const> const& registrations,
                      std::shared_ptr<Elements const> elements);
    // A reading of the tag cache for a registration begins: the batches
    // begun from the number returned on are kept until it ends.
    std::uint64_t beginRead();
    void endRead();
    struct ReadEnd {
        TagHandling& handling;
        ~ReadEnd() { handling.endRead(); }
    };
    // The current values of a registration still to be sent.
    struct FirstValues {
        std::weak_ptr<Session> session;
        std::shared_ptr<Registrations const> registrations;
        // The registered elements of the tags as read (each value's index is
        // its element's), and the ticket of their bytes; none while the
        // registration waits for room or for its websocket.
        std::vector<Tag> tags;
        std::shared_ptr<void const> ticket;
        std::size_t bytes = 0;
        // The next value to send.
        std::size_t tag = 0;
        std::size_t element = 0;
        // While its websocket has no room.
        std::optional<Web::SendSteps::Wait> wait;
        // Per registered tag (by its number), its place in `tags`.
        std::vector<std::uint32_t> places;
    };
    // A registered tag that the reading did not hold.
    static constexpr std::uint32_t NOT_READ = UINT32_MAX;
    // The value a batch brings for a registered element replaces the one
    // not sent yet (only when it is newer, with onlyNewer).
    static void overtake(FirstValues& values, std::uint32_t number, TagFieldValue const& pushed, bool onlyNewer);
    // The values read before the batch numbered `since` began take the newer
    // ones of the batches since; false when those are no longer all kept.
    bool catchUp(FirstValues& values, std::uint32_t sessionId, std::uint64_t since) const;
    // Keeps of the tags only the registered elements; the bytes they hold.
    static std::size_t keepRegistered(std::vector<Tag>& tags, Registrations const& registrations);
    // Writes the next values of the registration into a message, at most a
    // slice; whether all are written.
    static bool writeFirstValues(FirstValues& values, std::string& message);
    // Without a poster: the rest of the values at once, unless done.
    static void sendAll(Session& session, FirstValues& values, bool done);
    // Finds the tags of the registration in `tags`; the bytes that costs.
    static std::size_t placeTags(FirstValues& values);
    // The values a message of the push takes to a session whose first values
    // are still being sent replace those not sent yet: a first value
    // written later must not put back an older value over the pushed one.
    void overtakeFirstValues(Audience const& audience);
    // Sends the next message of one registration whose websocket has room.
    void sendFirstValues();
    // Posts the next step at once, or after `later`; a step posted already
    // stays.
    void scheduleFirstValues(std::optional<std::chrono::milliseconds> later = std::nullopt);
    // The values the session's screen was sent as read: older elements of
    // the batches queued until now are stale for it.
    void noteSnapshot(std::shared_ptr<Session> const& session, std::vector<Tag> const& tags);
    // The session's snapshot while it guards; none else.
    std::shared_ptr<TagSnapshotGuard const> guardingSnapshot(Session const& session) const;
    // A batch that completes the first `arrived` batches has been looked at
    // for every audience: the markers that waited for them run.
    void batchLookedAt(std::uint64_t arrived);
    void runSnapshotMarkers();

    // The registrations of another session of this server with the same
    // content, or the given ones.
    std::shared_ptr<Registrations const> shared(std::shared_ptr<Registrations const> registrations) const;
    // The registrations a session keeps: shared ones, or these with their
    // ticket of the server's budget, or none (null) when they would pass it.
    // The ticket is charged to the address that opened the session.
    std::shared_ptr<Registrations const> admitted(std::shared_ptr<Registrations> registrations, Session const& session);
    void refuseRegistration(Session const& session, std::size_t bytes);

    bool const immediateWriteTagResponse;
    Post const post;
    PostAfter const postAfter;
    std::shared_ptr<TagDefinitionIndex const> definitions;
    // A registration made before the first definitions arrived, with
    // elements the tag cache did not know yet: at most one per session,
    // each within MAX_REGISTERED_ELEMENTS.
    struct KeptRegistration {
        std::weak_ptr<Session> session;
        // What the session held once registered: a later registration of
        // the session replaces this one.
        std::shared_ptr<Registrations const> registrations;
        std::shared_ptr<Elements const> elements;
        // The elements count in the server's registration budget while they
        // wait: a client can open sessions until they run out.
        std::shared_ptr<void const> ticket;
    };
    static std::size_t bytesOf(Elements const& elements);
    std::vector<KeptRegistration> waitingForDefinitions;
    TagValueFragments fragments;
    TagBatchesWaiting waiting{"tessal-webserver (push to the screens)",
                              {TagBatchesWaiting::ANY_VALUES, WAITING_BATCH_BYTES}};
    // What the push took of `waiting`, oldest first, with the count of
    // batches arrived that each completes (a merge: all it took in). Taken
    // only once empty: it holds one take at most.
    std::deque<std::pair<std::uint64_t, TagUpdateBatch>> taken;
    std::uint64_t batchesTaken = 0;
    std::optional<Pushing> pushing;
    // A message of the finished batch still to be sent, and the
    // registrations it was built for.
    struct Delivery {
        std::shared_ptr<Session> session;
        Session::Message message;
        std::shared_ptr<Registrations const> registrations;
    };
    std::deque<Delivery> outbox;
    // The registered tags of the first audience's registrations in the
    // order the drivers publish them.
    std::shared_ptr<Registrations const> recentRegistrations;
    PublishOrder<RegisteredTag const> recent;
    // A slice is posted: batches that arrive meanwhile only wait.
    bool posted = false;
    // At most one per session, taken in turn.
    std::deque<FirstValues> firstValues;
    // Both within the budget the server's holders share, if any.
    ByteBudget firstValueBytes{FIRST_VALUES_BYTES, FIRST_VALUES_BYTES_PER_ADDRESS, sessionManagement->sharedBudget()};
    ByteBudget registrationBytes{REGISTRATION_BYTES, REGISTRATION_BYTES_PER_ADDRESS, sessionManagement->sharedBudget()};
    // Refused registrations come from clients, as fast as they like.
    LogRepeatLimiter refusedRegistrations;
    // The step of the first values' chain posted, if any: to run soon, or
    // later (at firstValuesDue) to look again at those that wait.
    enum class Posted { None, Now, Later };
    Posted firstValuesPosted = Posted::None;
    std::chrono::steady_clock::time_point firstValuesDue;
    std::uint64_t firstValuesRound = 0;
    // The snapshots of the sessions that registered or read their values
    // again, one per session, until their markers ran.
    struct Snapshot {
        std::weak_ptr<Session> session;
        Session const* key = nullptr;
        std::shared_ptr<TagSnapshotGuard> guard;
    };
    std::vector<Snapshot> snapshots;
    // A snapshot's marker, once it has passed the loop's queue, waits for
    // the batches that had arrived by then (counted on arrival) to be looked
    // at: they may still wait in `waiting` or `taken`.
    std::uint64_t batchesArrived = 0;
    std::uint64_t batchesLookedAt = 0;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> snapshotMarkers;
    // Registrations whose values are read off the loop, and the batches
    // begun since the first of them was sent there (numbered from
    // batchesBegun's count).
    std::size_t readsInFlight = 0;
    std::uint64_t batchesBegun = 0;
    struct KeptBatch {
        std::uint64_t number;
        TagUpdateBatch batch;
        std::size_t bytes;
    };
    std::deque<KeptBatch> sinceRead;
    std::size_t sinceReadBytes = 0;
    void keepSinceRead(std::uint64_t number, TagUpdateBatch const& batch);
    // The first batch number sinceRead still holds all batches from.
    std::uint64_t keptSince = 0;
    // A posted slice finds the handling gone and ends.
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
};

}  // namespace OstrelIot::TessalWebserver
