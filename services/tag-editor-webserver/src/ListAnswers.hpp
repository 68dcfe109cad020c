#pragma once

#include "JsonText.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/ServiceName.hpp"
#include "ostrel/web/AnswerWorker.hpp"
#include "ostrel/web/Request.hpp"
#include "ostrel/web/Response.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The answers that grow with the project: every tag with its values, every
// definition. A project near the element limit makes some 26 MB of text out
// of a list the other service first copies, which took the server's loop
// for seconds; every other request of the editor waited for it. Here one
// thread of the server's own reads the list and writes the text, one request
// after the other, and the loop only hands the finished answer over.
//
// The text is written in parts of about PART_BYTES, and each part takes its
// room in the server's answer budget as it is made: an answer the server
// would not hold for its client is refused (503) a part past the budget,
// and one it holds is sent as its parts, never grown by doubling nor joined
// into a copy. Before a list is read its room is taken for as many bytes as
// the last answer of its kind was known to have (those a refused one had
// made count too): a client that holds unread lists up to its share gets
// 503 for the next one at once, and the thread does not read and write a
// list of megabytes for it first while everybody else's lists wait. The
// worker serves the clients in turn (Web::AnswerWorker). A list read a part at a time (the values of every tag, read
// from the tag cache in its steps) is never held whole, only its text; each
// item is let go once written.
//
// The bodies of the changes are read on the same thread: the largest body
// the server takes (16 MiB of JSON) held the loop, and with it every request,
// feed and push of both servers, for 2-4 s while it was parsed and checked.
class ListAnswers {
public:
    // `loop` is the servers' loop, where a change's read body is applied.
    explicit ListAnswers(std::shared_ptr<ServiceAsioHandler> loop) : loop(std::move(loop)) {}
    ListAnswers(ListAnswers const&) = delete;
    ListAnswers& operator=(ListAnswers const&) = delete;

    // Bytes of one part of an answer's text (the last item written may pass
    // them): a few hundred microseconds of writing.
    static constexpr std::size_t PART_BYTES = 256 * 1024;

    // The next part of a list, or nothing once every part was given.
    template <class Item>
    using NextPart = std::function<std::optional<std::vector<Item>>()>;

    // Reads the list off the loop and answers 200 with its items as a JSON
    // array, or `none` when there is none. A read or an item that fails (a
    // service that does not answer, a text that is not UTF-8) leaves the
    // request without an answer, as on the loop before; past
    // Web::AnswerWorker::MAX_QUEUED_JOBS waiting requests the answer is 503.
    template <class Item>
    void answer(Web::Response& response, std::function<std::vector<Item>()> read,
                std::function<void(JsonText&, Item const&)> append, std::string_view none) {
        answerInParts<Item>(
            response,
            [read = std::move(read), done = false]() mutable -> std::optional<std::vector<Item>> {
                if (std::exchange(done, true)) return std::nullopt;
                return read();
            },
            std::move(append), none);
    }

    // The same for a list read a part at a time: next() is called again
    // once the items it gave are written, until it gives nothing.
    template <class Item>
    void answerInParts(Web::Response& response, NextPart<Item> next, std::function<void(JsonText&, Item const&)> append,
                       std::string_view none) {
        worker.queue(response, [next = std::move(next), append = std::move(append), none = std::string(none),
                                room = response.room(), known = knownBytes(typeid(Item))](
                                   Web::Response::Later const& later, Web::AnswerWorker::Stopping const& stopping) {
            try {
                build(next, append, none, room, *known, later, stopping);
            } catch (std::exception const&) {
                // Dropping the later answer closes the connection.
            }
        });
    }

    // Work that answers no request, after the lists queued before it.
    void post(Web::AnswerWorker::Task task) { worker.post(std::move(task)); }

