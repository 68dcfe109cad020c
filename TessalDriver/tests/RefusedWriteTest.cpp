// What a tag shows after a write that its driver refuses or its device
// rejects: the polling driver and the bridge together, as a driver service
// has them, over a scripted device that is read on every poll.
#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/NumberFit.hpp"
#include "ostrel/driver/CertificateReader.hpp"
#include "ostrel/driver/DriverBase.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::TempHome;

namespace {

// A device whose tags hold numbers; each poll reports every registered tag,
// an array tag as a whole. How it answers a write is up to the test.
class ScriptedDevice : public PollDriver {
public:
    enum class Answer {
        Written,
        // writeAsync false, nothing reported.
        Failed,
        // The tag's error reported first, as a driver does whose device
        // answers with an exception.
        RejectedWithError,
    };

    using PollDriver::PollDriver;
    std::string version() override { return "1"; }
    std::string name() override { return "scripted-device"; }

    void set(std::string const& id, std::vector<double> values) {
        std::lock_guard lock(mutex);
        registers[id] = std::move(values);
    }
    std::vector<double> get(std::string const& id) const {
        std::lock_guard lock(mutex);
        return registers.at(id);
    }
    std::size_t polls() const {
        std::lock_guard lock(mutex);
        return pollCount;
    }

    std::atomic<Answer> answer{Answer::Written};
    // Whether it links per connection, and whether its connection "plc"
    // takes the link; `dropLink` loses the link at the next poll.
    std::atomic<bool> perConnection{false};
    std::atomic<bool> linkUp{true};
    std::atomic<bool> dropLink{false};
    bool linksPerConnection() const override { return perConnection; }

    // Its registers hold 0 to 1000, as a device type tells from the
    // definition alone; "locked" is never written.
    std::optional<std::string> refusedWrite(DriverTagDefinition const& definition, ::TagValue const& value,
                                            std::int32_t) const override {
        if (definition.id == "locked") return "is read-only (a locked register)";
        if (value.isNumber && value.getNumber() > 1000) {
            return OstrelIot::numberText(value.getNumber()) + " is outside 0 to 1000";
        }
        return std::nullopt;
    }

    // How its registers hold numbers: a written number goes rounded to a
    // whole one, as every driver's integer does, or to a float.
    std::atomic<DeviceNumber> form{DeviceNumber::Any};
    DeviceNumber deviceNumber(DriverTagDefinition const&, std::int32_t) const override { return form; }

protected:
    void stopAsync() override {}
    bool connectAsync(std::string const&, DriverParameters, bool) override { return linkUp; }
    void readAsync() override {
        if (dropLink.exchange(false)) onConnectionLost("plc");
        std::map<std::string, std::vector<double>> now;
        {
            std::lock_guard lock(mutex);
            now = registers;
        }
        for (auto& [id, values] : now) {
            if (!registeredTagDefinitions.contains(id)) continue;
            notifyTagUpdatedListeners(
                TagUpdatedMessage{id, ::TagValue(std::move(values)), 0, ::TagState::OK, std::nullopt, false});
        }
        std::lock_guard lock(mutex);
        ++pollCount;
    }
    bool writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t index) override {
        switch (answer.load()) {
            case Answer::Written: {
                std::lock_guard lock(mutex);
                registers.at(tagId).at(static_cast<std::size_t>(index)) =
                    form == DeviceNumber::Whole    ? std::round(value.getNumber())
                    : form == DeviceNumber::Single ? static_cast<double>(static_cast<float>(value.getNumber()))
                                                   : value.getNumber();
                return true;
            }
            case Answer::Failed: return false;
            case Answer::RejectedWithError:
                notifyTagUpdatedListeners(
                    TagUpdatedMessage{tagId, ::TagValue(0.0), 0, ::TagState::COMMUNICATION_ERROR, std::nullopt, false});
                return false;
        }
        return false;
    }

private:
    mutable std::mutex mutex;
    std::map<std::string, std::vector<double>> registers;
    std::size_t pollCount = 0;
};

