/*
 * Checks how CyclicTaskPlaces counts running cyclic tasks against three bounds: per address group,
 * per session and for the whole engine. A test calls take() with a task identity, a session and a
 * group, and gets back a refusal text and a shared pointer that stands for the place. The place is
 * held as long as that pointer lives, so the tests keep the pointers in a vector and drop them to
 * end tasks. setProjectTasks() sets a count that uses up the engine's bound without any pointers.
 */
#include "CyclicTaskPlaces.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using OstrelIot::Scripter::CyclicTaskPlaces;

namespace {

// One client, whatever its sessions, holds at most a few cyclic tasks; the
// refusal names the bound, and a place comes back when its task ends.
TEST(CyclicTaskPlaces, AnAddressGroupHoldsAtMostItsPlacesAcrossItsSessions) {
    CyclicTaskPlaces places;
    std::vector<std::shared_ptr<void const>> held;
    // Each take comes from a session of its own, so only the group's bound can be reached.
    for (std::uint32_t i = 0; i < CyclicTaskPlaces::MAX_PER_ADDRESS_GROUP; ++i) {
        auto taken = places.take("picture" + std::to_string(i) + "_Counter_" + std::to_string(i + 1), i + 1,
                                 "2001:db8::/64");
        ASSERT_TRUE(taken.refusal.empty()) << taken.refusal;
        ASSERT_TRUE(taken.place);
        held.push_back(std::move(taken.place));
    }
    struct Case {
        std::string what;
        std::string identity;
        std::uint32_t session;
        std::string group;
        std::string refusal;
        bool place;
    };
    // An empty refusal does not by itself mean a new place: an identity that holds one already
    // gets neither a refusal nor a second place.
    std::vector<Case> const cases{
        {"another session of the group", "other_Counter_9", 9, "2001:db8::/64",
         "4 cyclic tasks of screens of that address run already", false},
        {"a task that holds its place already", "picture0_Counter_1", 1, "2001:db8::/64", "", false},
        {"another group", "other_Counter_10", 10, "192.0.2.1", "", true},
    };
    for (auto const& c : cases) {
        // The result lives for one pass only, so the place given to the other group is back before
        // held() is compared below.
        auto const taken = places.take(c.identity, c.session, c.group);
        EXPECT_EQ(taken.refusal, c.refusal) << c.what;
        EXPECT_EQ(static_cast<bool>(taken.place), c.place) << c.what;
    }
    EXPECT_EQ(places.held(), CyclicTaskPlaces::MAX_PER_ADDRESS_GROUP);
    held.pop_back();
    EXPECT_EQ(places.held(), CyclicTaskPlaces::MAX_PER_ADDRESS_GROUP - 1);
    EXPECT_TRUE(places.take("other_Counter_9", 9, "2001:db8::/64").refusal.empty()) << "a place came back";
}

TEST(CyclicTaskPlaces, ASessionAndTheWholeEngineHoldAtMostTheirPlaces) {
    CyclicTaskPlaces places;
    std::vector<std::shared_ptr<void const>> held;
    std::string sessionRefusal;
    // Every task has its own group, which leaves the session's bound as the one to hit. The loop
    // allows one take more than the bound: 16 succeed and the 17th is refused.
    for (int i = 0; i <= static_cast<int>(CyclicTaskPlaces::MAX_PER_SESSION) && sessionRefusal.empty(); ++i) {
        auto taken = places.take("p" + std::to_string(i) + "_S_1", 1, "group" + std::to_string(i));
        sessionRefusal = taken.refusal;
        held.push_back(std::move(taken.place));
    }
    EXPECT_EQ(sessionRefusal, "16 cyclic tasks run in that session already");
    std::string allRefusal;
    // Session 1 still holds 16 places, so 240 more fit before the 256 are full. The 1000 only ends
    // the loop if no refusal comes.
    for (int i = 0; i < 1000 && allRefusal.empty(); ++i) {
        auto taken = places.take("q" + std::to_string(i) + "_S_" + std::to_string(100 + i), 100 + i,
                                 "other" + std::to_string(i));
        allRefusal = taken.refusal;
        held.push_back(std::move(taken.place));
    }
    EXPECT_EQ(allRefusal, "256 cyclic tasks run already");
    EXPECT_EQ(places.held(), CyclicTaskPlaces::MAX_IN_ALL);
    held.clear();
    EXPECT_EQ(places.held(), 0u);
}

// The project's own cyclic tasks run on the same engine: they hold places
// of the whole engine, none of a session's or a group's, and a new task list
// takes the place of the count before.
TEST(CyclicTaskPlaces, TheProjectsCyclicTasksHoldPlacesOfTheWholeEngine) {
    struct Case {
        std::size_t project;
        std::size_t operators;
    };
    // The last row has more project tasks than places: the operators' share stays at 0 and does
    // not wrap below it.
    Case const cases[] = {{0, CyclicTaskPlaces::MAX_IN_ALL},
                          {1, CyclicTaskPlaces::MAX_IN_ALL - 1},
                          {CyclicTaskPlaces::MAX_IN_ALL - 1, 1},
                          {CyclicTaskPlaces::MAX_IN_ALL, 0},
                          {CyclicTaskPlaces::MAX_IN_ALL + 10, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE("project tasks " + std::to_string(c.project));
        CyclicTaskPlaces places;
        places.setProjectTasks(c.project);
        std::vector<std::shared_ptr<void const>> held;
        std::string refusal;
        for (std::uint32_t i = 0; i < 1000 && refusal.empty(); ++i) {
            auto taken = places.take("p_S_" + std::to_string(i), i, "group" + std::to_string(i));
            refusal = taken.refusal;
            // A refused take has no place; leaving it out keeps held.size() equal to the places
            // really given.
            if (taken.place) held.push_back(std::move(taken.place));
        }
        EXPECT_EQ(refusal, "256 cyclic tasks run already");
        EXPECT_EQ(held.size(), c.operators);
        // A list without cyclic tasks gives their places to the operators.
        places.setProjectTasks(0);
        std::size_t more = 0;
        // Numbering starts at 1000 because an identity still held would get no place and end the
        // loop early.
        for (std::uint32_t i = 1000; i < 2000; ++i) {
            auto taken = places.take("p_S_" + std::to_string(i), i, "group" + std::to_string(i));
            if (!taken.place) break;
            held.push_back(std::move(taken.place));
            ++more;
        }
        // With 1 project task, operators got 255 places before, so exactly 1 more fits now.
        EXPECT_EQ(more, CyclicTaskPlaces::MAX_IN_ALL - c.operators);
    }
}

}  // namespace