    // What a change's read raises to be answered 400 with a reason the
    // client is shown; it names fields and bounds, never text of the body.
    struct Refused : std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };

    // A change: read(body) here, off the loop (parsed and checked, or it
    // raises and the answer is 400, with the reason of a Refused), then apply(result, later) on the loop,
    // which hands the change to its owner. Every change takes this way,
    // whatever the size of its body and with no body at all, so that each
    // owner gets the changes in the order the clients sent them. The body's
    // copy waits with the request, whose bytes stay charged to the server's
    // body budget until it is answered; past
    // Web::AnswerWorker::MAX_QUEUED_JOBS waiting requests the answer is 503.
    template <class Result>
    void change(Web::Request const& request, Web::Response& response, std::function<Result(std::string const&)> read,
                std::function<void(Result&, Web::Response::Later const&)> apply) {
        ++*waiting;
        worker.queueRead<Result>(
            response, loop, std::make_shared<std::string const>(request.body),
            [count = waiting, read = std::move(read)](std::string const& body) {
                struct Read {
                    std::atomic<std::size_t>& count;
                    ~Read() { --count; }
                } counted{*count};
                return read(body);
            },
            std::move(apply),
            [](Web::Response::Later const& later, std::exception const& error) {
                Web::Response refused;
                if (auto const* reason = dynamic_cast<Refused const*>(&error)) {
                    refused.answer(400, reason->what());
                } else {
                    refused.answer(400);
                }
                later(std::move(refused));
            });
        if (!response.deferred()) --*waiting;  // refused: never read
    }

    // Changes whose bodies wait to be read or are being read.
    std::size_t waitingChanges() const { return *waiting; }

    // Lists waiting for the thread or being made.
    std::size_t waitingLists() const { return worker.waiting(); }

private:
    // The bytes the last answer of a kind of list was known to have: the
    // room each next one of that kind takes before it is read.
    using KnownBytes = std::atomic<std::size_t>;
    std::shared_ptr<KnownBytes> knownBytes(std::type_index kind) {
        std::lock_guard const lock(knownMutex);
        auto& bytes = knownByKind[kind];
        if (!bytes) bytes = std::make_shared<KnownBytes>(0);
        return bytes;
    }

    template <class Item>
    static void build(NextPart<Item> const& next, std::function<void(JsonText&, Item const&)> const& append,
                      std::string const& none, Web::Response::Room const& room, KnownBytes& known,
                      Web::Response::Later const& later, Web::AnswerWorker::Stopping const& stopping) {
        Web::Response answer;
        std::string part;
        bool written = false;
        // Room taken for the answer, and the bytes of its parts kept.
        std::size_t const ahead = known.load();
        std::size_t taken = 0;
        std::size_t made = 0;
        auto const refuse = [&] {
            answer.answer(503);
            later(std::move(answer));
        };
        if (room && ahead > 0 && !room(ahead)) return refuse();
        taken = ahead;
        // A part goes into the answer once its room is taken; false when
        // the budget has none. A refused answer has made so many bytes at
        // least: the next one of its kind takes as much before it is read.
        auto const keep = [&] {
            made += part.size();
            if (made > taken) {
                if (room && !room(made - taken)) {
                    if (made > known.load()) known = made;
                    return false;
                }
                taken = made;
            }
            // A part an item made much larger than a part keeps no slack.
            if (part.capacity() > part.size() + part.size() / 4) part.shrink_to_fit();
            answer.parts.push_back(std::move(part));
            part = std::string();
            return true;
        };
        while (auto items = next()) {
            for (auto& item : *items) {
                if (stopping) return;
                if (part.capacity() < PART_BYTES) part.reserve(PART_BYTES + PART_BYTES / 4);
                JsonText out(&part);
                out += written ? ',' : '[';
                append(out, item);
                written = true;
                item = Item{};
                if (part.size() >= PART_BYTES && !keep()) return refuse();
            }
        }
        if (!written) {
            known = none.size();
            answer.answer(200, none);
            later(std::move(answer));
            return;
        }
        part += ']';
        if (!keep()) return refuse();
        // Room taken past the answer goes back when it is written.
        known = made;
        answer.status = 200;
        later(std::move(answer));
    }

    std::shared_ptr<ServiceAsioHandler> const loop;
    std::shared_ptr<std::atomic<std::size_t>> const waiting = std::make_shared<std::atomic<std::size_t>>(0);
    std::mutex knownMutex;
    std::unordered_map<std::type_index, std::shared_ptr<KnownBytes>> knownByKind;
    Web::AnswerWorker worker{ServiceName{"tag-editor-lists"}};
};

}  // namespace OstrelIot::TagEditorWebserver
