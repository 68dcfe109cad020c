#include "ostrel/core/ByteBudget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using OstrelIot::ByteBudget;

// Tickets hold their bytes until they are gone, also when the counter is
// gone before them (a stopped loop drops its jobs after its owner).
TEST(ByteBudget, TicketsHoldTheirBytesUntilTheyAreGone) {
    auto queue = std::make_unique<ByteBudget>(100);
    auto first = queue->take(60);
    ASSERT_TRUE(first);
    EXPECT_FALSE(queue->take(41)) << "60 + 41 is past 100";
    EXPECT_EQ(queue->held(), 60u) << "a refused take holds nothing";
    auto second = queue->take(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(queue->held(), 100u);
    first.reset();
    EXPECT_EQ(queue->held(), 40u);
    EXPECT_TRUE(queue->take(60));
    queue.reset();
    second.reset();
}

// A client (by its address) holds at most its share, by tickets and by
// counted holds alike, and what it gives back is its own again; the other
// clients fill the rest of the budget up to its reserve, a client holding
// little the reserve too, and nobody passes the whole.
TEST(ByteBudget, AClientHoldsAtMostItsShareAndTheOthersTheRest) {
    auto budget = std::make_unique<ByteBudget>(100, 40);
    ASSERT_EQ(budget->reserve, 25u);
    ASSERT_EQ(budget->newcomer, 3u);
    auto first = budget->take("10.0.0.1", 30);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget->take("10.0.0.1", 11)) << "30 + 11 is past the share of 40";
    EXPECT_FALSE(budget->hold("10.0.0.1", 11));
    EXPECT_FALSE(budget->fits("10.0.0.1", 11));
    EXPECT_EQ(budget->heldBy("10.0.0.1"), 30u) << "a refused take holds nothing";
    EXPECT_TRUE(budget->fits("10.0.0.1", 10));
    EXPECT_EQ(budget->heldBy("10.0.0.1"), 30u) << "asking holds nothing";
    EXPECT_TRUE(budget->hold("10.0.0.1", 10));

    EXPECT_FALSE(budget->take("10.0.0.2", 36)) << "within its share, in the reserve";
    auto second = budget->take("10.0.0.2", 35);
    ASSERT_TRUE(second);
    EXPECT_FALSE(budget->hold("10.0.0.3", 4)) << "more than a newcomer's room, in the reserve";
    for (auto const* small :
         {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"}) {
        EXPECT_TRUE(budget->hold(small, 3)) << small;
    }
    EXPECT_FALSE(budget->hold("10.0.0.11", 2)) << "within a newcomer's room, past the budget";
    EXPECT_TRUE(budget->hold("10.0.0.11", 1));
    EXPECT_EQ(budget->held(), 100u);

    budget->release("10.0.0.1", 10);
    first.reset();
    EXPECT_EQ(budget->heldBy("10.0.0.1"), 0u);
    EXPECT_EQ(budget->held(), 60u);
    EXPECT_FALSE(budget->hold("10.0.0.1", 40)) << "75 is where the reserve begins";
    EXPECT_TRUE(budget->hold("10.0.0.1", 15));
    budget->release("10.0.0.1", 1000);
    EXPECT_EQ(budget->held(), 60u) << "never more than the client holds";
    budget.reset();
    second.reset();
}

// However a few clients fill a shared budget (in pieces of any size, each
// up to what it is granted), a newcomer still finds room for an ordinary
// screen, and the total stays within the limit. A budget without shares
// keeps no reserve: one client may fill it.
TEST(ByteBudget, AFewClientsFillingItLeaveANewcomerItsRoom) {
    struct Case {
        char const* name;
        std::size_t clients;
        std::size_t piece;
    };
    // A registration budget in KiB: 16 MiB, a quarter of it per address.
    constexpr std::size_t LIMIT = 16 * 1024;
    constexpr std::size_t SHARE = LIMIT / 4;
    for (auto const& c :
         {Case{"five addresses of screens of 440 KB", 5, 430},
          Case{"four addresses taking their whole share at once", 4, SHARE},
          Case{"six addresses of small screens", 6, 100}, Case{"nine addresses of tiny pieces", 9, 7}}) {
        SCOPED_TRACE(c.name);
        ByteBudget budget(LIMIT, SHARE);
        std::vector<std::shared_ptr<void const>> tickets;
        for (std::size_t client = 0; client < c.clients; ++client) {
            auto const address = "127.0.1." + std::to_string(client + 2);
            while (auto ticket = budget.take(address, c.piece)) tickets.push_back(std::move(ticket));
            EXPECT_LE(budget.heldBy(address), SHARE);
        }
        EXPECT_LE(budget.held(), LIMIT);
        // A screen of 3,003 elements holds about 120 KB.
        EXPECT_TRUE(budget.take("127.0.2.1", 120)) << budget.held() << " of " << LIMIT << " held";
        EXPECT_TRUE(budget.fits("127.0.2.2", budget.newcomer));
    }

    ByteBudget whole(100);
    EXPECT_EQ(whole.reserve, 0u);
    EXPECT_TRUE(whole.hold("10.0.0.1", 100));
}

// With a small limit (connections, sessions) an eighth of the reserve is
// less than one unit: a newcomer still finds one, however the clients with
// shares filled the rest, and the whole stays within the limit.
TEST(ByteBudget, AReserveOfAFewUnitsStillLetsNewcomersIn) {
    struct Case {
        std::size_t limit;
        std::size_t share;
        std::size_t reserve;
        std::size_t newcomer;
    };
    for (auto const c : {Case{8, 4, 2, 1}, Case{20, 5, 5, 1}, Case{31, 8, 7, 1}, Case{512, 64, 128, 16}}) {
        SCOPED_TRACE(std::to_string(c.limit) + " units, shares of " + std::to_string(c.share));
        ByteBudget budget(c.limit, c.share);
        EXPECT_EQ(budget.reserve, c.reserve);
        EXPECT_EQ(budget.newcomer, c.newcomer);
        // Clients take one unit at a time until they are refused.
        for (std::size_t client = 0; client < c.limit; ++client) {
            while (budget.hold("10.0.0." + std::to_string(client), 1)) {
            }
        }
        EXPECT_EQ(budget.held(), c.limit) << "the reserve is taken by clients holding a newcomer's room";
        budget.release("10.0.0.0", 1);
        EXPECT_FALSE(budget.hold("10.0.0.0", 1)) << "a client with its share stops where the reserve begins";
        EXPECT_TRUE(budget.hold("192.168.0.1", 1)) << "a newcomer takes the unit given back";
        EXPECT_EQ(budget.fits("192.168.0.1", 1, 1), c.newcomer > 1)
            << "a second unit only within a newcomer's room, once a unit of another is given back";
        EXPECT_TRUE(budget.fits("192.168.0.2", 1, 1)) << "another newcomer, once another client gives one back";
        EXPECT_FALSE(budget.fits("192.168.0.2", 1)) << "the budget is full";
        EXPECT_EQ(budget.held(), c.limit);
    }
}

// Budgets within another share its limit: a take in either counts in the
// enclosing budget too, by the same client, and is refused when the
// enclosing budget has no room, whatever room its own limit leaves; a
// refused take holds nothing in either. What goes back, by ticket, by
// release or by a ticket that outlives its budget, goes back to both. The
// enclosing budget's own share holds a client across the budgets within it.
TEST(ByteBudget, BudgetsWithinAnotherShareItsLimit) {
    ByteBudget shared(100, 60);
    auto answers = std::make_unique<ByteBudget>(80, 50, &shared);
    ByteBudget messages(80, ByteBudget::WHOLE, &shared);

    auto answer = answers->take("10.0.0.1", 40);
    ASSERT_TRUE(answer);
    EXPECT_EQ(shared.held(), 40u);
    EXPECT_EQ(shared.heldBy("10.0.0.1"), 40u);
    EXPECT_FALSE(messages.hold("10.0.0.1", 30)) << "40 + 30 is past the client's share of 60 in the shared budget";
    EXPECT_FALSE(messages.fits("10.0.0.1", 30));
    EXPECT_EQ(messages.held(), 0u) << "a refused take holds nothing";
    EXPECT_TRUE(messages.hold("10.0.0.1", 20));
    EXPECT_EQ(shared.heldBy("10.0.0.1"), 60u);

    EXPECT_TRUE(messages.hold("10.0.0.2", 15)) << "up to where the shared reserve begins";
    EXPECT_FALSE(answers->take("10.0.0.3", 15)) << "room in the answers' own budget, none in the shared one";
    EXPECT_EQ(answers->held(), 40u);
    EXPECT_EQ(shared.held(), 75u);
    auto nobody = messages.take(25);
    ASSERT_TRUE(nobody) << "a take without a client counts in the limits alone";
    EXPECT_EQ(shared.held(), 100u);
    EXPECT_FALSE(messages.take(1));
    EXPECT_FALSE(answers->fits("10.0.0.3", 1));
    EXPECT_TRUE(answers->fits("10.0.0.3", 1, 1)) << "once another's byte is given back";

    nobody.reset();
    messages.release("10.0.0.1", 1000);
    EXPECT_EQ(messages.held(), 15u);
    EXPECT_EQ(shared.held(), 55u) << "never more than the client holds, in either";
    answers.reset();
    EXPECT_EQ(shared.held(), 55u) << "the ticket holds its bytes past its budget";
    answer.reset();
    EXPECT_EQ(shared.held(), 15u);
    EXPECT_EQ(shared.heldBy("10.0.0.1"), 0u);
    messages.release("10.0.0.2", 15);
    EXPECT_EQ(shared.held(), 0u);
}

// One item that several clients hold (a message queued for many screens)
// counts once in the limit and once in each holder's share: a client holds
// no more than its share of what it keeps alive, and many clients holding
// one item do not fill the limit with copies that are not there. Either
// half is refused on its own bound, nested budgets included, and each
// ticket gives back its own half in any order.
TEST(ByteBudget, AnItemHeldByManyCountsOnceInTheLimitAndOnceInEachShare) {
    ByteBudget process(100, 40);
    ByteBudget server(100, ByteBudget::WHOLE, &process);
    auto once = server.takeOnce("10.0.0.1", 30);
    ASSERT_TRUE(once);
    auto first = server.takeShare("10.0.0.1", 30);
    auto second = server.takeShare("10.0.0.2", 30);
    auto third = server.takeShare("10.0.0.3", 30);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(process.held(), 30u) << "the item is in memory once";
    EXPECT_EQ(process.heldBy("10.0.0.2"), 30u);
    EXPECT_EQ(server.heldBy("10.0.0.3"), 30u);

    EXPECT_FALSE(process.takeShare("10.0.0.2", 11)) << "30 + 11 is past the share of 40";
    EXPECT_FALSE(server.takeOnce("10.0.0.2", 11)) << "a new item of a client past its share";
    EXPECT_EQ(process.held(), 30u) << "a refused take holds nothing";
    EXPECT_FALSE(process.takeOnce("10.0.0.4", 41)) << "a take of the limit alone is bounded by the share too";
    EXPECT_EQ(process.heldBy("10.0.0.4"), 0u) << "a take of the limit alone counts in no share";
    auto newcomer = server.takeOnce("10.0.0.4", 2);
    ASSERT_TRUE(newcomer) << "a newcomer's room";

    once.reset();
    EXPECT_EQ(process.held(), 2u) << "the limit's half went with its ticket";
    EXPECT_EQ(process.heldBy("10.0.0.1"), 30u) << "the shares stay with theirs";
    first.reset();
    second.reset();
    third.reset();
    newcomer.reset();
    EXPECT_EQ(process.held(), 0u);
    EXPECT_EQ(server.held(), 0u);
    for (auto const* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) EXPECT_EQ(process.heldBy(client), 0u) << client;
}
