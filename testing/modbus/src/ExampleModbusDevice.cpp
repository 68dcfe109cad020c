/*
 * Supplies Modbus TCP endpoints for tests. The simulator is started as a child process and its
 * port is taken from the line it prints; another port is bound but never listened on. Either port
 * can then be written into a project's driver configuration, so that its connections lead to this
 * machine.
 */
#include "ostrel/testing/ExampleModbusDevice.hpp"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace OstrelIot::Testing {

ExampleModbusDevice::ExampleModbusDevice() {
    std::filesystem::path const program = OSTREL_EXAMPLE_MODBUS_SIMULATOR;
    if (!std::filesystem::exists(program)) {
        throw std::runtime_error("the example's Modbus simulator is not built: " + program.string());
    }
    // The last argument names the file that the failure branch below reads back for its message.
    process = std::make_unique<ChildProcess>(std::vector<std::string>{program.string(), "0"}, folder.path(),
                                             folder.path() / "simulator.err");
    std::string const prefix = "example-modbus-simulator: serving Modbus TCP on 127.0.0.1:";
    auto const line = process->waitForLine(prefix, std::chrono::seconds(10));
    if (!line) {
        std::string errors;
        try {
            errors = readTextFile(folder.path() / "simulator.err");
        } catch (...) {
        }
        throw std::runtime_error("the example's Modbus simulator did not start: " + errors);
    }
    // The rest of the line after the prefix is the port: "40123" gives 40123.
    boundPort = std::stoi(line->substr(prefix.size()));
}

// Asks first and kills only after ten seconds; each wait is bounded, so the call takes about
// twenty seconds at most.
void ExampleModbusDevice::stop() {
    process->signal(SIGTERM);
    if (!process->wait(std::chrono::seconds(10))) {
        process->signal(SIGKILL);
        process->wait(std::chrono::seconds(10));
    }
}

RefusingPort::RefusingPort() : socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (socketFd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The port stays zero, so the system chooses one, which getsockname then writes back into the
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(socketFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The text is built before close(), which may overwrite errno.
        auto const error = std::string("bind: ") + std::strerror(errno);
        ::close(socketFd);
        throw std::runtime_error(error);
    }
    boundPort = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(socketFd); }

void pointExampleModbusConnectionsAt(std::filesystem::path const& projectFolder, int port) {
    auto const file = projectFolder / "driver-modbus" / "configuration.json";
    auto configuration = nlohmann::json::parse(readTextFile(file));
    for (auto& connection : configuration.at("serviceParameter").at("connections")) {
        auto& parameters = connection.at("parameters");
        // Connections without a host address keep their parameters.
        if (parameters.contains("HostAddress")) {
            parameters["HostAddress"] = "127.0.0.1";
            parameters["PortNumber"] = std::to_string(port);
        }
    }
    writeTextFile(file, configuration.dump(4));
}

}  // namespace OstrelIot::Testing
