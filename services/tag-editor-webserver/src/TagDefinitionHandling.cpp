#include "TagDefinitionHandling.hpp"

#include "ChangeResponse.hpp"
#include "WithinBounds.hpp"

#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/TagDefinitionCheck.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::TagEditorWebserver {

namespace {

nlohmann::json newMessage(TagDefinition const& definition) {
    return {{"object", TagDefinitionConverter::toJson(definition)}, {"type", "new"}};
}

}  // namespace

TagDefinitionHandling::TagDefinitionHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop,
                                             Web::Router& routes, Web::WebsocketRouter& websockets, ListAnswers& lists)
    : WebsocketEndpoint("^/api/tagDefinitions/updates?$", websockets),
      broker(std::move(broker)),
      loop(std::move(loop)),
      lists(lists) {
    routes.add("^/api/tagDefinitions/?$", "GET", [this](Web::Request const& request, Web::Response& response) {
        onGetAllTagDefinitions(request, response);
    });
    routes.add("^/api/tagDefinition/?$", "POST", [this](Web::Request const& request, Web::Response& response) {
        onCreateTagDefinition(request, response);
    });
    routes.add("^/api/tagDefinition/.*/?$", "PUT", [this](Web::Request const& request, Web::Response& response) {
        onUpdateTagDefinition(request, response);
    });
    routes.add(
        "^/api/tagDefinition/([^/]*)/?$", "DELETE",
        [this](Web::Request const& request, Web::Response& response) { onDeleteTagDefinition(request, response); });
}

TagDefinition const& TagDefinitionHandling::withinBounds(TagDefinition const& definition, LogRepeatLimiter& refused) {
    return TagEditorWebserver::withinBounds(definition, "Tag", definition.name, refused);
}

// A driver that would refuse the tag alone, with its line, once the
// definition is stored says so now, with that reason. What only the
// device or the connections can tell (an address the device has not, a
// connection not yet defined) is still found by the driver.
TagDefinition const& TagDefinitionHandling::accepted(TagDefinition const& definition, ITagService* tags,
                                                     LogRepeatLimiter& refused) {
    withinBounds(definition, refused);
    if (tags == nullptr) return definition;
    auto const reason = refusedByOwner(*tags, definition);
    if (!reason) return definition;
    auto text = fmt::format("driver {} refuses tag {}: {}", quotedForLog(definition.driver),
                            quotedForLog(definition.name), *reason);
    if (auto const note = refused.admit("refused by the driver")) {
        spdlog::warn("tag-editor-webserver: {}{}", text, *note);
    }
    throw ListAnswers::Refused(std::move(text));
}

// "[]" when there is no definition. In id order, the store's order, read a
// part at a time from the store's list as it is then, after the last
// definition written: an answer keeps no list of its own (a copy of every
// definition per request, which a client that did not read held for as
// long as its connection stayed open).
void TagDefinitionHandling::onGetAllTagDefinitions(Web::Request const&, Web::Response& response) {
    lists.answerInParts<TagDefinition>(
        response,
        [store = broker->getTagDefinitionService(),
         last = std::optional<std::string>()]() mutable -> std::optional<std::vector<TagDefinition>> {
            TagDefinitionIndex const definitions(store->getTagDefinitionList());
            std::vector<TagDefinition> part;
            std::size_t bytes = 0;
            for (auto next = last ? definitions.after(*last) : definitions.begin();
                 next != definitions.end() && bytes < ListAnswers::PART_BYTES; ++next) {
                part.push_back(next->second);
                bytes += sizeof(TagDefinition) + DefinitionBounds::textBytes(next->second);
                last = next->first;
            }
            if (part.empty()) return std::nullopt;
            return part;
        },
        [](JsonText& out, TagDefinition const& definition) {
            out += TagDefinitionConverter::toJson(definition).dump();
        },
        "[]");
}

// The answer comes once the store has the change on disk: meanwhile the loop
// serves other requests. In the first seconds of a start the store also
// holds changes back until it has the project's definitions (so that they
// are not lost under that list).
void TagDefinitionHandling::changeWhenStoreIsReady(Web::Response::Later const& answer, TagDefinitionEdit edit,
                                                   ListAnswer<TagDefinition> list) {
    broker->getTagDefinitionService()->whenReadyForChanges(
        [store = broker->getTagDefinitionService(), answer, edit = std::move(edit), list = std::move(list)]() mutable {
            auto const kind = edit.kind;
            store->changeTagDefinitions(
                std::move(edit), [answer, kind, list = std::move(list)](TagDefinitionChangeResult result) {
                    answer(changeResponse(std::move(result), kind, &TagDefinitionConverter::toJson, list));
                });
        });
}

