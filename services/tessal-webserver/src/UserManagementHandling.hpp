#pragma once

#include "HandlingBase.hpp"

namespace OstrelIot::TessalWebserver {

// The user routes of one server: login and logout of the requesting
// session, password change, the user and group lists, user changes and the
// per-user data. User management keeps every user; this only translates.
class UserManagementHandling : public HandlingBase {
public:
    UserManagementHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                           std::shared_ptr<SessionManagement> sessionManagement);

    void onUserLogin(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onUserLogout(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onChangeUserPassword(Web::Request const& request, Web::Response& response,
                              std::shared_ptr<Session> const& session);
    void onGetUserList(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onCreateOrModifyUser(Web::Request const& request, Web::Response& response,
                              std::shared_ptr<Session> const& session);
    void onGetUserGroupList(Web::Request const& request, Web::Response& response,
                            std::shared_ptr<Session> const& session);
    void onDeleteUser(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onGetUserData(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onSaveUserData(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);

private:
    // Whether a user is logged in on the session: changing users needs one.
    bool hasLoggedInUser(Session const& session) const;
};

}  // namespace OstrelIot::TessalWebserver