// The bridge hands updates over on the driver thread.
class LockedBuffer : public IMessageBuffer {
public:
    void addMessage(TagUpdate update) override {
        std::lock_guard lock(mutex);
        updates.push_back(std::move(update));
    }
    std::vector<TagUpdate> since(std::size_t mark) const {
        std::lock_guard lock(mutex);
        return {updates.begin() + static_cast<std::ptrdiff_t>(std::min(mark, updates.size())), updates.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return updates.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<TagUpdate> updates;
};

TagDefinition deviceTag(std::string id, OstrelIot::IOType ioType, std::uint32_t arraySize) {
    TagDefinition definition;
    definition.id = id;
    definition.name = id;
    definition.type = OstrelIot::TagType::Numeric;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.driver = "driver-scripted";
    definition.driverParameters = {{"Connection", "plc"}};
    return definition;
}

class RefusedWriteTest : public ::testing::Test {
protected:
    RefusedWriteTest() {
        host.load({store});
        auto ownedDevice = std::make_unique<ScriptedDevice>(std::make_shared<RecordingLogger>());
        auto ownedBuffer = std::make_unique<LockedBuffer>();
        device = ownedDevice.get();
        buffer = ownedBuffer.get();
        device->set("scalar", {11});
        device->set("array", {1, 2, 3});
        device->set("input", {21});
        device->set("inputs", {4, 5, 6});
        device->set("locked", {31});
        device->set("scaled", {41});
        device->set("setpoint", {400});
        // Written 0 to 10 on the screen, 0 to 10000 on the device.
        auto scaled = deviceTag("scaled", OstrelIot::IOType::BiDir, 1);
        scaled.numericValue = TagDefinitionNumericValues{0, 10, 0, 10000, 0};
        // 0 to 100 on the screen, 0 to 1000 on the device, which holds both
        // ends: a write past them is held to them.
        auto setpoint = deviceTag("setpoint", OstrelIot::IOType::BiDir, 1);
        setpoint.numericValue = TagDefinitionNumericValues{0, 100, 0, 1000, 1};
        store->publish(
            {deviceTag("scalar", OstrelIot::IOType::BiDir, 1), deviceTag("array", OstrelIot::IOType::BiDir, 3),
             deviceTag("input", OstrelIot::IOType::Input, 1), deviceTag("inputs", OstrelIot::IOType::Input, 3),
             deviceTag("locked", OstrelIot::IOType::BiDir, 1), std::move(scaled), std::move(setpoint)});
        bridge = std::make_unique<DriverBase>(DriverName{"driver-scripted"}, ConfigurationMap{{"PollInterval", 10.0}},
                                              std::move(ownedDevice), std::move(ownedBuffer), host.broker,
                                              std::make_unique<DirectoryHelper>(), std::make_unique<FileHandling>(),
                                              std::make_unique<CertificateReader>("driver-scripted"));
        bridge->start();
        bridge->setConnections({{"plc", {}}});
    }

    // The last published state of every element: "id_index" -> value, state.
    // The scaled tag shows other numbers than its device holds: left out.
    std::map<std::string, std::pair<OstrelIot::TagValue, OstrelIot::TagState>> shown() const {
        std::map<std::string, std::pair<OstrelIot::TagValue, OstrelIot::TagState>> result;
        for (auto const& update : buffer->since(0)) {
            if (update.id == "scaled" || update.id == "setpoint") continue;
            for (auto const& element : update.values) {
                result[update.id + "_" + std::to_string(element.index)] = {element.value, element.state};
            }
        }
        return result;
    }
    // What the device holds, as the tags should show it.
    std::map<std::string, std::pair<OstrelIot::TagValue, OstrelIot::TagState>> deviceValues() const {
        std::map<std::string, std::pair<OstrelIot::TagValue, OstrelIot::TagState>> result;
        for (auto const* id : {"scalar", "array", "input", "inputs", "locked"}) {
            auto const values = device->get(id);
            for (std::size_t i = 0; i < values.size(); ++i) {
                result[std::string(id) + "_" + std::to_string(i)] = {values[i], OstrelIot::TagState::OK};
            }
        }
        return result;
    }
    // Elements published with a bad state since the mark.
    std::vector<std::string> errorsSince(std::size_t mark) const {
        std::vector<std::string> errors;
        for (auto const& update : buffer->since(mark)) {
            for (auto const& element : update.values) {
                if (element.state != OstrelIot::TagState::OK) {
                    errors.push_back(update.id + "_" + std::to_string(element.index));
                }
            }
        }
        return errors;
    }
    // Returns once a whole poll has run after every write queued so far: a
    // poll under way when they were queued ends first, then they run, then
    // the next poll.
    void passPoll() {
        auto const polls = device->polls();
        ASSERT_TRUE(eventually([&] { return device->polls() >= polls + 2; }));
    }

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    ScriptedDevice* device = nullptr;
    LockedBuffer* buffer = nullptr;
    std::unique_ptr<DriverBase> bridge;
};

}  // namespace

TEST_F(RefusedWriteTest, ARefusedOrFailedWriteLeavesEveryElementShowingTheDeviceValue) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    struct Case {
        std::string what;
        ScriptedDevice::Answer answer;
        std::string tag;
        std::uint64_t index;
    };
    Case const cases[] = {
        {"refused, scalar", ScriptedDevice::Answer::Written, "input", 0},
        {"refused, array element 2", ScriptedDevice::Answer::Written, "inputs", 2},
        {"refused, array element 0", ScriptedDevice::Answer::Written, "inputs", 0},
        {"failed, scalar", ScriptedDevice::Answer::Failed, "scalar", 0},
        {"failed, array element 1", ScriptedDevice::Answer::Failed, "array", 1},
    };
    for (auto const& c : cases) {
        device->answer = c.answer;
        auto const mark = buffer->size();
        bridge->writeTag(c.tag, 99.0, c.index);
        passPoll();
        EXPECT_EQ(shown(), deviceValues()) << c.what;
        // Neither the repeated value nor the poll publish anything: the
        // value never left.
        EXPECT_EQ(errorsSince(mark), std::vector<std::string>{}) << c.what;
    }
    EXPECT_EQ(device->get("array"), (std::vector<double>{1, 2, 3}));
}

