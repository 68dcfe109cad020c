#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace OstrelIot::TagEditorWebserver {

// The compact JSON text of an answer as it is written, or only its size:
// the same writer measures an answer and then builds it.
class JsonText {
public:
    // Without a text the pieces are only counted.
    explicit JsonText(std::string* text = nullptr) : text(text) {}

    JsonText& operator+=(std::string_view piece) {
        bytes += piece.size();
        if (text) text->append(piece);
        return *this;
    }
    JsonText& operator+=(char c) { return *this += std::string_view(&c, 1); }
    std::size_t size() const { return bytes; }

private:
    std::string* text;
    std::size_t bytes = 0;
};

}  // namespace OstrelIot::TagEditorWebserver
