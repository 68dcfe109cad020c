// The example project's Modbus device: a small filling line simulated on
// libmodbus's server side, served over Modbus TCP on the loopback address.
//
//   example-modbus-simulator [PORT]
//
// PORT defaults to 5020, the port of the example's connections; 0 takes a
// free port. Once it listens the program prints one line
// "example-modbus-simulator: serving Modbus TCP on 127.0.0.1:<port>".
// SIGINT or SIGTERM ends it.
#include "PlantSimulation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

namespace {

constexpr char const* NAME = "example-modbus-simulator";
constexpr int DEFAULT_PORT = 5020;
// The runtime opens one connection per configured connection; a few more
// leave room for a Modbus tool beside it. Further clients are turned away.
constexpr std::size_t MAX_CLIENTS = 8;
// How long the loop waits for a request before it moves the values on.
constexpr int TICK_MS = 100;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

int usage(int code) {
    std::fprintf(code == 0 ? stdout : stderr, "usage: %s [PORT]   (PORT 0..65535, default %d; 0 = a free port)\n", NAME,
                 DEFAULT_PORT);
    return code;
}

class Server {
public:
    Server(modbus_t* context, int listenSocket) : context_(context), listenSocket_(listenSocket) {}
    ~Server() {
        for (int const client : clients_) close(client);
        close(listenSocket_);
        modbus_set_socket(context_, -1);
        modbus_free(context_);
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    void run(ExamplePlant::PlantSimulation& plant) {
        std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
        std::vector<pollfd> fds;
        while (!stopRequested) {
            fds.clear();
            fds.push_back({listenSocket_, POLLIN, 0});
            for (int const client : clients_) fds.push_back({client, POLLIN, 0});
            int const ready = poll(fds.data(), fds.size(), TICK_MS);
            plant.update(std::chrono::steady_clock::now());
            if (ready <= 0) continue;  // the tick, or a signal
            if (fds[0].revents & POLLIN) accept();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                modbus_set_socket(context_, fds[i].fd);
                int const length = modbus_receive(context_, query.data());
                if (length > 0) {
                    modbus_reply(context_, query.data(), length, plant.mapping());
                } else if (length < 0) {
                    drop(fds[i].fd);
                }
            }
        }
    }

private:
    void accept() {
        int const client = ::accept(listenSocket_, nullptr, nullptr);
        if (client < 0) return;
        if (clients_.size() >= MAX_CLIENTS) {
            close(client);
            return;
        }
        int const on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        clients_.push_back(client);
    }

    void drop(int client) {
        close(client);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    }

    modbus_t* const context_;
    int const listenSocket_;
    std::vector<int> clients_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = DEFAULT_PORT;
    if (argc > 2) return usage(2);
    if (argc == 2) {
        std::string_view const argument = argv[1];
        if (argument == "-h" || argument == "--help") return usage(0);
        auto const [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), port);
        if (error != std::errc() || end != argument.data() + argument.size() || port < 0 || port > 65535) {
            return usage(2);
        }
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        ExamplePlant::PlantSimulation plant;
        modbus_t* context = modbus_new_tcp("127.0.0.1", port);
        if (context == nullptr) {
            std::fprintf(stderr, "%s: %s\n", NAME, modbus_strerror(errno));
            return 1;
        }
        int const listenSocket = modbus_tcp_listen(context, static_cast<int>(MAX_CLIENTS));
        if (listenSocket < 0) {
            std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d: %s\n", NAME, port, modbus_strerror(errno));
            modbus_free(context);
            return 1;
        }
        Server server(context, listenSocket);
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
        std::printf("%s: serving Modbus TCP on 127.0.0.1:%d\n", NAME, ntohs(address.sin_port));
        std::fflush(stdout);
        server.run(plant);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s: %s\n", NAME, error.what());
        return 1;
    }
    std::printf("%s: stopped\n", NAME);
    return 0;
}
