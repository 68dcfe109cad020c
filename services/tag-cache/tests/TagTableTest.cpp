#include "TagTable.hpp"
#include "ostrel/core/WholeTags.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::TagCache;
using namespace std::chrono_literals;
using OstrelIot::Testing::tagDefinition;

namespace {

TimePoint const T0{1'700'000'000'000ms};
TimePoint const T1{1'700'000'001'000ms};

std::vector<TagDefinition> project() {
    return {
        tagDefinition("2_1", "Speed", TagType::Numeric, 3),
        tagDefinition("2_2", "Pressure", TagType::Numeric, 0, 0.0, false, "driver-modbus"),
        tagDefinition("2_3", "DefaultNumericVariable", TagType::Numeric),
        tagDefinition("3_4", "Operator", TagType::String, 0, "nobody", true),
        tagDefinition("1_5", "Run", TagType::Boolean, 0, false),
    };
}

// Whole tags as the service reads them: in steps until the last.
std::vector<Tag> readWholeTags(TagTable& table, std::vector<std::string> const& ids, TimePoint now) {
    std::vector<Tag> read;
    TagTable::ElementPosition at;
    auto const wanted = wholeTags(ids);
    while (!table.readElements(std::nullopt, wanted, at, std::size_t{1} << 20, 1000, now, read)) {
    }
    return read;
}

}  // namespace

// Which writes the cache takes, which it leaves to the drivers without a word,
// and which it refuses with a log line.
TEST(TagTable, WriteRules) {
    struct Case {
        std::string id;
        TagValue value;
        std::uint64_t index;
        std::optional<std::uint64_t> session;
        std::optional<TagUpdate> result;
        std::string log;  // empty: no line expected
    };
    Case const cases[] = {
        {"2_1", 4.5, 2, std::nullopt, TagUpdate{"2_1", "Speed", std::nullopt, {{2, 4.5, T1, TagState::OK}}}, ""},
        {"2_1", 4.5, 0, 0x1'0000'0009, TagUpdate{"2_1", "Speed", std::nullopt, {{0, 4.5, T1, TagState::OK}}}, ""},
        {"1_5", true, 0, std::nullopt, TagUpdate{"1_5", "Run", std::nullopt, {{0, true, T1, TagState::OK}}}, ""},
        {"3_4", "ann", 0, 7, TagUpdate{"3_4", "Operator", 7u, {{0, "ann", T1, TagState::OK}}}, ""},
        {"3_4", "ann", 0, std::nullopt, std::nullopt, ""},
        {"2_2", 1.0, 0, std::nullopt, std::nullopt, ""},
        {"2_3", 1.0, 0, std::nullopt, std::nullopt, ""},
        {"9_9", 1.0, 0, std::nullopt, std::nullopt, "tag-cache: write refused: unknown tag \"9_9\""},
        {"2_1", 1.0, 3, std::nullopt, std::nullopt,
         "tag-cache: write refused: tag \"2_1\" has 3 element(s), no element 3"},
        {"3_4", "x", 1, 7, std::nullopt, "tag-cache: write refused: tag \"3_4\" has 1 element(s), no element 1"},
        {"2_1", 1.0, 0x1'0000'0001, std::nullopt, std::nullopt,
         "tag-cache: write refused: tag \"2_1\" has 3 element(s), no element 4294967297"},
        {"3_4", "x", 0, 0x1'0000'0007, std::nullopt, "tag-cache: write refused: no session 4294967303"},
        {"2_1", "fast", 0, std::nullopt, std::nullopt,
         "tag-cache: write refused: tag \"2_1\" takes Numeric values, not \"fast\""},
        {"1_5", 2.0, 0, std::nullopt, std::nullopt,
         "tag-cache: write refused: tag \"1_5\" takes Boolean values, not 2"},
        {"2_1", "5,5", 0, std::nullopt, std::nullopt,
         "tag-cache: write refused: tag \"2_1\" takes Numeric values, not \"5,5\""},
        {"3_4", true, 0, 7, std::nullopt, "tag-cache: write refused: tag \"3_4\" takes String values, not true"},
        // Another kind with a plain meaning is stored and published in the tag's kind.
        {"2_1", "-5", 1, std::nullopt, TagUpdate{"2_1", "Speed", std::nullopt, {{1, -5.0, T1, TagState::OK}}}, ""},
        {"2_1", "5.5", 0, std::nullopt, TagUpdate{"2_1", "Speed", std::nullopt, {{0, 5.5, T1, TagState::OK}}}, ""},
        {"1_5", "true", 0, std::nullopt, TagUpdate{"1_5", "Run", std::nullopt, {{0, true, T1, TagState::OK}}}, ""},
        {"1_5", 0.0, 0, std::nullopt, TagUpdate{"1_5", "Run", std::nullopt, {{0, false, T1, TagState::OK}}}, ""},
        {"3_4", 0.25, 0, 7, TagUpdate{"3_4", "Operator", 7u, {{0, "0.25", T1, TagState::OK}}}, ""},
        {"2_1", TagValue{}, 0, std::nullopt, std::nullopt,
         "tag-cache: write refused: tag \"2_1\" takes Numeric values, not an empty value"},
    };
    for (auto const& c : cases) {
        Testing::LogCapture log;
        TagTable table;
        table.setDefinitions(project(), T0);
        auto const before = table.readAll(7u, T0);
        EXPECT_EQ(table.write(c.id, c.value, c.index, c.session, T1), c.result) << c.id << " " << c.index;
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            EXPECT_TRUE(log.containsExactly(c.log)) << log.dump();
        }
        if (!c.result) {
            EXPECT_EQ(table.readAll(7u, T0), before) << c.id;
        }
    }
}

