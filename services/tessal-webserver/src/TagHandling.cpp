#include "ostrel/tessal-webserver/TagHandling.hpp"

#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace OstrelIot::TessalWebserver {

TagHandling::TagHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                         std::shared_ptr<SessionManagement> sessionManagement, bool immediateWriteTagResponse)
    : HandlingBase(std::move(broker), std::move(sessionManagement)),
      immediateWriteTagResponse(immediateWriteTagResponse) {
    addSessionCheckedHandler(
        router, "/WriteTag", "POST",
        [this](Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session) {
            onWriteTag(request, response, session);
        });
    addSessionCheckedHandler(
        router, "/RegisterTags", "POST",
        [this](Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session) {
            onRegisterTags(request, response, session);
        });
}

// The write is only queued: its value reaches the screen later, through the
// push, once the tag cache or the driver has applied it.
void TagHandling::onWriteTag(Web::Request const& request, Web::Response& response,
                             std::shared_ptr<Session> const& session) {
    try {
        auto const arrival = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        auto const body = nlohmann::json::parse(request.body);
        auto const& uniqueTagId = body.at("tagId");
        auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(uniqueTagId.get<std::string>());
        auto const& value = body.at("value");
        broker->getTagService()->writeTag(tagId, TagValueConverter::fromJson(value), index, session->id());

        nlohmann::json d;  // null
        if (immediateWriteTagResponse) {
            d = {{"E", 1}, {"T", fmt::format("/Date({})/", arrival)}, {"U", uniqueTagId}, {"V", value}};
        }
        answerJson(response, nlohmann::json{{"d", d}}.dump());
    } catch (std::exception const&) {
        answerFailure(response);
    }
}

void TagHandling::onRegisterTags(Web::Request const& request, Web::Response& response,
                                 std::shared_ptr<Session> const& session) {
    try {
        auto const body = nlohmann::json::parse(request.body);
        // Every call replaces the whole registration, also when it fails below.
        session->registeredTagFieldIndexes.clear();
        for (auto const& entry : body.at("tagIds")) {
            auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(entry.get<std::string>());
            session->registeredTagFieldIndexes[tagId].insert(index);
        }
        auto const tags = broker->getTagCacheService()->readAll(session->id());
        if (auto message = createTagUpdateMessage(*session, tags); !message.empty()) {
            session->sendMessageToClient(std::move(message));
        }
        answerJson(response, R"({"d":null})");
    } catch (std::exception const&) {
        answerFailure(response);
    }
}

void TagHandling::onTagUpdated(TagUpdateBatch const& batch) {
    if (!batch || batch->empty()) return;
    fragments.reset(*batch);
    for (auto const& session : sessionManagement->allSession()) {
        if (auto message = createTagUpdateMessage(*session, *batch); !message.empty()) {
            session->sendMessageToClient(std::move(message));
        }
    }
}

std::string TagHandling::createTagUpdateMessage(Session const& session, std::vector<TagUpdate> const& batch) {
    auto const& registrations = session.registeredTagFieldIndexes;
    if (registrations.empty()) return {};
    std::string message;
    for (std::size_t u = 0; u < batch.size(); ++u) {
        auto const& update = batch[u];
        // Another session's local tag.
        if (update.sessionId && *update.sessionId != session.id()) continue;
        auto const registered = registrations.find(update.id);
        if (registered == registrations.end()) continue;
        for (std::size_t f = 0; f < update.values.size(); ++f) {
            if (!registered->second.contains(update.values[f].index)) continue;
            message += message.empty() ? TagUpdateMessage::BEGIN : ",";
            message += fragments.get(u, f);
        }
    }
    if (!message.empty()) message += TagUpdateMessage::END;
    return message;
}

std::string TagHandling::createTagUpdateMessage(Session const& session, std::vector<Tag> const& tags) {
    auto const& registrations = session.registeredTagFieldIndexes;
    std::string message;
    for (auto const& tag : tags) {
        auto const registered = registrations.find(tag.id);
        if (registered == registrations.end()) continue;
        for (std::uint32_t index = 0; index < tag.values.size(); ++index) {
            if (!registered->second.contains(index)) continue;
            message += message.empty() ? TagUpdateMessage::BEGIN : ",";
            auto const& value = tag.values[index];
            TagUpdateMessage::appendValue(message, tag.id, index, value.state, value.value);
        }
    }
    if (!message.empty()) message += TagUpdateMessage::END;
    return message;
}

}  // namespace OstrelIot::TessalWebserver
