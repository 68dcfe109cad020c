/*
 * Holds users and groups in memory, finds them by ID or name, and works out which rights and areas
 * a user's groups grant. User records are shared and constant: changeUser() and putUser() put a
 * new record in the old one's place, so a copy taken from records() keeps showing the table as it
 * was. putUser() checks neither the name nor the bound on users, so admits() has to be asked
 * before a new user is put in.
 */
#include "UserDirectory.hpp"

#include "Policies.hpp"
#include "UserNames.hpp"

#include "ostrel/core/StringHelper.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace OstrelIot::UserManagement {

namespace {

// A right or area id read the way the engineering tool's numbers have always
// been read: leading blanks and a sign allowed, trailing text ignored.
std::optional<std::int32_t> parseId(std::string const& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // from_chars takes a minus sign but no plus, so a plus is stepped over here.
    if (at < text.size() && text[at] == '+') ++at;
    long long value = 0;
    auto const [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    // Reading into a long long lets a number just past 32 bits be seen and refused instead of cut:
    // "12 left" gives 12, while "2147483648" and "abc" give nothing.
    if (error != std::errc() || end == text.data() + at || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The granted ids of one kind (rights or areas) of the user's groups.
template <class Grants, class IdOf>
std::vector<std::int32_t> grantedIds(std::vector<UserGroup> const& groups, Grants UserGroup::*grants, IdOf idOf,
                                     std::string_view kind, UserDefinition const& user) {
    std::vector<std::int32_t> ids;
    for (auto const& group : groups) {
        for (auto const& grant : group.*grants) {
            // A grant with another status is passed over without a log line, and an id that cannot
            // be read costs only itself. An id granted by two groups is in the result twice.
            if (grant.Status != "Granted") continue;
            if (auto const id = parseId(idOf(grant))) {
                ids.push_back(*id);
            } else {
                spdlog::warn("user-management: {} {:?} granted to user {:?} is no number; skipped", kind, idOf(grant),
                             user.Name);
            }
        }
    }
    return ids;
}

}  // namespace

void UserDirectory::setGroups(std::vector<UserGroup> const& newGroups) {
    groups.clear();
    for (auto const& group : newGroups) {
        if (!findGroup(group.ID)) groups.push_back(group);
    }
}

// Takes the list as it comes: equal IDs and maxUsers are not checked here. mergeUserDefinitions()
// yields one record per ID.
void UserDirectory::setUsers(std::vector<UserDefinition> merged) {
    users.clear();
    users.reserve(merged.size());
    for (auto& user : merged) users.push_back(std::make_shared<UserDefinition const>(std::move(user)));
}

std::vector<UserDefinition> UserDirectory::userList() const {
    std::vector<UserDefinition> list;
    list.reserve(users.size());
    for (auto const& user : users) list.push_back(*user);
    return list;
}

// The pointer is to the shared record and may dangle once that user is changed, replaced or
// removed.
UserDefinition const* UserDirectory::findUser(std::string const& id) const {
    auto const found = std::find_if(users.begin(), users.end(), [&id](auto const& user) { return user->ID == id; });
    return found == users.end() ? nullptr : found->get();
}

UserDefinition* UserDirectory::changeUser(std::string const& id) {
    auto const found = std::find_if(users.begin(), users.end(), [&id](auto const& user) { return user->ID == id; });
    if (found == users.end()) return nullptr;
    auto changed = std::make_shared<UserDefinition>(**found);
    // The plain pointer is taken while the record can still be changed: the table holds it as
    // const from the next line on.
    auto* record = changed.get();
    *found = std::move(changed);
    return record;
}

UserGroup const* UserDirectory::findGroup(std::string const& id) const {
    auto const found = std::find_if(groups.begin(), groups.end(), [&id](auto const& group) { return group.ID == id; });
    return found == groups.end() ? nullptr : &*found;
}

std::optional<std::string> UserDirectory::getUserIdByName(std::string const& name) const {
    for (auto const& user : users) {
        if (StringHelper::equalIgnoreCase(user->Name, name)) return user->ID;
    }
    return std::nullopt;
}

// Indented one level more inside the file's array, which costs four bytes a
// line; the array's own "[\n" and "\n]" are not counted.
std::size_t UserDirectory::recordBytes(UserDefinition const& user) {
    // A broken UTF-8 sequence is replaced here, where dump would otherwise raise, so such a record
    // can be measured too.
    return nlohmann::json::array({TessalWebUserDefinitionConverter::toJson(user)})
               .dump(4, ' ', false, nlohmann::json::error_handler_t::replace)
               .size() -
           4;
}

bool UserDirectory::nameLooksTaken(std::string const& name, std::string const& exceptId) const {
    auto const keys = lookAlikeKeys(name);
    // The new name's keys are made once, the stored names' anew on each call. exceptId lets a user
    // keep his own name when his record is changed.
    return std::any_of(users.begin(), users.end(), [&](auto const& user) {
        return user->ID != exceptId && lookAlike(lookAlikeKeys(user->Name), keys);
    });
}

std::vector<UserGroup> UserDirectory::groupsOf(UserDefinition const& user) const {
    std::vector<UserGroup> result;
    for (auto const& groupId : user.AssignedGroups) {
        if (auto const* group = findGroup(groupId)) result.push_back(*group);
    }
    return result;
}

std::vector<std::int32_t> UserDirectory::getUserAssignedRights(UserDefinition const& user) const {
    return grantedIds(
        groupsOf(user), &UserGroup::AssignedRights, [](auto const& right) { return right.RightID; }, "Right", user);
}

std::vector<std::int32_t> UserDirectory::getUserAssignedAreas(UserDefinition const& user) const {
    return grantedIds(
        groupsOf(user), &UserGroup::AssignedAreas, [](auto const& area) { return area.AreaID; }, "Area", user);
}

UserServerError UserDirectory::admits(UserDefinition const& user) const {
    // The name comes first, so a taken name in a full table is answered with UserExists. The log
    // line below gets at most 64 bytes of the name.
    if (getUserIdByName(user.Name)) return UserServerError::UserExists;
    if (users.size() >= maxUsers) {
        spdlog::warn("user-management: User {:?} not created: there are {} users already",
                     std::string_view(user.Name).substr(0, 64), users.size());
        return UserServerError::InvalidData;
    }
    return UserServerError::Ok;
}

UserDefinition UserDirectory::newRuntimeUser(UserDefinition user) {
    user.ID = boost::uuids::to_string(boost::uuids::random_generator()());
    user.IsRuntimeUser = true;
    // The password has to come in as plain text, since a digest would be digested again; an empty
    // one stays empty.
    if (!user.Password.empty()) user.Password = passwordDigest(user.Password);
    return user;
}

void UserDirectory::putUser(UserDefinition user) {
    auto record = std::make_shared<UserDefinition const>(std::move(user));
    auto const found =
        std::find_if(users.begin(), users.end(), [&record](auto const& stored) { return stored->ID == record->ID; });
    if (found != users.end()) {
        *found = std::move(record);
    } else {
        users.push_back(std::move(record));
    }
}

// What is not listed stays as stored, such as the ID, the failure count, the password history and
// the last login. An empty incoming password keeps the old digest.
void UserDirectory::updateUserDefinition(UserDefinition& stored, UserDefinition const& incoming) {
    stored.Name = incoming.Name;
    stored.Description = incoming.Description;
    stored.FullName = incoming.FullName;
    stored.IsDisabled = incoming.IsDisabled;
    stored.AssignedGroups = incoming.AssignedGroups;
    stored.ChangePasswordOnNextLogin = incoming.ChangePasswordOnNextLogin;
    stored.NotificationType = incoming.NotificationType;
    stored.CellNr = incoming.CellNr;
    stored.TelNr = incoming.TelNr;
    stored.PasswordAgeing = incoming.PasswordAgeing;
    stored.Email = incoming.Email;
    stored.DefLang = incoming.DefLang;
    // mergeUserDefinitions() takes name, password and groups only from records marked so; without
    // the mark, a change to one of the project's users would be lost at the next merge.
    stored.IsRuntimeUser = true;
    if (!incoming.Password.empty()) stored.Password = passwordDigest(incoming.Password);
}

bool UserDirectory::removeUser(std::string const& id) {
    auto const found = std::find_if(users.begin(), users.end(), [&id](auto const& user) { return user->ID == id; });
    if (found == users.end()) return false;
    users.erase(found);
    return true;
}

}  // namespace OstrelIot::UserManagement