// A batch reaches only global entries and only their existing elements.
TEST(TagTable, ApplySkipsWhatItDoesNotHold) {
    TagTable table;
    table.setDefinitions(project(), T0);
    table.write("3_4", "ann", 0, 7u, T0);
    std::vector<TagUpdate> const batch{
        {"2_1", "", std::nullopt, {{1, 8.0, T1, TagState::OK}, {3, 9.0, T1, TagState::OK}}},
        {"2_2", "", std::nullopt, {{0, TagValue{}, T1, TagState::INTERNAL_ERROR}}},
        {"3_4", "", 7u, {{0, "bob", T1, TagState::OK}}},
        {"7_7", "", std::nullopt, {{0, 1.0, T1, TagState::OK}}},
    };
    table.apply(batch);

    auto const tags = table.readAll(7u, T0);
    ASSERT_EQ(tags.size(), 5u);
    EXPECT_EQ(tags[0].values.size(), 3u);
    EXPECT_EQ(tags[0].values[1], (TagFieldValue{1, 8.0, T1, TagState::OK}));
    EXPECT_EQ(tags[0].values[2], (TagFieldValue{2, 0.0, T0, TagState::OK}));
    EXPECT_EQ(tags[1].values[0], (TagFieldValue{0, TagValue{}, T1, TagState::INTERNAL_ERROR}));
    EXPECT_EQ(tags[4].id, "3_4");
    EXPECT_EQ(tags[4].values[0].value, TagValue{"ann"});
}

// The entry found at a batch position is tried first at that position of the
// next batch: a batch in another order, and one after the definitions
// changed, still reach the right entries.
TEST(TagTable, ApplyFindsTheEntriesWhateverTheOrderOfTheBatches) {
    TagTable table;
    table.setDefinitions(project(), T0);
    auto update = [](std::string id, double value) {
        return TagUpdate{std::move(id), "", std::nullopt, {{0, value, T1, TagState::OK}}};
    };
    auto valueOf = [&table](std::string const& id) {
        for (auto const& tag : table.readAll(std::nullopt, T0)) {
            if (tag.id == id) return tag.values[0].value;
        }
        return TagValue{};
    };
    table.apply({update("2_1", 1.0), update("2_2", 2.0)});
    table.apply({update("2_2", 3.0), update("2_1", 4.0)});
    EXPECT_EQ(valueOf("2_1"), TagValue{4.0});
    EXPECT_EQ(valueOf("2_2"), TagValue{3.0});

    auto changed = project();
    changed.erase(changed.begin());  // "2_1" goes: its entry with it
    table.setDefinitions(changed, T0);
    table.apply({update("2_1", 5.0), update("2_2", 6.0)});
    EXPECT_EQ(valueOf("2_1"), TagValue{});
    EXPECT_EQ(valueOf("2_2"), TagValue{6.0});
}

