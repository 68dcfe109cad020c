// Files written behind the service's loop: a flood of changes costs a write
// a second, a change that must not wait is written at once, and what is
// not written yet when the store goes is written then.
#include "WriteBehind.hpp"

#include "ostrel/testing/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::UserManagement;
using namespace std::chrono_literals;

namespace {

class WriteBehindOnLoops : public ::testing::Test {
protected:
    std::shared_ptr<ServiceAsioHandler> owner = std::make_shared<ServiceAsioHandler>(ServiceName{"owner"});
    std::shared_ptr<ServiceAsioHandler> writer = std::make_shared<ServiceAsioHandler>(ServiceName{"writer"});
    // The state on the owner's loop, and what the writer wrote of it.
    int state = 0;
    std::atomic<int> snapshots{0};
    std::atomic<int> written{-1};
    std::atomic<int> writes{0};
    std::atomic<bool> failing{false};
    // The write raises what is no std::exception.
    std::atomic<bool> raisesAnything{false};
    std::unique_ptr<WriteBehind> file;
    // Each answer: the state its change made, what the file held when it
    // was given, and whether it said written.
    struct Answer {
        int state;
        int written;
        bool landed;
    };
    std::mutex answersMutex;
    std::vector<Answer> answers;

    void make(std::chrono::milliseconds minInterval) {
        onOwner([&] {
            file = std::make_unique<WriteBehind>(
                owner, writer,
                [this] {
                    ++snapshots;
                    return [this, copy = state] {
                        if (failing) throw std::runtime_error("the disk is full");
                        if (raisesAnything) throw 42;
                        written = copy;
                        ++writes;
                    };
                },
                minInterval);
        });
    }
    void onOwner(std::function<void()> fn) {
        owner->callInContextReturn<bool>([&] {
            fn();
            return true;
        });
    }
    void change(WriteBehind::Urgency urgency) {
        onOwner([&] {
            ++state;
            file->changed(urgency);
        });
    }
    void changeAndWait(WriteBehind::Urgency urgency) {
        onOwner([&] {
            ++state;
            file->changed(urgency, [this, made = state](bool landed) {
                std::lock_guard lock(answersMutex);
                answers.push_back({made, written, landed});
            });
        });
    }
    std::size_t answerCount() {
        std::lock_guard lock(answersMutex);
        return answers.size();
    }
    ~WriteBehindOnLoops() override {
        owner->stop();
        writer->stop();
    }
};

TEST_F(WriteBehindOnLoops, AFloodOfChangesIsWrittenOnceAnIntervalWithTheLatestState) {
    make(60s);
    change(WriteBehind::Urgency::MayWait);  // the first change is written at once
    ASSERT_TRUE(Testing::eventually([&] { return written == 1; }, 10s));
    for (int i = 0; i < 1000; ++i) change(WriteBehind::Urgency::MayWait);
    // Within the interval nothing more is taken or written.
    onOwner([] {});
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(writes, 1);
    // A change that must not wait takes them all with it at once.
    change(WriteBehind::Urgency::Now);
    EXPECT_TRUE(Testing::eventually([&] { return written == 1002; }, 10s)) << written;
    EXPECT_EQ(writes, 2);
}

// A change that waits for its answer gets it only once a write that holds
// it is over. While the disk is slow (the writer held), the changes of an
// interval share one write and the copy the writer never started hands its
// answers to the newer one; a write that fails answers so.
TEST_F(WriteBehindOnLoops, EachChangeIsAnsweredOnceAWriteThatHoldsItIsOver) {
    make(60s);
    std::promise<void> release;
    writer->callInContext([held = release.get_future().share()] { held.wait(); });
    changeAndWait(WriteBehind::Urgency::MayWait);  // copied at once, but the disk is slow
    for (int i = 0; i < 3; ++i) changeAndWait(WriteBehind::Urgency::MayWait);
    changeAndWait(WriteBehind::Urgency::Now);  // a newer copy before the first was started
    ASSERT_TRUE(Testing::eventually([&] { return snapshots == 2; }, 10s));
    EXPECT_EQ(answerCount(), 0u) << "nothing answered before the disk has it";
    release.set_value();
    ASSERT_TRUE(Testing::eventually([&] { return answerCount() == 5; }, 10s));
    EXPECT_EQ(writes, 1) << "the first copy was skipped for the newer one";
    {
        std::lock_guard lock(answersMutex);
        for (auto const& answer : answers) {
            EXPECT_TRUE(answer.landed);
            EXPECT_EQ(answer.written, 5) << "change " << answer.state << " answered before the file held it";
        }
        answers.clear();
    }
    failing = true;
    changeAndWait(WriteBehind::Urgency::Now);
    ASSERT_TRUE(Testing::eventually([&] { return answerCount() == 1; }, 10s));
    std::lock_guard lock(answersMutex);
    EXPECT_FALSE(answers.front().landed);
    EXPECT_EQ(answers.front().written, 5);
}

// Whatever a write raises on the writer's thread, its changes are answered
// as not written, and the next change is written and answered.
TEST_F(WriteBehindOnLoops, AWriteThatRaisesWhatIsNoStdExceptionIsAnsweredAsFailed) {
    make(60s);
    raisesAnything = true;
    changeAndWait(WriteBehind::Urgency::Now);
    ASSERT_TRUE(Testing::eventually([&] { return answerCount() == 1; }, 30s)) << "the change was never answered";
    raisesAnything = false;
    changeAndWait(WriteBehind::Urgency::Now);
    ASSERT_TRUE(Testing::eventually([&] { return answerCount() == 2; }, 30s));
    std::lock_guard lock(answersMutex);
    EXPECT_FALSE(answers[0].landed);
    EXPECT_TRUE(answers[1].landed);
    EXPECT_EQ(answers[1].written, 2);
}

TEST_F(WriteBehindOnLoops, ChangesThatMayWaitAreWrittenAfterTheInterval) {
    make(200ms);
    change(WriteBehind::Urgency::MayWait);
    ASSERT_TRUE(Testing::eventually([&] { return written == 1; }, 10s));
    change(WriteBehind::Urgency::MayWait);
    change(WriteBehind::Urgency::MayWait);
    EXPECT_TRUE(Testing::eventually([&] { return written == 3; }, 10s)) << written;
    EXPECT_EQ(writes, 2);
}

TEST_F(WriteBehindOnLoops, WhatIsNotWrittenWhenItGoesIsWrittenThen) {
    make(60s);
    change(WriteBehind::Urgency::MayWait);
    ASSERT_TRUE(Testing::eventually([&] { return written == 1; }, 10s));
    change(WriteBehind::Urgency::MayWait);
    // As the store goes: the loops stop first, then the file.
    owner->stop();
    writer->stop();
    file.reset();
    EXPECT_EQ(written, 2);
}

TEST(WriteBehindWithoutLoops, WritesEveryChangeAtOnce) {
    int state = 0;
    int written = 0;
    WriteBehind file(nullptr, nullptr, [&] { return [&written, copy = state] { written = copy; }; });
    state = 5;
    file.changed(WriteBehind::Urgency::MayWait);
    EXPECT_EQ(written, 5);
    state = 6;
    file.changed(WriteBehind::Urgency::MayWait);
    EXPECT_EQ(written, 6);
}

}  // namespace