void TagDefinitionHandling::change(Web::Request const& request, Web::Response& response,
                                   std::function<TagDefinitionEdit(std::string const&)> read) {
    lists.change<TagDefinitionEdit>(
        request, response, std::move(read),
        [this, client = response.client](TagDefinitionEdit& edit, Web::Response::Later const& later) {
            ListAnswer<TagDefinition> list;
            if (edit.kind == TagDefinitionEdit::Kind::CreateSeveral) {
                list = lists.answerLater<TagDefinition>(client, [](JsonText& out, TagDefinition const& definition) {
                    out += TagDefinitionConverter::toJson(definition).dump();
                });
            }
            changeWhenStoreIsReady(later, std::move(edit), std::move(list));
        });
}

// The list is converted completely before the store is called, so that a
// rejected element creates nothing.
void TagDefinitionHandling::onCreateTagDefinition(Web::Request const& request, Web::Response& response) {
    change(request, response, [refused = refusedLines, tags = broker->getTagService()](std::string const& text) {
        TagDefinitionEdit edit;
        // A list is converted element by element as it is parsed: the
        // definitions are the one copy of it the editor holds. Its room is
        // taken once the first element is, for as many as the text counts
        // but never more than the text's size: grown by doubling, it held
        // its last room and twice that while it moved (34 MB for 45,000).
        std::size_t counted = 0;
        auto const body = parseJsonBodyElements(
            text,
            [&edit, &refused, &tags, &counted, &text](nlohmann::json&& element) {
                edit.definitions.push_back(accepted(
                    readDefinition([&] { return TagDefinitionConverter::fromJson(element); }), tags.get(), *refused));
                if (edit.definitions.size() == 1) {
                    edit.definitions.reserve(std::min(counted, text.size() / sizeof(TagDefinition)));
                }
            },
            [&counted](std::size_t elements) { counted = elements; });
        if (body.is_discarded()) {
            edit.kind = TagDefinitionEdit::Kind::CreateSeveral;
            // The list goes on to the store and back into the answer: up to
            // half of its room was never used.
            edit.definitions.shrink_to_fit();
        } else {
            edit.definitions.push_back(
                accepted(readDefinition([&] { return TagDefinitionConverter::fromJson(body); }), tags.get(), *refused));
        }
        return edit;
    });
}

// The definition to change is named by the body's "id", not by the path.
void TagDefinitionHandling::onUpdateTagDefinition(Web::Request const& request, Web::Response& response) {
    change(request, response, [refused = refusedLines, tags = broker->getTagService()](std::string const& text) {
        return updateOf<TagDefinition>(
            parseJsonBody(text), DefinitionBounds::MAX_TAG_ID_BYTES, [&refused, &tags](nlohmann::json const& body) {
                return accepted(readDefinition([&] { return TagDefinitionConverter::fromJson(body); }), tags.get(),
                                *refused);
            });
    });
}

void TagDefinitionHandling::onDeleteTagDefinition(Web::Request const& request, Web::Response& response) {
    change(request, response, [id = request.pathMatch.at(1)](std::string const&) {
        return TagDefinitionEdit{TagDefinitionEdit::Kind::Remove, {}, id};
    });
}

void TagDefinitionHandling::onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) {
    auto const currentValues = QueryHelper::extractQueryParameter("currentValues", connection->request().query);
    if (!currentValues || *currentValues != "true") return;
    feeds[connection];
    readStep(connection);
}

void TagDefinitionHandling::onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) {
    feeds.erase(connection);
}