// A session that writes one element of a long local array holds that
// element, not a copy of the whole array; what all sessions hold has a
// budget, and a write past it is refused and leaves nothing behind.
TEST(TagTable, SessionCopiesHoldTheWrittenElementsWithinABudget) {
    Testing::LogCapture log;
    TagTable table;
    table.setDefinitions({tagDefinition("2_9", "Trace", TagType::Numeric, 65'536, 1.5, true),
                          tagDefinition("3_9", "Note", TagType::String, 4, "", true)},
                         T0);
    for (std::uint32_t session = 1; session <= 300; ++session) {
        ASSERT_TRUE(table.write("2_9", 7.0, session * 100, session, T1)) << session;
    }
    // A whole copy would be 65,536 elements per session, above 200 MB.
    EXPECT_LT(table.localCopyBytes(), 300u * 1024);

    auto const read = table.readAll(5u, T0);
    ASSERT_EQ(read.size(), 2u);
    auto const& trace = read[0].id == "2_9" ? read[0] : read[1];
    ASSERT_EQ(trace.values.size(), 65'536u);
    EXPECT_EQ(trace.values[500], (TagFieldValue{500, 7.0, T1, TagState::OK}));
    EXPECT_EQ(trace.values[499], (TagFieldValue{499, 1.5, T1, TagState::OK}));
    EXPECT_EQ(trace.values[65'535].index, 65'535u);
    // A rewrite of an element changes what it holds, not how many.
    auto const held = table.localCopyBytes();
    ASSERT_TRUE(table.write("2_9", 8.0, 500, 5, T1));
    EXPECT_EQ(table.localCopyBytes(), held);

    table.setLocalCopyBudget(held + 8 * 1024);
    std::string const long_(6 * 1024, 'x');
    ASSERT_TRUE(table.write("3_9", long_, 0, 5, T1));
    auto const before = table.readAll(5u, T0);
    EXPECT_FALSE(table.write("3_9", long_, 1, 5, T1));
    EXPECT_FALSE(table.write("3_9", long_, 0, 301, T1));
    EXPECT_TRUE(
        log.contains("write refused: tag \"3_9\" element 1 for session 5: the sessions' copies of local tags "
                     "hold"))
        << log.dump();
    EXPECT_EQ(table.readAll(5u, T0), before);
    // Rewriting with a shorter text frees room, and a closed session gives
    // back all it held.
    EXPECT_TRUE(table.write("3_9", "short", 0, 5, T1));
    table.closeSession(5, T1);
    table.closeSession(6, T1);
    EXPECT_TRUE(table.write("3_9", long_, 0, 301, T1));
    for (std::uint32_t session = 1; session <= 301; ++session) table.closeSession(session, T1);
    EXPECT_EQ(table.localCopyBytes(), 0u);
}

// The texts of the global entries are bounded in bytes: a write that would
// pass the budget is refused with a line, a shorter text frees room, and
// the values a driver brings are counted too. A text longer than the tag's
// "maxLength" is refused whatever the budget.
TEST(TagTable, GlobalTextsStayWithinABudgetAndTheirTagsLength) {
    Testing::LogCapture log;
    TagTable table;
    auto limited = tagDefinition("3_8", "Label", TagType::String, 0, "");
    limited.stringValue = TagDefinitionStringValues{0, 16};
    table.setDefinitions({tagDefinition("3_9", "Texts", TagType::String, 2000, "abc"), limited,
                          tagDefinition("3_7", "Device", TagType::String, 0, "", false, "driver-modbus")},
                         T0);
    EXPECT_EQ(table.globalTextBytes(), 2000u * 3) << "the defaults count";
    table.setGlobalTextBudget(72 * 1024);
    std::string const long_(20 * 1024, 't');
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(table.write("3_9", long_, i, std::nullopt, T1)) << i;
    auto const before = table.readAll(std::nullopt, T0);
    EXPECT_FALSE(table.write("3_9", long_, 3, std::nullopt, T1));
    EXPECT_TRUE(log.contains("write refused: tag \"3_9\" element 3: a text of 20480 bytes; the texts of the tags hold"))
        << log.dump();
    EXPECT_EQ(table.readAll(std::nullopt, T0), before);
    EXPECT_TRUE(table.write("3_9", "short", 0, std::nullopt, T1));
    EXPECT_TRUE(table.write("3_9", long_, 3, std::nullopt, T1));
    // A driver's value is the driver's to bound; it counts all the same.
    auto const held = table.globalTextBytes();
    table.apply(
        {TagUpdate{"3_7", "Device", std::nullopt, {TagFieldValue{0, std::string(1000, 'd'), T1, TagState::OK}}}});
    EXPECT_EQ(table.globalTextBytes(), held + 1000);

    EXPECT_TRUE(table.write("3_8", std::string(16, 'l'), 0, std::nullopt, T1));
    EXPECT_FALSE(table.write("3_8", std::string(17, 'l'), 0, std::nullopt, T1));
    EXPECT_TRUE(
        log.contains("write refused: tag \"3_8\": a text of 17 characters is longer than the tag's 16 characters"))
        << log.dump();
}

// The tag editor changes one definition after another, each a new list of
// all of them: an id that stays is not taken in again, its entry keeps its
// values, and the entries follow the order of the newest list, also after
// an entry in the middle went and others came.
TEST(TagTable, ANewListTakesInOnlyTheIdsThatCame) {
    TagTable table;
    auto list = project();
    table.setDefinitions(list, T0);
    ASSERT_EQ(table.idsTakenIn(), 5u);
    ASSERT_TRUE(table.write("2_1", 4.0, 2, std::nullopt, T1));

    struct Step {
        char const* what;
        std::function<void(std::vector<TagDefinition>&)> change;
        std::size_t takenIn;
        std::vector<std::string> globals;
    };
    std::vector<Step> const steps{
        {"the same definitions again", [](auto&) {}, 5, {"2_1", "2_2", "2_3", "1_5"}},
        {"one renamed", [](auto& l) { l[0].name = "Velocity"; }, 5, {"2_1", "2_2", "2_3", "1_5"}},
        {"one added in the middle",
         [](auto& l) { l.insert(l.begin() + 1, tagDefinition("2_7", "Flow", TagType::Numeric, 2, 1.5)); },
         6,
         {"2_1", "2_7", "2_2", "2_3", "1_5"}},
        {"one in the middle removed", [](auto& l) { l.erase(l.begin() + 2); }, 6, {"2_1", "2_7", "2_3", "1_5"}},
        {"the first removed, one added at the end",
         [](auto& l) {
             l.erase(l.begin());
             l.push_back(tagDefinition("2_8", "Level", TagType::Numeric));
         },
         7,
         {"2_7", "2_3", "1_5", "2_8"}},
    };
    for (auto const& step : steps) {
        step.change(list);
        table.setDefinitions(list, T1);
        EXPECT_EQ(table.idsTakenIn(), step.takenIn) << step.what;
        std::vector<std::string> globals;
        for (auto const& tag : table.readAll(std::nullopt, T1)) globals.push_back(tag.id);
        EXPECT_EQ(globals, step.globals) << step.what;
        std::vector<std::string> updated;
        TagTable::GlobalPosition everything;
        for (auto const& update : table.globalUpdates(everything, std::numeric_limits<std::size_t>::max()))
            updated.push_back(update.id);
        EXPECT_EQ(updated, step.globals) << step.what;
        auto const tags = table.readAll(std::nullopt, T1);
        for (auto const& tag : tags) {
            if (tag.id == "2_1") {
                EXPECT_EQ(tag.name, "Speed") << step.what;
                EXPECT_EQ(tag.values[2].value, TagValue{4.0}) << step.what;
            }
        }
        // A write still reaches the entry of its id after entries moved.
        for (auto const& id : step.globals) {
            if (id == "2_3") continue;  // a default variable
            auto const written = table.write(id, 9.0, 0, std::nullopt, T1);
            if (!written) continue;  // a driver's tag, or a number for a boolean
            auto const after = table.readAll(std::nullopt, T1);
            auto const entry = std::find_if(after.begin(), after.end(), [&](Tag const& tag) { return tag.id == id; });
            ASSERT_NE(entry, after.end());
            EXPECT_EQ(entry->values[0].value, TagValue{9.0}) << step.what << " " << id;
        }
    }
}

// A read of named tags (each whole, as a range of every element) copies
// those and nothing else, whatever the project holds besides, and gives
// each, once, the entry readAll has for it: the global entry, a session's
// copy of a local tag or that tag's defaults. In steps of a few bytes it
// gives the same.
TEST(TagTable, AReadOfNamedTagsCopiesOnlyThose) {
    TagTable table;
    auto definitions = project();
    // Most of the project's elements, in tags nobody names.
    for (int i = 0; i < 15; ++i) {
        definitions.push_back(
            tagDefinition("2_" + std::to_string(100 + i), "Big" + std::to_string(i), TagType::Numeric, 65'536));
    }
    table.setDefinitions(definitions, T0);
    ASSERT_TRUE(table.write("3_4", "ann", 0, 7, T1));
    ASSERT_TRUE(table.write("2_1", 2.5, 1, std::nullopt, T1));

    auto const entry = [&](std::optional<std::uint32_t> session, std::string const& id) {
        for (auto const& tag : table.readAll(session, T0)) {
            if (tag.id == id) return tag;
        }
        return Tag{};
    };
    struct Case {
        std::optional<std::uint32_t> session;
        std::vector<std::string> ids;
        std::vector<std::string> answered;
    };
    Case const cases[] = {
        {std::nullopt, {"2_1"}, {"2_1"}},
        {std::nullopt, {"1_5", "2_1", "1_5", "9_9"}, {"1_5", "2_1"}},
        // A local tag has no value outside a session.
        {std::nullopt, {"3_4"}, {}},
        {7u, {"3_4", "2_1"}, {"3_4", "2_1"}},
        {8u, {"3_4"}, {"3_4"}},
        {std::nullopt, {}, {}},
    };
    auto const readWhole = [&](std::optional<std::uint32_t> session, std::vector<std::string> const& ids,
                               std::size_t stepBytes) {
        std::vector<Tag> read;
        TagTable::ElementPosition at;
        auto const wanted = wholeTags(ids);
        for (std::size_t steps = 0; !table.readElements(session, wanted, at, stepBytes, 1000, T0, read); ++steps) {
            if (steps == 100) {
                ADD_FAILURE() << "no end of the read";
                break;
            }
        }
        return read;
    };
    for (auto const& c : cases) {
        for (std::size_t stepBytes : {std::size_t{1} << 30, sizeof(TagFieldValue) + 1}) {
            auto const read = readWhole(c.session, c.ids, stepBytes);
            std::vector<std::string> answered;
            std::size_t elements = 0;
            for (auto const& tag : read) {
                answered.push_back(tag.id);
                elements += tag.values.size();
                EXPECT_EQ(tag, entry(c.session, tag.id)) << tag.id;
            }
            EXPECT_EQ(answered, c.answered) << "in steps of " << stepBytes << " bytes";
            // Three elements of "2_1" at most, never one of the big tags.
            EXPECT_LE(elements, 3u + 2u);
        }
    }
    EXPECT_EQ(readWhole(7u, {"3_4"}, 1 << 20).at(0).values.at(0).value, TagValue{"ann"});
    EXPECT_EQ(readWhole(8u, {"3_4"}, 1 << 20).at(0).values.at(0).value, TagValue{"nobody"});
}

// A read of named elements gives each as readAll has it, at its own index,
// and nothing else: one element of a long array is one element. Ranges of
// one tag that follow each other make one tag; elements past a tag's end
// and unknown tags are left out. Read in steps of a few bytes it gives the
// same, each step within its bytes but for the element that passes them.
TEST(TagTable, AReadOfElementsCopiesOnlyThoseNamedInStepsOfBoundedBytes) {
    TagTable table;
    auto definitions = project();
    definitions.push_back(tagDefinition("2_9", "Trace", TagType::Numeric, 65'536, 0.5));
    definitions.push_back(tagDefinition("3_7", "Labels", TagType::String, 4, "none", true));
    table.setDefinitions(definitions, T0);
    ASSERT_TRUE(table.write("2_9", 4.5, 40'000, std::nullopt, T1));
    ASSERT_TRUE(table.write("3_7", std::string(1000, 'a'), 2, 7, T1));
    ASSERT_TRUE(table.write("2_1", 2.5, 1, std::nullopt, T1));

    // Every element as readAll has it, per session read.
    std::map<std::optional<std::uint32_t>, std::map<std::string, Tag>> all;
    for (std::optional<std::uint32_t> session :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{7u}, std::optional<std::uint32_t>{8u}}) {
        for (auto& tag : table.readAll(session, T0)) all[session].emplace(tag.id, std::move(tag));
    }
    auto const element = [&](std::optional<std::uint32_t> session, std::string const& id, std::uint32_t index) {
        return all.at(session).at(id).values.at(index);
    };
    struct Case {
        std::optional<std::uint32_t> session;
        std::vector<TagElements> wanted;
        // Per tag read: its id and its elements' indexes.
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> read;
    };
    Case const cases[] = {
        {std::nullopt, {{"2_9", 40'000, 1}}, {{"2_9", {40'000}}}},
        {std::nullopt, {{"2_9", 0, 2}, {"2_9", 39'999, 3}}, {{"2_9", {0, 1, 39'999, 40'000, 40'001}}}},
        {std::nullopt, {{"2_9", 65'535, 10}, {"9_9", 0, 1}, {"2_1", 3, 1}}, {{"2_9", {65'535}}}},
        {std::nullopt, {{"2_1", 1, 1}, {"1_5", 0, 1}, {"2_1", 0, 1}}, {{"2_1", {1}}, {"1_5", {0}}, {"2_1", {0}}}},
        // A local tag: nothing outside a session, a session's copy, the
        // defaults in a session without one.
        {std::nullopt, {{"3_7", 0, 4}}, {}},
        {7u, {{"3_7", 1, 2}}, {{"3_7", {1, 2}}}},
        {8u, {{"3_7", 2, 1}, {"3_4", 0, 1}}, {{"3_7", {2}}, {"3_4", {0}}}},
        {std::nullopt, {}, {}},
    };
    for (auto const& c : cases) {
        for (std::size_t stepBytes : {std::size_t{1} << 30, sizeof(TagFieldValue) + 1}) {
            std::vector<Tag> read;
            TagTable::ElementPosition at;
            std::size_t steps = 0;
            for (bool done = false; !done; ++steps) {
                ASSERT_LT(steps, 100u);
                auto const before = read;
                done = table.readElements(c.session, c.wanted, at, stepBytes, 1000, T0, read);
                std::size_t added = 0;
                for (std::size_t t = 0; t < read.size(); ++t) {
                    auto const had = t < before.size() ? before[t].values.size() : 0;
                    for (auto v = had; v < read[t].values.size(); ++v)
                        added += TagTable::elementBytes(read[t].values[v]);
                }
                EXPECT_LE(added, stepBytes + sizeof(TagFieldValue) + 1000);
            }
            std::vector<std::pair<std::string, std::vector<std::uint32_t>>> shown;
            for (auto const& tag : read) {
                auto& indexes = shown.emplace_back(tag.id, std::vector<std::uint32_t>{}).second;
                for (auto const& value : tag.values) {
                    indexes.push_back(value.index);
                    EXPECT_EQ(value, element(c.session, tag.id, value.index)) << tag.id << "_" << value.index;
                }
            }
            EXPECT_EQ(shown, c.read) << "in steps of " << stepBytes << " bytes";
        }
    }
    // Ranges are looked up a bounded number per step.
    std::vector<TagElements> many(10, TagElements{"9_9", 0, 1});
    std::vector<Tag> none;
    TagTable::ElementPosition at;
    EXPECT_FALSE(table.readElements(std::nullopt, many, at, 1 << 20, 4, T0, none));
    EXPECT_EQ(at.range, 4u);
}

// A walk over the global entries in steps of a few bytes: every element once,
// in definition order, each step within its bytes but for the element that
// passes them, a long entry split over steps, a long text alone in its step.
TEST(TagTable, GlobalUpdatesGoInStepsOfBoundedBytes) {
    TagTable table;
    table.setDefinitions(
        std::vector<TagDefinition>{
            tagDefinition("2_1", "Speed", TagType::Numeric, 3),
            tagDefinition("2_4", "Levels", TagType::Numeric, 1000, 2.0),
            tagDefinition("3_4", "Operator", TagType::String, 0, "nobody", true),
            tagDefinition("3_5", "Report", TagType::String, 2, std::string(5000, 'r')),
            tagDefinition("1_5", "Run", TagType::Boolean, 0, false),
        },
        T0);
    auto const element = sizeof(TagFieldValue);
    // One element per step at the least; all in one when they fit.
    struct Case {
        std::size_t maxBytes;
        std::optional<std::size_t> steps;
    };
    for (auto const& c : std::vector<Case>{{1, 1006}, {100 * element, {}}, {8000, {}}, {1u << 30, 1}}) {
        TagTable::GlobalPosition at;
        std::vector<std::pair<std::string, std::uint32_t>> walked;
        std::size_t steps = 0;
        while (!table.pastGlobals(at)) {
            auto const updates = table.globalUpdates(at, c.maxBytes);
            ++steps;
            std::size_t bytes = 0;
            std::size_t last = 0;
            for (auto const& update : updates) {
                EXPECT_FALSE(update.name.empty());
                for (auto const& value : update.values) {
                    walked.emplace_back(update.id, value.index);
                    last = element + (value.value.isText() ? value.value.get<std::string>().size() : 0);
                    bytes += last;
                }
            }
            EXPECT_LT(bytes - last, c.maxBytes) << c.maxBytes;
            ASSERT_LE(steps, 2000u);
        }
        if (c.steps) {
            EXPECT_EQ(steps, *c.steps) << c.maxBytes;
        }
        std::vector<std::pair<std::string, std::uint32_t>> expected;
        for (auto const& tag : table.readAll(std::nullopt, T0)) {
            for (auto const& value : tag.values) expected.emplace_back(tag.id, value.index);
        }
        EXPECT_EQ(walked, expected) << c.maxBytes;
    }
}

// A list taken in steps: until its last step the table answers from the
// list before (a new tag is unknown, a tag that goes is still written), and
// a newer list begun meanwhile takes its place whole.
TEST(TagTable, AListTakenInStepsIsInForceOnlyAfterItsLastAndANewerOneReplacesIt) {
    TagTable table;
    table.setDefinitions(project(), T0);
    auto next = project();
    next.erase(next.begin());  // "2_1" goes
    for (int i = 0; i < 10; ++i) next.push_back(tagDefinition("4_" + std::to_string(i), "N", TagType::Numeric));
    table.beginDefinitions(makeTagDefinitionList(next));
    EXPECT_FALSE(table.takeDefinitions(4, 1'000, T1));
    EXPECT_FALSE(table.takeDefinitions(4, 1'000, T1));
    EXPECT_FALSE(table.write("4_0", 1.0, 0, std::nullopt, T1)) << "a tag of the list being taken in";
    EXPECT_TRUE(table.write("2_1", 1.0, 0, std::nullopt, T1)) << "a tag of the list in force";
    EXPECT_EQ(table.globalCount(), 4u);
    // One entry at least per step, however many elements it has.
    EXPECT_FALSE(table.takeDefinitions(100, 1, T1));

    // "4_2" came with the list replaced, with one element: named again, it
    // has the newer definition's three.
    auto newer = project();
    newer.push_back(tagDefinition("5_0", "M", TagType::Numeric, 3));
    newer.push_back(tagDefinition("4_2", "N", TagType::Numeric, 3));
    table.beginDefinitions(makeTagDefinitionList(newer));
    std::size_t steps = 1;
    while (!table.takeDefinitions(2, 1'000, T1)) ++steps;
    EXPECT_EQ(steps, 4u);
    std::vector<std::string> ids;
    for (auto const& tag : table.readAll(std::nullopt, T1)) ids.push_back(tag.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"2_1", "2_2", "2_3", "1_5", "5_0", "4_2"}));
    EXPECT_EQ(table.globalCount(), 6u);
    EXPECT_TRUE(table.write("5_0", 2.0, 2, std::nullopt, T1));
    EXPECT_TRUE(table.write("4_2", 2.0, 2, std::nullopt, T1));
    EXPECT_FALSE(table.write("4_0", 1.0, 0, std::nullopt, T1));
    EXPECT_FALSE(table.defines("4_0"));
}

// Values of the tags a list being taken in brings wait for its last step
// (the drivers send a tag's first value once), in the order they came, also
// when a newer list takes its place; values of tags in force go in at once.
TEST(TagTable, ValuesOfNewTagsWaitForTheLastStepOfTheirList) {
    TagTable table;
    table.setDefinitions(project(), T0);
    auto next = project();
    for (int i = 0; i < 10; ++i) next.push_back(tagDefinition("4_" + std::to_string(i), "N", TagType::Numeric, 2));
    table.beginDefinitions(makeTagDefinitionList(next));
    EXPECT_FALSE(table.takeDefinitions(4, 1'000, T1));
    table.apply({{"4_9", "", std::nullopt, {{1, 5.0, T1, TagState::OK}}},
                 {"2_1", "", std::nullopt, {{0, 7.0, T1, TagState::OK}}}});
    table.apply({{"4_9", "", std::nullopt, {{1, 6.0, T1, TagState::OK}, {0, 4.0, T1, TagState::OK}}}});
    EXPECT_GT(table.heldUpdateBytes(), 0u);
    EXPECT_EQ(readWholeTags(table, {"2_1"}, T1).at(0).values[0].value, TagValue{7.0}) << "a tag in force";
    EXPECT_TRUE(readWholeTags(table, {"4_9"}, T1).empty());

    auto newer = next;
    newer.push_back(tagDefinition("5_0", "M", TagType::Numeric));
    table.beginDefinitions(makeTagDefinitionList(newer));
    while (!table.takeDefinitions(4, 1'000, T1)) {
    }
    EXPECT_EQ(table.heldUpdateBytes(), 0u);
    auto const tags = readWholeTags(table, {"4_9"}, T1);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].values, (std::vector<TagFieldValue>{{0, 4.0, T1, TagState::OK}, {1, 6.0, T1, TagState::OK}}));

    // Out of a take-in an unknown id is skipped, not kept.
    table.apply({{"7_7", "", std::nullopt, {{0, 1.0, T1, TagState::OK}}}});
    EXPECT_EQ(table.heldUpdateBytes(), 0u);
}

// Whether the list being taken in defines an id, wherever its walk stands:
// a write of such an id takes the rest in, any other is refused between
// the steps.
TEST(TagTable, TheListBeingTakenInIsAskedWhetherItDefinesAnId) {
    TagTable table;
    table.setDefinitions(project(), T0);
    EXPECT_FALSE(table.takingDefines("2_1")) << "no list is being taken in";
    auto next = project();
    for (int i = 0; i < 100; ++i) next.push_back(tagDefinition("4_" + std::to_string(i), "N", TagType::Numeric));
    table.beginDefinitions(makeTagDefinitionList(next));
    EXPECT_FALSE(table.takeDefinitions(50, 1'000, T1));
    for (auto const* id : {"2_1", "4_0", "4_44", "4_45", "4_99"}) EXPECT_TRUE(table.takingDefines(id)) << id;
    for (auto const* id : {"4_100", "", "9_999", "4_0 "}) EXPECT_FALSE(table.takingDefines(id)) << id;
}
