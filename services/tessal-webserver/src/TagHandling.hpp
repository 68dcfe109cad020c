#pragma once

#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "HandlingBase.hpp"
#include "TagUpdateMessage.hpp"

#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The road of live values: "/WriteTag" writes one element, "/RegisterTags"
// declares the elements a screen shows (and sends their current values), and
// every batch of tag changes becomes at most one "tagUpdate" message per
// session with the registered elements of that batch.
class TagHandling : public HandlingBase {
public:
    TagHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                std::shared_ptr<SessionManagement> sessionManagement, bool immediateWriteTagResponse);

    void onWriteTag(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onRegisterTags(Web::Request const& request, Web::Response& response,
                        std::shared_ptr<Session> const& session);
    void onTagUpdated(TagUpdateBatch const& batch);

    // The current values of the session's elements (element index = position
    // in the tag's value list).
    static std::string createTagUpdateMessage(Session const& session, std::vector<Tag> const& tags);

private:
    // The message for one session, or null when the batch holds none of its
    // elements; `fragments` holds this batch.
    Session::Message createTagUpdateMessage(Session const& session, std::vector<TagUpdate> const& batch);
    // The registrations of another session of this server with the same
    // content, or the given ones.
    std::shared_ptr<Registrations const> shared(std::shared_ptr<Registrations const> registrations) const;

    bool const immediateWriteTagResponse;
    TagValueFragments fragments;
    // Reused from message to message: the (update, element) pairs of one.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> selected;
};

}  // namespace OstrelIot::TessalWebserver
