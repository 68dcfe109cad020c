// The turns of changes that are answered once on disk (ChangesOnDisk), on a
// real owner's loop and writer's thread: the answer follows the take-in and
// says whether it went through, and whatever raises on the way (running out
// of memory while the change is handed to the writer, a write that raises
// what is no std::exception) costs its own change, answered as failed, never
// the changes after it.
#include "OwnAllocation.hpp"

#include "ostrel/core/ChangesOnDisk.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/Journal.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot {
namespace {

using OstrelIot::Testing::eventually;
using OstrelIot::Testing::failNextAllocation;
using Change = ChangesOnDisk::Change;
using Events = OstrelIot::Testing::Journal;

// An owner's loop, a writer's thread and the turns of changes between them.
class Turns {
public:
    ~Turns() {
        owner->stop();
        changes.reset();
    }

    // On the owner's loop, as the class is used. False when the enqueue
    // raised to its caller.
    bool enqueue(ChangesOnDisk::Decide decide) {
        try {
            return owner->callInContextReturn<bool>([&] {
                changes->enqueue(std::move(decide), [events = events] { events->add("unmade"); });
                return true;
            });
        } catch (std::exception const&) {
            return false;
        }
    }

    // A change named `name` that notes its steps.
    Change noted(std::string const& name) const {
        Change change;
        change.write = [events = events, name] { events->add(name + " written"); };
        change.takeIn = [events = events, name](bool written) {
            events->add(name + " taken in: " + (written ? "written" : "not written"));
        };
        change.answer = [events = events, name](bool done) {
            events->add(name + " answered: " + (done ? "done" : "failed"));
        };
        return change;
    }

    bool answered(std::string const& name) const {
        return events->contains(name + " answered: done") || events->contains(name + " answered: failed");
    }

    std::shared_ptr<Events> const events = std::make_shared<Events>();
    std::shared_ptr<ServiceAsioHandler> const owner =
        std::make_shared<ServiceAsioHandler>(ServiceName{"changes-owner"});
    std::shared_ptr<ServiceAsioHandler> const writer =
        std::make_shared<ServiceAsioHandler>(ServiceName{"changes-writer"});
    std::unique_ptr<ChangesOnDisk> changes = std::make_unique<ChangesOnDisk>(owner, writer, "changes", 8);
};

// The answer comes on the loop after the take-in, so a caller told "done"
// finds the change in force; a take-in that raises (a database that refuses
// what the change needs) answers the change as failed.
TEST(ChangesOnDisk, TheAnswerFollowsTheTakeInAndSaysWhetherItWentThrough) {
    OstrelIot::Testing::LogCapture log;
    struct Case {
        char const* what;
        bool takeInRaises;
        char const* answer;
    };
    for (auto const& c : {Case{"a take-in that goes through", false, "change answered: done"},
                          Case{"a take-in that raises", true, "change answered: failed"}}) {
        SCOPED_TRACE(c.what);
        Turns turns;
        auto change = turns.noted("change");
        if (c.takeInRaises) {
            change.takeIn = [events = turns.events](bool) {
                events->add("change taken in: raised");
                throw std::runtime_error("no room in the database");
            };
        }
        // The write waits until the loop is held; the loop is held until
        // the writer has done all it was given: the write and whatever the
        // writer does after it.
        std::promise<void> loopHeld;
        turns.writer->callInContext([held = loopHeld.get_future().share()] { held.wait(); });
        ASSERT_TRUE(turns.enqueue([&change] { return std::optional(change); }));
        bool const answeredWhileHeld = turns.owner->callInContextReturn<bool>([&turns, &loopHeld] {
            loopHeld.set_value();
            turns.writer->callInContextReturn<bool>([] { return true; });
            return turns.answered("change");
        });
        EXPECT_FALSE(answeredWhileHeld) << "answered before the loop took the change in";
        ASSERT_TRUE(eventually([&] { return turns.answered("change"); }, std::chrono::seconds(30)));
        EXPECT_EQ(
            turns.events->all(),
            (std::vector<std::string>{
                "change written", c.takeInRaises ? "change taken in: raised" : "change taken in: written", c.answer}));
    }
    EXPECT_TRUE(log.contains("changes: A change is saved but not in force: no room in the database")) << log.dump();
}

// A stop answers every change it leaves unmade: the one handed to a writer
// that stops before it writes it is taken in and answered as not written,
// and one still waiting for its turn is answered as not made, instead of
// going unanswered with the stopped loops.
TEST(ChangesOnDisk, AStopAnswersTheChangesItLeavesUnmade) {
    Turns turns;
    auto const first = turns.noted("first");
    auto const second = turns.noted("second");
    std::promise<void> release;
    turns.writer->callInContext([held = release.get_future().share()] { held.wait(); });
    ASSERT_TRUE(turns.enqueue([&first] { return std::optional(first); }));
    ASSERT_TRUE(turns.enqueue([&second] { return std::optional(second); }));
    // As a service's stop does it: its loop first, then the turns.
    turns.owner->stop();
    auto stopping = std::async(std::launch::async, [&turns] { turns.changes->stop(); });
    ASSERT_TRUE(eventually([&] { return turns.writer->stopped(); }));
    release.set_value();
    stopping.get();
    EXPECT_EQ(turns.events->all(),
              (std::vector<std::string>{"first taken in: not written", "first answered: failed", "unmade"}));
}

// The first change fails on its way to the disk: it is answered as failed
// and not taken in, and the change after it is written and answered.
TEST(ChangesOnDisk, AChangeThatRaisesOnItsWayIsAnsweredAndTheNextOneIsWritten) {
    OstrelIot::Testing::LogCapture log;
    enum class Raises { AtTheHandOver, InTheWrite };
    struct Case {
        char const* what;
        Raises where;
    };
    for (auto const& c : {Case{"the hand-over to the writer runs out of memory", Raises::AtTheHandOver},
                          Case{"the write raises what is no std::exception", Raises::InTheWrite}}) {
        SCOPED_TRACE(c.what);
        Turns turns;
        auto first = turns.noted("first");
        if (c.where == Raises::InTheWrite) {
            first.write = [] { throw 42; };
        }
        bool const raisedNothing = turns.enqueue([&first, where = c.where] {
            std::optional<Change> decided(first);
            // The next allocation of this thread is the hand-over's.
            if (where == Raises::AtTheHandOver) failNextAllocation = true;
            return decided;
        });
        EXPECT_TRUE(raisedNothing) << "the first change's failure reached the caller of the next";
        ASSERT_TRUE(turns.enqueue([change = turns.noted("second")] { return std::optional(change); }));
        ASSERT_TRUE(eventually([&] { return turns.answered("second"); }, std::chrono::seconds(30)))
            << ::testing::PrintToString(turns.events->all());
        EXPECT_EQ(turns.events->all(),
                  (std::vector<std::string>{"first taken in: not written", "first answered: failed", "second written",
                                            "second taken in: written", "second answered: done"}));
    }
    EXPECT_TRUE(log.contains("changes: A change was not handed to the writer: std::bad_alloc")) << log.dump();
    EXPECT_TRUE(log.contains("changes: Couldn't write the file of a change: an exception of an unknown type"))
        << log.dump();
}

}  // namespace
}  // namespace OstrelIot
