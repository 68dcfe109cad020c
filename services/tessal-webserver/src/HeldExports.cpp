/*
 * Keeps files in a map from session to name to entry, each entry with the budget tickets that pay
 * for its bytes. Storing takes tickets, taking hands them on to the file, and erasing drops them
 * with the entry. A session's inner map is removed as soon as it is empty, which eraseOldest
 * relies on.
 */
#include "HeldExports.hpp"

#include <algorithm>

namespace OstrelIot::TessalWebserver {

bool HeldExports::store(std::uint32_t session, std::string const& name, std::shared_ptr<Web::FileBody> file,
                        std::string const& client) {
    auto& mine = bySession[session];
    auto const replaced = mine.find(name);
    std::vector<std::shared_ptr<void const>> tickets;
    if (replaced != mine.end()) tickets = replaced->second.tickets;
    // Only growth is paid for: 15 bytes replacing 10 take a ticket for 5 more, while 4 replacing
    // 10 take none and keep the old ticket for 10.
    std::size_t const freed = replaced == mine.end() ? 0 : replaced->second.file->size();
    std::size_t const bytes = file->size();
    if (bytes > freed) {
        auto more = budget.take(client, bytes - freed);
        if (!more) {
            // The access by session above may have created an empty map; a file that was to be
            // replaced is still in place here.
            if (mine.empty()) bySession.erase(session);
            return false;
        }
        tickets.push_back(std::move(more));
    }
    mine.insert_or_assign(name, File{std::move(file), Clock::now(), std::move(tickets)});
    return true;
}

std::shared_ptr<Web::FileBody> HeldExports::take(std::uint32_t session, std::string const& name) {
    auto const entry = bySession.find(session);
    if (entry == bySession.end()) return nullptr;
    auto const found = entry->second.find(name);
    if (found == entry->second.end()) return nullptr;
    bool const fresh = Clock::now() - found->second.created < LIFETIME;
    auto file = std::move(found->second.file);
    file->keep = std::make_shared<std::vector<std::shared_ptr<void const>>>(std::move(found->second.tickets));
    entry->second.erase(found);
    if (entry->second.empty()) bySession.erase(entry);
    if (!fresh) return nullptr;
    return file;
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
    // There is an oldest entry because no empty map is kept. The name passed lies in the entry
    // being removed, so erase must not read it after the removal.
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
