#include "AccountChangeRule.hpp"

#include "Policies.hpp"

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>

namespace OstrelIot::UserManagement {

namespace {

void logRefusal(UserDefinition const* acting, std::uint32_t sessionId, std::string_view target, std::string_view why,
                LogRepeatLimiter& refusedLines) {
    if (auto const note = refusedLines.admit("may not change")) {
        spdlog::warn("user-management: User {} may not change user {:?}: {}{}",
                     acting ? fmt::format("{:?}", std::string_view(acting->Name).substr(0, 64))
                            : fmt::format("(nobody logged in on session {})", sessionId),
                     target.substr(0, 64), why, *note);
    }
}

// Why the acting user may change no user at all; empty when he may change some.
std::string_view cannotAct(UserDefinition const* acting) {
    if (!acting) return "no user is logged in";
    // Judged on the acting user's record as it is now, not as it was at
    // his login.
    if (acting->IsDisabled) return "the acting user is disabled";
    // A password handed out by someone else opens only its own change.
    if (acting->ChangePasswordOnNextLogin) return "the acting user has to change his password first";
    return {};
}

}  // namespace

bool mayAct(UserDefinition const* acting, std::uint32_t sessionId, std::string_view target,
            LogRepeatLimiter& refusedLines) {
    auto const why = cannotAct(acting);
    if (why.empty()) return true;
    logRefusal(acting, sessionId, target, why, refusedLines);
    return false;
}

bool mayChange(UserDirectory const& directory, UserDefinition const* acting, std::uint32_t sessionId,
               UserDefinition const* before, UserDefinition const* after, LogRepeatLimiter& refusedLines) {
    auto const& target = after ? *after : *before;
    auto const refuse = [&](std::string_view why) {
        logRefusal(acting, sessionId, target.Name, why, refusedLines);
        return false;
    };
    if (!mayAct(acting, sessionId, target.Name, refusedLines)) return false;
    bool const self = acting->ID == target.ID;
    if (isBuiltInAccount(target.ID) && !self) return refuse("a built-in account is changed only by itself");
    if (self && after && !after->Password.empty()) return refuse("an own password is changed with the old one");
    if (isBuiltInAccount(target.ID) && after && after->IsDisabled) return refuse("a built-in account stays enabled");
    // Nobody else may change a built-in account: what it gave up itself
    // nobody could give back.
    if (isBuiltInAccount(target.ID) && before && after) {
        auto const sorted = [](std::vector<std::string> groups) {
            std::sort(groups.begin(), groups.end());
            groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
            return groups;
        };
        if (before->Name != after->Name) return refuse("a built-in account keeps its name");
        if (sorted(before->AssignedGroups) != sorted(after->AssignedGroups))
            return refuse("a built-in account keeps its groups");
    }
    // The policy's hold on his own password is not his to lift.
    if (self && before && after &&
        (before->ChangePasswordOnNextLogin != after->ChangePasswordOnNextLogin ||
         before->PasswordAgeing != after->PasswordAgeing)) {
        return refuse("a user does not change his own password flags");
    }

    // A group that does not exist (yet) grants nothing now, but would once
    // it came: nobody is put into one.
    if (after && !std::all_of(after->AssignedGroups.begin(), after->AssignedGroups.end(),
                              [&directory](auto const& group) { return directory.findGroup(group) != nullptr; })) {
        return refuse("it names a group that does not exist");
    }
    // Sets: a right that two groups grant is held once.
    auto const holds = [](std::vector<std::int32_t> held, std::vector<std::int32_t> wanted) {
        for (auto* ids : {&held, &wanted}) {
            std::sort(ids->begin(), ids->end());
            ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
        }
        return std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
    };
    auto const rights = directory.getUserAssignedRights(*acting);
    auto const areas = directory.getUserAssignedAreas(*acting);
    for (auto const* version : {before, after}) {
        if (version && !(holds(rights, directory.getUserAssignedRights(*version)) &&
                         holds(areas, directory.getUserAssignedAreas(*version)))) {
            return refuse("it would hold a right or area that the acting user does not");
        }
    }
    return true;
}

}  // namespace OstrelIot::UserManagement