TEST_F(RefusedWriteTest, ARejectedWriteShowsTheErrorUntilTheNextPoll) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    device->answer = ScriptedDevice::Answer::RejectedWithError;
    struct Case {
        std::string tag;
        std::uint64_t index;
        std::vector<std::string> errors;
    };
    Case const cases[] = {
        {"scalar", 0, {"scalar_0"}},
        // An error of an array tag is shown on every element; the repeated
        // value of the written element adds nothing.
        {"array", 2, {"array_0", "array_1", "array_2"}},
    };
    for (auto const& c : cases) {
        auto const mark = buffer->size();
        bridge->writeTag(c.tag, 99.0, c.index);
        passPoll();
        EXPECT_EQ(shown(), deviceValues()) << c.tag;
        EXPECT_EQ(errorsSince(mark), c.errors) << c.tag;
    }
}

TEST_F(RefusedWriteTest, AWrittenValueIsReadBackAndOtherElementsStay) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    bridge->writeTag("array", "7", 1);  // a text that is a whole number: written as one
    passPoll();
    EXPECT_EQ(device->get("array"), (std::vector<double>{1, 7, 3}));
    EXPECT_EQ(shown(), deviceValues());
}

// What the bridge answers a writer that asks first is what the write itself
// meets: the same reason, and the refused value never reaches the device.
// The driver judges the value in its own units (a scaled tag's 5 is 5000 on
// the device).
TEST_F(RefusedWriteTest, AWriterThatAsksFirstIsToldTheReasonTheRefusalLogs) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    struct Case {
        std::string tag;
        OstrelIot::TagValue value;
        std::uint64_t index;
        std::optional<std::string> reason;
    };
    Case const cases[] = {
        {"scalar", 1001.0, 0, "1001 is outside 0 to 1000"},
        {"scalar", "1e300", 0, "1e+300 is outside 0 to 1000"},
        {"array", 2000.0, 2, "2000 is outside 0 to 1000"},
        {"locked", 5.0, 0, "is read-only (a locked register)"},
        {"scaled", 5.0, 0, "5000 is outside 0 to 1000"},
        {"scalar", "fast", 0, "takes Numeric values, not \"fast\""},
        {"array", 5.0, 3, "has 3 element(s), no element 3"},
        {"scalar", std::numeric_limits<double>::quiet_NaN(), 0, "cannot be written with NaN"},
        {"other", 5000.0, 0, std::nullopt},  // not this driver's tag
        {"scaled", 0.5, 0, std::nullopt},    // 500 on the device
        {"scalar", 1000.0, 0, std::nullopt},
    };
    for (auto const& c : cases) {
        OstrelIot::WriteTagRequest const request{c.tag, c.value, c.index, std::nullopt, OstrelIot::TagWriter::Client};
        EXPECT_EQ(bridge->refusedWrite(request), c.reason) << c.tag << " " << c.value.toString();
        if (!c.reason) continue;
        bridge->writeTags({request});
        EXPECT_TRUE(log.contains("driver-scripted: write refused: tag \"" + c.tag + "\" " + *c.reason))
            << c.tag << " " << c.value.toString() << "\n"
            << log.dump();
    }
    bridge->writeTag("scaled", 0.5, 0);
    passPoll();
    EXPECT_EQ(device->get("scalar"), std::vector<double>{11});
    EXPECT_EQ(device->get("array"), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(device->get("locked"), std::vector<double>{31});
    EXPECT_EQ(device->get("scaled"), std::vector<double>{500});
    EXPECT_EQ(shown(), deviceValues());
}

