#include "HeldExports.hpp"

#include <algorithm>

namespace OstrelIot::TessalWebserver {

bool HeldExports::store(std::uint32_t session, std::string const& name, std::string content,
                        std::string const& client) {
    auto& mine = bySession[session];
    auto const replaced = mine.find(name);
    std::vector<std::shared_ptr<void const>> tickets;
    if (replaced != mine.end()) tickets = replaced->second.tickets;
    std::size_t const freed = replaced == mine.end() ? 0 : replaced->second.content.size();
    if (content.size() > freed) {
        auto more = budget.take(client, content.size() - freed);
        if (!more) {
            if (mine.empty()) bySession.erase(session);
            return false;
        }
        tickets.push_back(std::move(more));
    }
    mine.insert_or_assign(name, File{std::move(content), Clock::now(), std::move(tickets)});
    return true;
}

std::optional<std::string> HeldExports::take(std::uint32_t session, std::string const& name) {
    auto const entry = bySession.find(session);
    if (entry == bySession.end()) return std::nullopt;
    auto const file = entry->second.find(name);
    if (file == entry->second.end()) return std::nullopt;
    bool const fresh = Clock::now() - file->second.created < LIFETIME;
    std::string content = std::move(file->second.content);
    entry->second.erase(file);
    if (entry->second.empty()) bySession.erase(entry);
    if (!fresh) return std::nullopt;
    return content;
}

void HeldExports::erase(std::uint32_t session, std::string const& name) {
    auto const entry = bySession.find(session);
    if (entry == bySession.end()) return;
    auto const file = entry->second.find(name);
    if (file == entry->second.end()) return;
    entry->second.erase(file);
    if (entry->second.empty()) bySession.erase(entry);
}

void HeldExports::eraseOldest(std::uint32_t session) {
    auto const entry = bySession.find(session);
    if (entry == bySession.end()) return;
    auto const oldest = std::min_element(entry->second.begin(), entry->second.end(), [](auto const& a, auto const& b) {
        return a.second.created < b.second.created;
    });
    erase(session, oldest->first);
}

bool HeldExports::holds(std::uint32_t session, std::string const& name) const {
    auto const entry = bySession.find(session);
    return entry != bySession.end() && entry->second.contains(name);
}

std::size_t HeldExports::count(std::uint32_t session) const {
    auto const entry = bySession.find(session);
    return entry == bySession.end() ? 0 : entry->second.size();
}

}  // namespace OstrelIot::TessalWebserver
