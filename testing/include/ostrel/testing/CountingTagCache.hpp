#pragma once

#include "ostrel/tag-cache/Service.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

// The real tag cache, counting what its readings hand to their callers: the
// bytes of every element (a text counted with its characters), the most
// elements of one tag that one reading handed out, and the most bytes one
// reading handed out. Loaded in the tag cache's
// place, it is the cache for every other service.
class CountingTagCache : public TagCache::Service {
public:
    std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) override {
        return counted(Service::readAll(sessionId));
    }
    std::vector<Tag> read(std::optional<std::uint32_t> const& sessionId,
                          std::vector<std::string> const& tagIds) override {
        return counted(Service::read(sessionId, tagIds));
    }
    std::vector<Tag> readElements(std::optional<std::uint32_t> const& sessionId,
                                  std::vector<TagElements> const& elements) override {
        return counted(Service::readElements(sessionId, elements));
    }

    std::size_t bytesRead() const { return bytes.load(); }
    std::size_t mostElementsOfOneTag() const { return most.load(); }
    std::size_t mostBytesOfOneRead() const { return mostOfRead.load(); }
    void resetCounts() {
        bytes = 0;
        most = 0;
        mostOfRead = 0;
    }

private:
    std::vector<Tag> counted(std::vector<Tag> tags) {
        std::size_t readBytes = 0;
        for (auto const& tag : tags) {
            std::size_t tagBytes = 0;
            for (auto const& element : tag.values) {
                tagBytes +=
                    sizeof(TagFieldValue) + (element.value.isText() ? element.value.get<std::string>().size() : 0);
            }
            bytes += tagBytes;
            readBytes += tagBytes;
            auto seen = most.load();
            while (tag.values.size() > seen && !most.compare_exchange_weak(seen, tag.values.size())) {
            }
        }
        auto seen = mostOfRead.load();
        while (readBytes > seen && !mostOfRead.compare_exchange_weak(seen, readBytes)) {
        }
        return tags;
    }

    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> mostOfRead{0};
};

}  // namespace OstrelIot::Testing