// A write past the tag's range is not refused: the bridge holds it to the
// range, as documented, and a writer that asks is told the value the tag
// will show and which end held it (the states a read past the range
// gets). The device receives that end, and nothing is held for a write
// within the range.
TEST_F(RefusedWriteTest, AWriterThatAsksIsToldWhenItsValueIsHeldToTheTagsRange) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    struct Case {
        std::string tag;
        OstrelIot::TagValue value;
        std::optional<std::pair<double, OstrelIot::TagState>> held;
        double device;
    };
    auto const above = static_cast<OstrelIot::TagState>(3);
    auto const below = static_cast<OstrelIot::TagState>(2);
    Case const cases[] = {
        {"setpoint", 99999.0, std::pair(100.0, above), 1000},
        {"setpoint", 100.5, std::pair(100.0, above), 1000},
        {"setpoint", -5.0, std::pair(0.0, below), 0},
        {"setpoint", -1e300, std::pair(0.0, below), 0},
        {"setpoint", "1e300", std::pair(100.0, above), 1000},
        {"setpoint", 100.0, std::nullopt, 1000},
        {"setpoint", 0.0, std::nullopt, 0},
        {"setpoint", 41.25, std::nullopt, 412.5},
        {"scalar", 1000.0, std::nullopt, -1},  // no range: nothing to hold
    };
    for (auto const& c : cases) {
        OstrelIot::WriteTagRequest const request{c.tag, c.value, 0, std::nullopt, OstrelIot::TagWriter::Client};
        // One check tells both: taken, and held or not.
        auto const verdict = bridge->checkWrite(request);
        EXPECT_EQ(verdict.refused, std::nullopt) << c.tag << " " << c.value.toString();
        auto const& held = verdict.held;
        ASSERT_EQ(held.has_value(), c.held.has_value()) << c.tag << " " << c.value.toString();
        if (held) {
            EXPECT_EQ(held->value, OstrelIot::TagValue(c.held->first)) << c.value.toString();
            EXPECT_EQ(held->state, c.held->second) << c.value.toString();
        }
        if (c.device < 0) continue;
        bridge->writeTags({request});
        passPoll();
        EXPECT_EQ(device->get(c.tag), std::vector<double>{c.device}) << c.value.toString();
    }
}

