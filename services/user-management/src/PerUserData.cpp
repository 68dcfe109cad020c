#include "PerUserData.hpp"

#include "UserFiles.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonFileWithin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot::UserManagement {

namespace {

// At most one batch waits besides the one being written: the saves that
// come meanwhile join it.
constexpr std::size_t MAX_WAITING_BATCHES = 1;

void writeTable(UserDataTable const& table, std::filesystem::path const& path) {
    try {
        writePrivateJsonFile(table.toJson(), path);
    } catch (std::exception const& error) {
        throw std::runtime_error(fmt::format("Couldn't write user data to {}: {}", path.string(), error.what()));
    }
}

}  // namespace

PerUserData::PerUserData(std::filesystem::path file, StoreLoops const& loops)
    : file(std::move(file)),
      userDataFile(loops.owner, loops.writer, [this] { return userDataWrite(); }),
      saves(loops.owner, loops.writer, "user-management", MAX_WAITING_BATCHES) {
    loadUserData();
    saving = userData;
}

// A batch on disk whose take-in the stopped loop never ran is taken in
// first, so that the last write behind the loop holds it; saves still
// waiting are answered as not stored.
PerUserData::~PerUserData() { saves.stop(); }

void PerUserData::loadUserData() {
    if (!std::filesystem::exists(file)) return;
    try {
        // Its writer's bound: the table counts its texts as the file holds
        // them, so that a table within its bounds always fits.
        requireFileWithin(file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
        std::ifstream in(file);
        std::size_t skipped = 0;
        std::size_t ended = 0;
        userData = UserDataTable::fromJson(parseJsonStream(in), &skipped, &ended);
        if (skipped > 0) {
            spdlog::warn("user-management: Left out {} stored user data values beyond the bounds of {}", skipped,
                         file.string());
        }
        if (ended > 0) {
            spdlog::info("user-management: Dropped the values of {} operator session(s) that ended with the last run",
                         ended);
            userDataFile.changed(WriteBehind::Urgency::MayWait);
        }
    } catch (std::length_error const& refused) {
        spdlog::error("user-management: Couldn't read stored user data from {}: {}", file.string(), refused.what());
        userData = {};
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't read stored user data from {}", file.string());
        userData = {};
    }
}

WriteBehind::Write PerUserData::userDataWrite() const {
    return [table = userData, path = file] { writeTable(table, path); };
}

void PerUserData::setUserData(std::string const& user, std::uint32_t session, std::string const& key,
                              std::string const& value, std::uint32_t requester, SaveAnswer done) {
    if (auto const full = saving.set(user, session, key, value)) {
        if (!std::exchange(refusalLogged, true)) {
            spdlog::warn("user-management: User data {:?} of session {} not stored: {} would pass their bound",
                         std::string_view(key).substr(0, 64), requester, *full);
        }
        return done(UserServerError::InvalidData);
    }
    refusalLogged = false;
    // A screen waits for the answer of its save, and may save several
    // values one after another: the save is written at once, or with the
    // next batch when one is being written.
    waiting.push_back({user, session, key, value, std::move(done)});
    if (std::exchange(batchQueued, true)) return;
    saves.enqueue([this] { return nextBatch(); },
                  [this] {
                      // Not made (a stop before its turn): nothing of it counts.
                      batchQueued = false;
                      auto left = std::exchange(waiting, {});
                      makeSaving();
                      for (auto const& save : left) save.done(UserServerError::NotAvailable);
                  });
}

std::optional<ChangesOnDisk::Change> PerUserData::nextBatch() {
    batchQueued = false;
    if (waiting.empty()) return std::nullopt;
    auto answers = std::make_shared<std::vector<SaveAnswer>>();
    answers->reserve(waiting.size());
    for (auto& save : waiting) answers->push_back(std::move(save.done));
    ChangesOnDisk::Change change;
    // `saving` holds the values in force and these saves, no other.
    change.write = [table = saving, path = file] { writeTable(table, path); };
    change.takeIn = [this](bool written) { takeIn(written); };
    change.answer = [answers](bool done) {
        for (auto const& answer : *answers) {
            try {
                answer(done ? UserServerError::Ok : UserServerError::NotAvailable);
            } catch (std::exception const& error) {
                spdlog::error("user-management: The answer of a save failed: {}", error.what());
            }
        }
    };
    writing = std::exchange(waiting, {});
    // A write behind the loop copied now would lack these saves and could
    // land after them: none is copied until they are taken in.
    userDataFile.hold();
    return change;
}

// A batch on disk counts; one that is not is taken back out of `saving`,
// so that no later write stores it.
void PerUserData::takeIn(bool written) {
    auto const batch = std::exchange(writing, {});
    if (written) {
        for (auto const& save : batch) {
            if (!save.dropped) userData.set(save.user, save.session, save.key, save.value);
        }
    } else {
        makeSaving();
    }
    userDataFile.release();
}

void PerUserData::makeSaving() {
    saving = userData;
    for (auto const& save : writing) {
        if (!save.dropped) saving.set(save.user, save.session, save.key, save.value);
    }
    // Without the saves of a batch that failed, a later save of the same
    // slot may no longer fit (one of the batch had made room for it).
    std::vector<SaveAnswer> unfit;
    std::erase_if(waiting, [&](Save& save) {
        if (save.dropped) return false;
        auto const refused = saving.set(save.user, save.session, save.key, save.value);
        if (!refused) return false;
        unfit.push_back(std::move(save.done));
        return true;
    });
    for (auto const& answer : unfit) answer(UserServerError::NotAvailable);
}

std::string PerUserData::getUserData(std::string const& user, std::uint32_t session, std::string const& key) const {
    return userData.get(user, session, key).value_or("");
}

template <class Matches>
bool PerUserData::drop(Matches const& matches) {
    bool any = false;
    for (auto* pending : {&writing, &waiting}) {
        for (auto& save : *pending) {
            if (!save.dropped && matches(save)) save.dropped = any = true;
        }
    }
    return any;
}

// The file's copy is written after any batch being written (which may hold
// the user's values).
void PerUserData::removeUser(std::string const& user, RemovalAnswer done) {
    bool const inForce = userData.removeUser(user);
    saving.removeUser(user);
    bool const pending = drop([&user](Save const& save) { return save.user == user; });
    if (!inForce && !pending) return done(true);
    userDataFile.changed(WriteBehind::Urgency::Now, std::move(done));
}

void PerUserData::removeSession(std::uint32_t session) {
    bool const inForce = userData.removeSession(session);
    saving.removeSession(session);
    bool const pending = drop([session](Save const& save) { return save.session == session; });
    if (inForce || pending) userDataFile.changed(WriteBehind::Urgency::MayWait);
}

}  // namespace OstrelIot::UserManagement