// The store may wait for its start or be busy for a while: the list is read
// on the lists' thread, and the step's messages made there. A store that
// does not answer costs this connection its definitions, never the loop; a
// definition that cannot be written as JSON costs it that message.
void TagDefinitionHandling::readStep(Web::WebsocketConnectionPtr const& connection) {
    auto const found = feeds.find(connection);
    if (found == feeds.end() || found->second.reading) return;
    auto& feed = found->second;
    auto const step = [this](Web::WebsocketConnectionPtr const& ready) { readStep(ready); };
    // Read only once the messages sent before have room: a client that does
    // not read holds no more than that, whatever the project holds.
    if (!FeedSteps::hasRoom(*connection)) return FeedSteps::whenRoom(*loop, lifeToken, connection, step);
    feed.reading = true;
    lists.post([store = broker->getTagDefinitionService(), lastSent = feed.lastSent, loop = loop,
                alive = std::weak_ptr<int>(lifeToken), weak = std::weak_ptr(connection),
                this](Web::AnswerWorker::Stopping const& stopping) {
        std::vector<std::string> messages;
        std::optional<std::string> last;
        bool end = true;
        try {
            // The store's lists carry their order by id: no sorting here.
            TagDefinitionIndex const definitions(store->getTagDefinitionList());
            auto next = lastSent ? definitions.after(*lastSent) : definitions.begin();
            std::size_t bytes = 0;
            for (; next != definitions.end() && bytes < FeedSteps::STEP_BYTES && !stopping; ++next) {
                last = next->first;
                try {
                    messages.push_back(newMessage(next->second).dump());
                    bytes += messages.back().size();
                } catch (std::exception const&) {
                }
            }
            end = next == definitions.end();
        } catch (std::exception const&) {
        }
        if (stopping) return;
        loop->callInContext([this, alive, weak, messages = std::move(messages), last = std::move(last), end]() mutable {
            auto const connection = weak.lock();
            if (alive.expired() || !connection) return;
            sendStep(connection, std::move(messages), std::move(last), end);
        });
    });
}

void TagDefinitionHandling::sendStep(Web::WebsocketConnectionPtr const& connection, std::vector<std::string> messages,
                                     std::optional<std::string> last, bool end) {
    auto const found = feeds.find(connection);
    if (found == feeds.end()) return;
    auto& feed = found->second;
    feed.reading = false;
    for (auto& message : messages) connection->send(std::move(message));
    if (last) feed.lastSent = std::move(last);
    // The changes to the definitions this step passed follow it; those to
    // the ones after it are in the list the next step reads.
    for (auto& [id, change] : feed.held) {
        if (end || (feed.lastSent && id <= *feed.lastSent)) connection->send(std::move(change));
    }
    feed.held.clear();
    feed.heldBytes = 0;
    if (end) {
        feeds.erase(found);
        return;
    }
    // The loop serves everyone else between two steps.
    FeedSteps::schedule(*loop, lifeToken, connection,
                        [this](Web::WebsocketConnectionPtr const& ready) { readStep(ready); });
}

void TagDefinitionHandling::sendChange(std::string const& type, char const* key, nlohmann::json value,
                                       std::string const& id) {
    std::shared_ptr<std::string const> message;
    try {
        message = std::make_shared<std::string const>(nlohmann::json{{key, std::move(value)}, {"type", type}}.dump());
    } catch (std::exception const&) {
        return;
    }
    std::vector<Web::WebsocketConnectionPtr> overrun;
    for (auto const& connection : connections()) {
        auto const found = feeds.find(connection);
        if (found == feeds.end()) {
            connection->send(message);
            continue;
        }
        auto& feed = found->second;
        if (!feed.reading) {
            // Between two steps: a definition already sent is changed now; one
            // still to come is read as it is then.
            if (feed.lastSent && id <= *feed.lastSent) connection->send(message);
            continue;
        }
        if (feed.held.size() >= MAX_HELD_CHANGES || feed.heldBytes + message->size() > MAX_HELD_CHANGE_BYTES) {
            overrun.push_back(connection);
            continue;
        }
        feed.held.emplace_back(id, message);
        feed.heldBytes += message->size();
    }
    // Closing may call back into the set of connections.
    for (auto const& connection : overrun) connection->close(1013, "too many changes while sending the definitions");
}

// With no feed open, no message is made: the changes of a list of tens of
// thousands created at once pass here one by one, and the copies of them
// that wait for the loop (DetailTurns) go as fast as the loop takes them.
void TagDefinitionHandling::onTagDefinitionCreated(TagDefinition const& definition) {
    if (connections().empty()) return;
    sendChange("new", "object", TagDefinitionConverter::toJson(definition), definition.id);
}

void TagDefinitionHandling::onTagDefinitionUpdated(TagDefinition const& definition) {
    if (connections().empty()) return;
    sendChange("update", "object", TagDefinitionConverter::toJson(definition), definition.id);
}

void TagDefinitionHandling::onTagDefinitionRemoved(std::string const& id) {
    if (connections().empty()) return;
    sendChange("delete", "id", id, id);
}

}  // namespace OstrelIot::TagEditorWebserver
