#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::Web {

// The path expression of a route or websocket endpoint: the part of
// ECMAScript regular expressions that route tables use, matched against the
// whole path the way std::regex_match would, but in time linear in the
// path's length and with memory that does not grow with it. Request paths
// come from anyone; std::regex recurses once per character a pattern like
// "(.*)" takes, so a long enough path used to overflow the stack.
//
// Understood: a leading "^" and a trailing "$" (the match is always of the
// whole path, with or without them), literal bytes, "\" before a punctuation
// byte, ".", classes "[a-z_]" and "[^/]", "\d", "\w", "\s" and their
// upper-case negations, groups "( )" (numbered by their opening parenthesis)
// and "(?: )", alternatives "|", and the greedy quantifiers "?", "*" and "+".
// Anything else (counted repetition, lazy quantifiers, look-around, back
// references, anchors inside) is refused with std::invalid_argument when the
// route is added, never silently matched differently.
class RoutePattern {
public:
    explicit RoutePattern(std::string_view pattern);

    // Whether the whole path matches. On a match, groups (when given) holds
    // the whole path first, then the text of each group, empty for a group
    // that took part in no match; on no match groups is left as it was.
    bool match(std::string_view path, std::vector<std::string>* groups = nullptr) const;

    // Number of capturing groups.
    std::size_t groupCount() const { return groupTotal; }

private:
    enum class Op : unsigned char { Byte, Split, Jump, Save, Match };
    struct Instruction {
        Op op;
        std::size_t x = 0;  // Byte: class index; Split/Jump: first target; Save: slot
        std::size_t y = 0;  // Split: second target, the one of lower priority
    };
    struct Node;
    class Parser;

    std::size_t emit(Node const& node);

    std::vector<Instruction> program;
    std::vector<std::bitset<256>> classes;
    std::size_t groupTotal = 0;
};

}  // namespace OstrelIot::Web
