#pragma once

#include "JsonText.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonErrorText.hpp"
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
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
// The text is made in parts of about PART_BYTES as the client's connection
// drains: the first before the answer begins, each next one on this thread,
// in the client's turns, once the connection holds less than half a MiB
// unwritten (Web::Response::rest). A client that asks for lists of tens of
// MB on many connections and never reads holds a part or two on each, and
// the answer budget is charged what is held, not the whole text: three
// such clients held nearly the whole budget with whole answers, and every
// newcomer's list was refused until theirs timed out. Before a list is
// queued room for a part is taken: a client that holds its share of
// unwritten answers gets 503 at once, and the thread reads no list for it.
// The worker serves the clients in turn (Web::AnswerWorker). A list read a
// part at a time (the values of every tag, read from the tag cache in its
// steps) is never held whole, only the step being written; each item is let
// go once written. The steps are read as the client reads, so the items of
// one step are read at one moment, and those of different steps at
// different ones, as far apart as the client reads slowly.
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
    // once the items it gave are written, until it gives nothing. An item
    // for which continues(item) is true goes on with the text of the one
    // before it, without a comma (a piece of one array element cut into
    // several items, so that a part can end inside it).
    template <class Item>
    void answerInParts(Web::Response& response, NextPart<Item> next, std::function<void(JsonText&, Item const&)> append,
                       std::string_view none, std::function<bool(Item const&)> continues = {}) {
        // Room for the first part is taken here, on the loop: a client
        // that holds its share is answered at once, not behind the part
        // the thread may be making for another connection meanwhile.
        if (auto const room = response.room(); room && !room(PART_BYTES)) {
            return response.refuse(503, "no room for the answer now, try again");
        }
        worker.queue(response, [this, next = std::move(next), append = std::move(append), none = std::string(none),
                                continues = std::move(continues), client = response.client](
                                   Web::Response::Later const& later, Web::AnswerWorker::Stopping const& stopping) {
            try {
                begin<Item>(std::make_shared<Listing<Item>>(std::move(next), std::move(append), std::move(continues)),
                            none, client, later, stopping);
            } catch (std::exception const&) {
                // Dropping the later answer closes the connection.
            }
        });
    }

    // The answer to a change whose result is a list (the definitions a
    // list created): made here, on the loop, while the owner is sure to be
    // there; the result comes later, from any thread. The answer's text is
    // then made a part at a time on this thread as `client`'s connection
    // drains, each item let go once written, so that a list of tens of
    // thousands is never held whole as text beside its items (a text grown
    // whole took three times its size at its last growth). The items are
    // those the owner holds, `keep` what holds them there, let go with the
    // answer: no copy of them waits for the client.
    template <class Item>
    std::function<Web::Response(std::vector<Item const*>, std::shared_ptr<void const> keep)> answerLater(
        std::string client, std::function<void(JsonText&, Item const&)> append) {
        struct Given {
            std::optional<std::vector<Item const*>> items;
            std::shared_ptr<void const> keep;
        };
        auto const given = std::make_shared<Given>();
        auto const listing = std::make_shared<Listing<Item const*>>(
            [given]() -> std::optional<std::vector<Item const*>> { return std::exchange(given->items, std::nullopt); },
            [append = std::move(append)](JsonText& out, Item const* const& item) { append(out, *item); });
        auto const rest = worker.partsOf(std::move(client), [listing](Web::AnswerWorker::Stopping const& stopping) {
            return listing->nextText(stopping);
        });
        return [given, rest](std::vector<Item const*> list, std::shared_ptr<void const> keep) {
            Web::Response answer;
            answer.answerJson(200, list.empty() ? "[]" : "");
            if (!list.empty()) {
                given->items = std::move(list);
                given->keep = std::move(keep);
                answer.rest = rest;
            }
            return answer;
        };
    }

    // Work that answers no request, after the lists queued before it.
    void post(Web::AnswerWorker::Task task) { worker.post(std::move(task)); }

    // What a change's read raises to be answered 400 with a reason the
    // client is shown; it names fields and bounds, never text of the body.
    struct Refused : std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };

    // A change: read(body) here, off the loop (parsed and checked, or it
    // raises and the answer is 400, with the reason of a Refused or of a
    // body whose tree would take too much of the heap once read:
    // JsonTreeTooLarge), then apply(result, later) on the loop,
    // which hands the change to its owner. Every change takes this way,
    // whatever the size of its body and with no body at all, so that each
    // owner gets the changes in the order the clients sent them. The
    // request's body itself waits to be read (Web::Request::sharedBody),
    // never a copy of it, and its bytes stay charged to the server's body
    // budget until it is answered; past
    // Web::AnswerWorker::MAX_QUEUED_JOBS waiting requests the answer is 503.
    template <class Result>
    void change(Web::Request const& request, Web::Response& response, std::function<Result(std::string const&)> read,
                std::function<void(Result&, Web::Response::Later const&)> apply) {
        ++*waiting;
        worker.queueRead<Result>(
            response, loop, request.sharedBody(),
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
                    refused.refuse(400, reason->what());
                } else {
                    refused.refuse(400, "body not read: " + readableJsonError(error.what()));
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
    // A list's text as its connection drains: each call makes the next
    // part, of the items read so far and further ones read as needed. Only
    // the items of the step being written are held besides the part.
    template <class Item>
    struct Listing {
        Listing(NextPart<Item> next, std::function<void(JsonText&, Item const&)> append,
                std::function<bool(Item const&)> continues = {})
            : next(std::move(next)), append(std::move(append)), continues(std::move(continues)) {}

        // The next part, nothing once the whole text was made; the last
        // part ends with "]". A list without items makes one empty part
        // and ends, with `written` false.
        std::optional<std::string> nextText(Web::AnswerWorker::Stopping const& stopping) {
            if (ended) return std::nullopt;
            std::string part;
            part.reserve(PART_BYTES + PART_BYTES / 4);
            while (part.size() < PART_BYTES) {
                if (at == items.size()) {
                    // Let go before the next step is read.
                    items = std::vector<Item>();
                    at = 0;
                    auto more = next();
                    if (!more) {
                        ended = true;
                        if (written) part += ']';
                        break;
                    }
                    items = std::move(*more);
                    continue;
                }
                if (stopping) throw std::runtime_error("the server stops");
                JsonText out(&part);
                if (!written) {
                    out += '[';
                } else if (!continues || !continues(items[at])) {
                    out += ',';
                }
                append(out, items[at]);
                written = true;
                items[at++] = Item{};
            }
            // A part an item made much larger than a part keeps no slack.
            if (part.capacity() > part.size() + part.size() / 4) part.shrink_to_fit();
            return part;
        }

        NextPart<Item> const next;
        std::function<void(JsonText&, Item const&)> const append;
        std::function<bool(Item const&)> const continues;
        std::vector<Item> items;
        std::size_t at = 0;
        bool written = false;
        bool ended = false;
    };

    // Makes the list's first part and answers with it; the rest is made as
    // the connection drains (Web::AnswerWorker::partsOf), in the client's
    // turns, half a MiB ahead.
    template <class Item>
    void begin(std::shared_ptr<Listing<Item>> listing, std::string const& none, std::string const& client,
               Web::Response::Later const& later, Web::AnswerWorker::Stopping const& stopping) {
        Web::Response answer;
        auto first = listing->nextText(stopping);
        if (!listing->written) {
            answer.answerJson(200, none);
            later(std::move(answer));
            return;
        }
        answer.answerJson(200, {});
        answer.parts.push_back(std::move(*first));
        if (!listing->ended) {
            answer.rest = worker.partsOf(
                client, [listing](Web::AnswerWorker::Stopping const& stopping) { return listing->nextText(stopping); });
        }
        later(std::move(answer));
    }

    std::shared_ptr<ServiceAsioHandler> const loop;
    std::shared_ptr<std::atomic<std::size_t>> const waiting = std::make_shared<std::atomic<std::size_t>>(0);
    Web::AnswerWorker worker{ServiceName{"tag-editor-lists"}};
};

}  // namespace OstrelIot::TagEditorWebserver