// A device type of whole numbers or of floats takes a number rounded: a
// writer that asks is told the value sent, as the tag will show it (scaled
// back into the tag's range), with state OK, or with the end that held it
// when it was held to the range as well. A whole number, a number a float
// keeps to its own digits, or a device of doubles, is taken as written.
TEST_F(RefusedWriteTest, AWriterThatAsksIsToldTheWholeNumberItsDeviceIsSent) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    using Form = ScriptedDevice::DeviceNumber;
    auto const whole = Form::Whole;
    auto const single = Form::Single;
    struct Case {
        Form form;
        std::string tag;
        double value;
        std::optional<std::pair<double, OstrelIot::TagState>> held;
        double device;
    };
    auto const ok = OstrelIot::TagState::OK;
    auto const above = static_cast<OstrelIot::TagState>(3);
    Case const cases[] = {
        {whole, "scalar", 12.7, std::pair(13.0, ok), 13},
        {whole, "scalar", 12.5, std::pair(13.0, ok), 13},
        {whole, "scalar", -12.5, std::pair(-13.0, ok), -13},
        {whole, "scalar", 12.4, std::pair(12.0, ok), 12},
        {whole, "scalar", 12.0, std::nullopt, 12},
        // 0 to 100 on the screen is 0 to 1000 on the device: 41.25 goes as
        // 412.5, sent 413, shown as a read of 413 shows it.
        {whole, "setpoint", 41.25, std::pair(0.1 * 413, ok), 413},
        {whole, "setpoint", 41.2, std::nullopt, 412},
        {whole, "setpoint", 99999.0, std::pair(100.0, above), 1000},
        {Form::Any, "scalar", 12.7, std::nullopt, 12.7},
        {Form::Any, "setpoint", 41.25, std::nullopt, 412.5},
        // A float keeps about seven digits: 0.1 is taken as written (the
        // float nearest it), a number with more digits or below the
        // float's least goes as the float.
        {single, "scalar", 0.1, std::nullopt, static_cast<double>(0.1F)},
        {single, "scalar", 999.00000001, std::pair(999.0, ok), 999},
        {single, "scalar", 1e-50, std::pair(0.0, ok), 0},
        {single, "scalar", 0.5, std::nullopt, 0.5},
    };
    for (auto const& c : cases) {
        device->form = c.form;
        OstrelIot::WriteTagRequest const request{c.tag, c.value, 0, std::nullopt, OstrelIot::TagWriter::Client};
        auto const verdict = bridge->checkWrite(request);
        EXPECT_EQ(verdict.refused, std::nullopt) << c.tag << " " << c.value;
        ASSERT_EQ(verdict.held.has_value(), c.held.has_value()) << c.tag << " " << c.value;
        if (verdict.held) {
            EXPECT_EQ(verdict.held->value, OstrelIot::TagValue(c.held->first)) << c.tag << " " << c.value;
            EXPECT_EQ(verdict.held->state, c.held->second) << c.tag << " " << c.value;
        }
        bridge->writeTags({request});
        passPoll();
        EXPECT_EQ(device->get(c.tag), std::vector<double>{c.device}) << c.tag << " " << c.value;
    }
}

// A write is not kept for a later link: while the driver has no link to
// the tag's device, a writer that asks hears that the write cannot be done
// now, and once the link is back it is taken again.
TEST_F(RefusedWriteTest, AWriterThatAsksIsToldWhileTheTagsConnectionIsDown) {
    ASSERT_TRUE(eventually([&] { return shown() == deviceValues(); }));
    OstrelIot::WriteTagRequest const request{"scalar", 5.0, 0, std::nullopt, OstrelIot::TagWriter::Client};
    // A driver that does not link per connection: running is enough.
    EXPECT_EQ(bridge->refusedWrite(request), std::nullopt);
    device->perConnection = true;
    ASSERT_TRUE(eventually([&] { return !bridge->refusedWrite(request); }));
    device->linkUp = false;
    device->dropLink = true;
    std::string const down = "cannot be written now: its connection \"plc\" is not connected";
    ASSERT_TRUE(eventually([&] { return bridge->refusedWrite(request) == down; }));
    // A value it would refuse anyway is refused for that reason first.
    EXPECT_EQ(bridge->refusedWrite({"scalar", 1001.0, 0, std::nullopt, OstrelIot::TagWriter::Client}),
              "1001 is outside 0 to 1000");
    device->linkUp = true;
    ASSERT_TRUE(eventually([&] { return !bridge->refusedWrite(request); }, std::chrono::seconds(30)));
}
