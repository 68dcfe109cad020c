#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <filesystem>
#include <memory>

namespace OstrelIot::Testing {

// The example project's simulated Modbus device (examples/modbus-simulator,
// the program scripts/run.sh starts beside ostrel-iot) on 127.0.0.1 and a
// free port. A test that uses it depends on the target
// example-modbus-simulator. The device ends with the object.
class ExampleModbusDevice {
public:
    ExampleModbusDevice();
    ExampleModbusDevice(ExampleModbusDevice const&) = delete;
    ExampleModbusDevice& operator=(ExampleModbusDevice const&) = delete;

    int port() const { return boundPort; }
    // SIGTERM, and waits until the program has ended.
    void stop();

private:
    TempDirectory folder;
    std::unique_ptr<ChildProcess> process;
    int boundPort = 0;
};

// A port on 127.0.0.1 where no device answers: bound but never listening, so
// that connections are refused, and no other program (a simulator started
// by scripts/run.sh, say) can take it while the object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(RefusingPort const&) = delete;
    RefusingPort& operator=(RefusingPort const&) = delete;

    int port() const { return boundPort; }

private:
    int socketFd = -1;
    int boundPort = 0;
};

// Points every Modbus TCP connection of a copy of the example project
// ("driver-modbus/configuration.json" in the project folder) at
// 127.0.0.1:port, so that tests never depend on what listens on the
// example's own port.
void pointExampleModbusConnectionsAt(std::filesystem::path const& projectFolder, int port);

}  // namespace OstrelIot::Testing
