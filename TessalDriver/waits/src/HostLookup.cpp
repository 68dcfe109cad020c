/*
 * Resolves a host in two steps: a numeric parse on the caller's thread, then, if that reports
 * EAI_NONAME, a name lookup on a detached thread. The two threads share just a promise, whose
 * future the caller polls between checks of the interrupt and the deadline.
 */
#include "ostrel/waits/HostLookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <future>
#include <system_error>
#include <thread>

namespace OstrelIot {

namespace {

using AddressList = std::shared_ptr<addrinfo>;

AddressList lookUp(std::string const& host, std::string const& port, int flags, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (error != 0 || found == nullptr) return nullptr;
    // The list is freed with its last owner, also when the caller has stopped waiting for it.
    return AddressList(found, &freeaddrinfo);
}

}  // namespace

HostAddresses lookUpHost(std::string const& host, std::string const& port,
                         std::chrono::steady_clock::time_point deadline, WaitInterrupt const* interrupt, int flags) {
    using Outcome = HostAddresses::Outcome;
    if (interrupt != nullptr && interrupt->given()) return {Outcome::Interrupted, nullptr};
    int error = 0;
    if (auto found = lookUp(host, port, flags | AI_NUMERICHOST | AI_NUMERICSERV, error)) {
        return {Outcome::Found, std::move(found)};
    }
    // AI_NUMERICHOST reports a host that is no numeric address this way; other errors end here
    // without a thread.
    if (error != EAI_NONAME) return {Outcome::NotFound, nullptr};
    // Shared because the thread may set its answer after this call has returned; host and port are
    // copied for the same reason.
    auto answer = std::make_shared<std::promise<AddressList>>();
    auto result = answer->get_future();
    try {
        std::thread([answer, host, port, flags] {
            int ignored = 0;
            answer->set_value(lookUp(host, port, flags | AI_NUMERICSERV, ignored));
        }).detach();
    } catch (std::system_error const&) {
        return {Outcome::NoThread, nullptr};
    }
    // Looked at a few times a second: a lookup is rare, once per connect.
    constexpr auto STEP = std::chrono::milliseconds(20);
    for (;;) {
        if (interrupt != nullptr && interrupt->given()) return {Outcome::Interrupted, nullptr};
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) return {Outcome::TimedOut, nullptr};
        // With 5 ms left this waits 5 ms, not 20, so a step does not overrun the deadline.
        if (result.wait_for(std::min<std::chrono::steady_clock::duration>(STEP, deadline - now)) ==
            std::future_status::ready) {
            break;
        }
    }
    auto found = result.get();
    return found ? HostAddresses{Outcome::Found, std::move(found)} : HostAddresses{Outcome::NotFound, nullptr};
}

}  // namespace OstrelIot
