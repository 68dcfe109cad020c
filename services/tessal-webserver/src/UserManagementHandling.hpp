#pragma once

#include "HandlingBase.hpp"

#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/LoginThrottle.hpp"
#include "ostrel/web/AnswerWorker.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace OstrelIot::TessalWebserver {

// The user routes of one server: login and logout of the requesting
// session, password change, the user and group lists, user changes and the
// per-user data. User management keeps every user and decides who may
// change whom; this translates, and slows password guessing per address
// with the throttle that both operator servers share.
class UserManagementHandling : public HandlingBase {
public:
    UserManagementHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                           std::shared_ptr<SessionManagement> sessionManagement,
                           std::shared_ptr<LoginThrottle> loginThrottle);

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
    // Whether a user is logged in on the session: the lists need one.
    bool hasLoggedInUser(Session const& session) const;
    // 429 with "Retry-After" while the address is shut out; true then.
    bool refusedWhileThrottled(Web::Request const& request, std::string const& name, Web::Response& response) const;
    // Counts the password check of the address (and device token) that gave
    // the code; on any thread (the throttle is shared and locked). After a
    // success: the new device token for the name.
    static std::string passwordChecked(LoginThrottle& loginThrottle, std::string const& address,
                                       std::string const& name, std::string_view deviceToken, UserServerError code);
    // The later answer of a user change: 403 for a refusal of the rights,
    // 400 for a record beyond the bounds, else reply's text.
    static IUserManagementService::UserChangeAnswer answerChange(Web::Response& response,
                                                                 std::function<std::string(UserServerError)> reply);

    std::shared_ptr<LoginThrottle> const loginThrottle;
    // The user list is copied from user management and written as JSON
    // here: a thousand users at their bounds are megabytes, which the loop
    // must not wait for.
    Web::AnswerWorker lists{ServiceName{"tessal-users"}};
};

}  // namespace OstrelIot::TessalWebserver
