#include "ostrel/core/ByteBudget.hpp"

#include <utility>

namespace OstrelIot {

namespace {

struct Ticket {
    Ticket(std::shared_ptr<std::atomic<std::size_t>> counted, std::size_t bytes)
        : counted(std::move(counted)), bytes(bytes) {}
    ~Ticket() { counted->fetch_sub(bytes); }
    Ticket(Ticket const&) = delete;
    Ticket& operator=(Ticket const&) = delete;
    std::shared_ptr<std::atomic<std::size_t>> counted;
    std::size_t bytes;
};

}  // namespace

std::shared_ptr<void const> ByteBudget::take(std::size_t bytes) {
    if (counted->fetch_add(bytes) + bytes > limit) {
        counted->fetch_sub(bytes);
        return nullptr;
    }
    return std::make_shared<Ticket const>(counted, bytes);
}

}  // namespace OstrelIot
