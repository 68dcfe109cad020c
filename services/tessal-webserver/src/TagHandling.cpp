#include "TagHandling.hpp"

#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
        // Every call replaces the whole registration; a failure keeps the
        // entries read before it.
        auto registrations = std::make_shared<Registrations>();
        try {
            for (auto const& entry : body.at("tagIds")) {
                auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(entry.get<std::string>());
                registrations->add(tagId, index);
            }
        } catch (...) {
            session->registrations = shared(std::move(registrations));
            throw;
        }
        session->registrations = shared(std::move(registrations));
        auto const tags = broker->getTagCacheService()->readAll(session->id());
        if (auto message = createTagUpdateMessage(*session, tags); !message.empty()) {
            session->sendMessageToClient(std::move(message));
        }
        answerJson(response, R"({"d":null})");
    } catch (std::exception const&) {
        answerFailure(response);
    }
}

std::shared_ptr<Registrations const> TagHandling::shared(std::shared_ptr<Registrations const> registrations) const {
    for (auto const& other : sessionManagement->allSession()) {
        if (other->registrations && other->registrations->sameAs(*registrations)) return other->registrations;
    }
    return registrations;
}

// Sessions that show the same screen share their registrations, and so one
// message per batch; a batch with session-local values is built per session.
void TagHandling::onTagUpdated(TagUpdateBatch const& batch) {
    if (!batch || batch->empty()) return;
    fragments.reset(*batch);
    bool const perSession =
        std::any_of(batch->begin(), batch->end(), [](TagUpdate const& update) { return update.sessionId.has_value(); });
    std::vector<std::pair<Registrations const*, Session::Message>> built;
    for (auto const& session : sessionManagement->allSession()) {
        auto const* registrations = session->registrations.get();
        if (!registrations || registrations->indexes.empty()) continue;
        Session::Message message;
        auto const known = std::find_if(built.begin(), built.end(),
                                        [registrations](auto const& entry) { return entry.first == registrations; });
        if (perSession || known == built.end()) {
            message = createTagUpdateMessage(*session, *batch);
            if (!perSession) built.emplace_back(registrations, message);
        } else {
            message = known->second;
        }
        if (message) session->sendMessageToClient(message);
    }
}

Session::Message TagHandling::createTagUpdateMessage(Session const& session, std::vector<TagUpdate> const& batch) {
    auto const& registrations = *session.registrations;
    // First the elements and their size, so that the message is written
    // into one allocation of its final size.
    selected.clear();
    std::size_t size = TagUpdateMessage::BEGIN.size() + TagUpdateMessage::END.size();
    for (std::size_t u = 0; u < batch.size(); ++u) {
        auto const& update = batch[u];
        // Another session's local tag.
        if (update.sessionId && *update.sessionId != session.id()) continue;
        auto const registered = registrations.indexes.find(update.id);
        if (registered == registrations.indexes.end()) continue;
        for (std::size_t f = 0; f < update.values.size(); ++f) {
            if (!registered->second.contains(update.values[f].index)) continue;
            selected.emplace_back(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(f));
            size += fragments.get(u, f).size() + 1;
        }
    }
    if (selected.empty()) return nullptr;
    std::string message;
    message.reserve(size);
    message += TagUpdateMessage::BEGIN;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i > 0) message += ',';
        message += fragments.get(selected[i].first, selected[i].second);
    }
    message += TagUpdateMessage::END;
    return std::make_shared<std::string const>(std::move(message));
}

std::string TagHandling::createTagUpdateMessage(Session const& session, std::vector<Tag> const& tags) {
    std::string message;
    if (!session.registrations) return message;
    for (auto const& tag : tags) {
        for (std::uint32_t index = 0; index < tag.values.size(); ++index) {
            if (!session.registrations->contains(tag.id, index)) continue;
            message += message.empty() ? TagUpdateMessage::BEGIN : ",";
            auto const& value = tag.values[index];
            TagUpdateMessage::appendValue(message, tag.id, index, value.state, value.value);
        }
    }
    if (!message.empty()) message += TagUpdateMessage::END;
    return message;
}

}  // namespace OstrelIot::TessalWebserver
