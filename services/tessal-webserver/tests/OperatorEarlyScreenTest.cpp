// An operator screen that registers its tags in the first moments of the
// program's start, before the tag definitions have reached the operator
// server: it must see its values, as after a reload.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>

using OstrelIot::Testing::Program::OperatorScreen;
using OstrelIot::Testing::Program::OperatorSession;
using OstrelIot::Testing::Program::RunningProgramTest;
using namespace std::chrono_literals;

namespace {

constexpr auto SPEED = "2_14_0";  // RecipeSpeed, an internal tag of 1200

class OperatorEarlyScreen : public RunningProgramTest {};

// The registration is sent as soon as the server says its port, which is
// before the host hands the definitions out. Whichever comes first, the
// screen gets the value and never a lasting "unknown".
TEST_F(OperatorEarlyScreen, ATagRegisteredRightAfterTheStartShowsItsValue) {
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        program = installation.start();
        auto const found = program->reportedPort("tessal-webserver: Started http server on port ");
        ASSERT_TRUE(found) << program->logTail();
        OperatorSession session(*found);
        ASSERT_TRUE(session) << program->logTail();
        auto const registered = session.post("/RegisterTags", {{"tagIds", {SPEED}}});
        ASSERT_TRUE(registered && registered->status == 200) << OstrelIot::Testing::Program::describe(registered);
        OperatorScreen screen(session);
        EXPECT_TRUE(screen.shows([](auto const& shown) { return OperatorScreen::is(shown, SPEED, 1200); }, 30s))
            << "shown:\n"
            << screen.describe() << program->logTail();
        stopProgram();
    }
}

}  // namespace
