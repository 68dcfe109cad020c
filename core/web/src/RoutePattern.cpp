/*
 * Compiles a route's regular expression into a small instruction program and runs that over whole
 * paths, in time bounded by path length times program size. The constructor has Parser build a
 * syntax tree, which fills the byte classes and counts the groups on the way; emit then flattens
 * the tree into instructions, and the tree is dropped. Matching only reads the program and the
 * classes and keeps its own state in locals. An expression outside the supported subset throws
 * during construction, so a finished object can always be run.
 */
#include "ostrel/web/RoutePattern.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace OstrelIot::Web {

// The expression's syntax tree. Parsing and compiling recurse over the
// expression's nesting, which is ours and short; matching, the part that
// meets outside text, does not recurse at all.
struct RoutePattern::Node {
    enum class Kind { Set, Concat, Alternative, Group, Repeat } kind = Kind::Concat;
    std::size_t set = 0;         // Set: class index
    std::size_t slot = NO_SLOT;  // Group: capture number, NO_SLOT for "(?: )"
    std::size_t min = 0;         // Repeat: 0 or 1
    bool unbounded = false;      // Repeat: "*" and "+"
    // Group and Repeat have exactly one child, which emit takes with front(). Alternative has two
    // or more, and Concat may have none, which matches the empty text.
    std::vector<std::unique_ptr<Node>> children;

    static constexpr std::size_t NO_SLOT = std::numeric_limits<std::size_t>::max();
};

namespace {

using Set = std::bitset<256>;

Set rangeSet(unsigned char first, unsigned char last) {
    Set set;
    // The counter is wider than a byte: with last at 255 an unsigned char would wrap to 0 and
    // never end the loop.
    for (unsigned c = first; c <= last; ++c) set.set(c);
    return set;
}

Set digits() { return rangeSet('0', '9'); }
Set wordBytes() { return rangeSet('a', 'z') | rangeSet('A', 'Z') | digits() | rangeSet('_', '_'); }
Set spaces() {
    Set set;
    for (char c : std::string_view(" \t\n\v\f\r")) set.set(static_cast<unsigned char>(c));
    return set;
}

// The byte of a set of one byte.
unsigned char onlyByte(Set const& set) {
    // Callers check count() == 1 first; an empty set has no byte to stop at.
    unsigned c = 0;
    while (!set.test(c)) ++c;
    return static_cast<unsigned char>(c);
}

// Being noreturn, it lets the switch cases in atom end in a call to it without falling into the
// next case.
[[noreturn]] void refuse(std::string_view pattern, std::string_view why) {
    throw std::invalid_argument("route pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

}  // namespace

class RoutePattern::Parser {
public:
    Parser(RoutePattern& owner, std::string_view pattern) : owner(owner), text(pattern) {}

    std::unique_ptr<Node> parse() {
        // The match is always of the whole path: the anchors only say so.
        if (!text.empty() && text.front() == '^') ++at;
        // An escaped "$" is a literal and stays: "a\$" keeps it, while in "a\\$" the backslashes
        // pair up and the "$" is an anchor. Moving end hides the anchor from the rest of the
        // parser.
        if (text.size() > at && text.back() == '$' && !escapedAt(text.size() - 1)) end = text.size() - 1;
        auto node = alternative();
        // Sequences stop at "|", ")" or the end, and alternative takes each "|" itself, so only an
        // unmatched ")" can be left here.
        if (at != end) refuse(text, "unexpected \")\"");
        return node;
    }

private:
    bool more() const { return at < end; }
    char peek() const { return text[at]; }

    // Whether the byte at index is escaped by an odd run of backslashes.
    bool escapedAt(std::size_t index) const {
        std::size_t slashes = 0;
        while (index > slashes && text[index - slashes - 1] == '\\') ++slashes;
        return slashes % 2 == 1;
    }

    std::unique_ptr<Node> alternative() {
        auto first = sequence();
        // A single branch is passed on without a wrapper, so an Alternative node always has a
        // choice to compile.
        if (!more() || peek() != '|') return first;
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Alternative;
        node->children.push_back(std::move(first));
        while (more() && peek() == '|') {
            ++at;
            // A branch may be empty: "a|" matches "a" or nothing.
            node->children.push_back(sequence());
        }
        return node;
    }

    std::unique_ptr<Node> sequence() {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Concat;
        while (more() && peek() != '|' && peek() != ')') node->children.push_back(quantified());
        return node;
    }

    std::unique_ptr<Node> quantified() {
        auto node = atom();
        if (!more()) return node;
        char const q = peek();
        if (q != '?' && q != '*' && q != '+') return node;
        ++at;
        // Refused here so that "a+?" or "a*{2}" gets a fitting message instead of being parsed as
        // something else.
        if (more() && (peek() == '?' || peek() == '*' || peek() == '+' || peek() == '{'))
            refuse(text, "only the greedy quantifiers ?, * and +, once per atom");
        auto repeat = std::make_unique<Node>();
        repeat->kind = Node::Kind::Repeat;
        // "+" becomes min 1 and unbounded, "*" min 0 and unbounded, "?" min 0 and bounded.
        repeat->min = q == '+' ? 1 : 0;
        repeat->unbounded = q != '?';
        repeat->children.push_back(std::move(node));
        return repeat;
    }

    // Needs a byte to read, which the loop in sequence has checked. That loop also stops at "|"
    // and ")", so neither arrives here; a stray "]" or "}" is taken as a literal.
    std::unique_ptr<Node> atom() {
        char const c = peek();
        ++at;
        switch (c) {
            case '(': return group();
            case '[': return set(bracket());
            // Classes work on bytes, not characters: a UTF-8 character of two bytes needs two
            // dots.
            case '.': return set(~(rangeSet('\n', '\n') | rangeSet('\r', '\r')));
            case '\\': return set(escape());
            case '*':
            case '+':
            case '?': refuse(text, "a quantifier without an atom");
            case '{': refuse(text, "counted repetition");
            case '^':
            case '$': refuse(text, "an anchor inside the expression");
            default: return set(rangeSet(static_cast<unsigned char>(c), static_cast<unsigned char>(c)));
        }
    }

    std::unique_ptr<Node> group() {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Group;
        if (more() && peek() == '?') {
            if (at + 1 >= end || text[at + 1] != ':') refuse(text, "look-around");
            at += 2;
        } else {
            // The number is taken before the inside is parsed, so groups count by their opening
            // parenthesis: in "((a)b)" the outer one is 1 and the inner one 2. Number 0 is left
            // for the whole match.
            node->slot = ++owner.groupTotal;
        }
        node->children.push_back(alternative());
        if (!more() || peek() != ')') refuse(text, "a group without its \")\"");
        ++at;
        return node;
    }

    // Reads up to the closing "]"; the "[" is already consumed. A "]" closes the class even in
    // first place, so "[]" matches no byte and "[^]" matches every one.
    Set bracket() {
        bool const negated = more() && peek() == '^';
        if (negated) ++at;
        Set set;
        while (true) {
            if (!more()) refuse(text, "a class without its \"]\"");
            char c = peek();
            ++at;
            if (c == ']') break;
            if (c == '\\') {
                Set const escaped = escape();
                // An escape such as \d joins the class whole and cannot start a range, so the "-"
                // in "[\d-z]" is a literal.
                if (escaped.count() != 1) {
                    set |= escaped;
                    continue;
                }
                c = static_cast<char>(onlyByte(escaped));
            }
            // A "-" right before the "]" is a literal too: "[a-]" holds "a" and "-".
            if (at + 1 < end && peek() == '-' && text[at + 1] != ']') {
                ++at;
                char last = peek();
                ++at;
                if (last == '\\') {
                    Set const escaped = escape();
                    if (escaped.count() != 1) refuse(text, "a range ending in a class");
                    last = static_cast<char>(onlyByte(escaped));
                }
                // Compared as unsigned, since bytes from 128 up would be negative where char is
                // signed.
                if (static_cast<unsigned char>(last) < static_cast<unsigned char>(c))
                    refuse(text, "a range out of order");
                set |= rangeSet(static_cast<unsigned char>(c), static_cast<unsigned char>(last));
            } else {
                set.set(static_cast<unsigned char>(c));
            }
        }
        return negated ? ~set : set;
    }

    // The bytes an escape stands for; the backslash is already read.
    Set escape() {
        if (!more()) refuse(text, "a trailing backslash");
        char const c = peek();
        ++at;
        switch (c) {
            case 'd': return digits();
            case 'D': return ~digits();
            case 'w': return wordBytes();
            case 'W': return ~wordBytes();
            case 's': return spaces();
            case 'S': return ~spaces();
            case 't': return rangeSet('\t', '\t');
            case 'n': return rangeSet('\n', '\n');
            case 'r': return rangeSet('\r', '\r');
            default: break;
        }
        auto const byte = static_cast<unsigned char>(c);
        bool const punctuation = byte < 0x80 && std::strchr("^$\\.*+?()[]{}|/-", c) != nullptr;
        // Refusing unknown letters keeps an unsupported escape such as \b from silently matching
        // the letter "b".
        if (!punctuation) refuse(text, "an escape other than \\d \\w \\s \\t \\n \\r or punctuation");
        return rangeSet(byte, byte);
    }

    std::unique_ptr<Node> set(Set bytes) {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Set;
        // The node keeps an index, not the bytes: the classes belong to the pattern and outlive
        // the tree, and Byte instructions refer to them by the same index.
        node->set = owner.classes.size();
        owner.classes.push_back(bytes);
        return node;
    }

    RoutePattern& owner;
    std::string_view text;
    std::size_t at = 0;
    // Initialised from text, so it has to be declared after it.
    std::size_t end = text.size();
};

RoutePattern::RoutePattern(std::string_view pattern) {
    auto const tree = Parser(*this, pattern).parse();
    // Slots 0 and 1 enclose the whole expression. For "a|b" the program is 0 Save 0, 1 Split 2 or
    // 4, 2 Byte a, 3 Jump 5, 4 Byte b, 5 Save 1, 6 Match.
    program.push_back({Op::Save, 0});
    emit(*tree);
    program.push_back({Op::Save, 1});
    program.push_back({Op::Match});
}

// Compiles a node into a Pike machine program; returns the node's first
// instruction. A Split tries x before y: that order is the priority which
// makes the groups come out as a backtracking matcher would fill them.
std::size_t RoutePattern::emit(Node const& node) {
    std::size_t const start = program.size();
    switch (node.kind) {
        case Node::Kind::Set: program.push_back({Op::Byte, node.set}); break;
        case Node::Kind::Concat:
            for (auto const& child : node.children) emit(*child);
            break;
        case Node::Kind::Alternative: {
            std::vector<std::size_t> jumps;
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                bool const last = i + 1 == node.children.size();
                std::size_t split = 0;
                if (!last) {
                    // Kept as an index because emitting the branch grows the program and could
                    // invalidate a reference. The targets are filled in once the branch's length
                    // is known.
                    split = program.size();
                    program.push_back({Op::Split});
                }
                std::size_t const branch = emit(*node.children[i]);
                if (!last) {
                    jumps.push_back(program.size());
                    program.push_back({Op::Jump});
                    program[split].x = branch;
                    program[split].y = program.size();
                }
            }
            // Each branch but the last jumps over those after it; their common end is known only
            // now.
            for (auto jump : jumps) program[jump].x = program.size();
            break;
        }
        case Node::Kind::Group:
            // Group n writes its start to slot 2n and its end to slot 2n + 1, the layout match
            // reads back.
            if (node.slot != Node::NO_SLOT) program.push_back({Op::Save, 2 * node.slot});
            emit(*node.children.front());
            if (node.slot != Node::NO_SLOT) program.push_back({Op::Save, 2 * node.slot + 1});
            break;
        case Node::Kind::Repeat:
            if (node.min == 1) {
                // x+ : x, then back to x before going on.
                std::size_t const body = emit(*node.children.front());
                // Going back comes first, which makes the repeat greedy. For "a+" starting at 1,
                // Byte is 1 and Split is 2, with targets 1 and 3.
                program.push_back({Op::Split, body, program.size() + 1});
            } else {
                std::size_t const split = program.size();
                program.push_back({Op::Split});
                std::size_t const body = emit(*node.children.front());
                // The jump returns to the Split, so each round may stop or go on; "?" has none and
                // runs its body at most once. "a*" starting at 1 gives 1 Split 2 or 4, 2 Byte a, 3
                // Jump 1.
                if (node.unbounded) program.push_back({Op::Jump, split});
                program[split].x = body;
                program[split].y = program.size();
            }
            break;
    }
    return start;
}

// On success groups, which may be null, gets the whole path at index 0 and each group at its
// number; on failure it is left untouched. "/tag/(\d+)" on "/tag/42" ends with slots 0, 7, 5, 7
// and gives "/tag/42" and "42".
bool RoutePattern::match(std::string_view path, std::vector<std::string>* groups) const {
    using Slots = std::vector<std::size_t>;
    constexpr std::size_t UNSET = std::numeric_limits<std::size_t>::max();
    struct Thread {
        std::size_t pc;
        Slots slots;
    };
    std::size_t const slotCount = 2 * (groupTotal + 1);
    // The threads at the current position in priority order, each program
    // counter at most once: the first thread to reach an instruction has the
    // higher priority, and later ones there could only repeat what it does.
    std::vector<Thread> current, next, pending;
    // Holds the position at which each instruction was last reached, so nothing has to be cleared
    // between bytes. UNSET is no real position and means not reached yet.
    std::vector<std::size_t> seenAt(program.size(), UNSET);

    // Follows the jumps, splits and saves from pc without consuming input
    // and appends the threads that wait on a byte or at the end; an explicit
    // stack keeps the priority order without recursion.
    auto const follow = [&](std::vector<Thread>& list, std::size_t pc, Slots slots, std::size_t position) {
        pending.clear();
        pending.push_back({pc, std::move(slots)});
        while (!pending.empty()) {
            Thread thread = std::move(pending.back());
            pending.pop_back();
            // Besides dropping repeats, this ends loops that consume nothing, as in "(a*)*", which
            // would otherwise go round for ever.
            if (seenAt[thread.pc] == position) continue;
            seenAt[thread.pc] = position;
            auto const& instruction = program[thread.pc];
            switch (instruction.op) {
                case Op::Jump: pending.push_back({instruction.x, std::move(thread.slots)}); break;
                case Op::Split:
                    // The stack hands out the last entry first, so y goes in before x: everything
                    // reachable from x is then listed ahead of y. y needs a copy of the slots
                    // because both ways go on separately.
                    pending.push_back({instruction.y, thread.slots});
                    pending.push_back({instruction.x, std::move(thread.slots)});
                    break;
                case Op::Save:
                    // A group inside a repeat overwrites its slots each round, so its last round
                    // counts: "(a|b)+" on "ab" gives "b" for group 1.
                    thread.slots[instruction.x] = position;
                    pending.push_back({thread.pc + 1, std::move(thread.slots)});
                    break;
                case Op::Byte:
                case Op::Match: list.push_back(std::move(thread)); break;
            }
        }
    };

    follow(current, 0, Slots(slotCount, UNSET), 0);
    for (std::size_t position = 0; position < path.size() && !current.empty(); ++position) {
        auto const byte = static_cast<unsigned char>(path[position]);
        next.clear();
        for (auto& thread : current) {
            auto const& instruction = program[thread.pc];
            // A thread already at Match while bytes remain is dropped here, which is what makes
            // the match cover the whole path. Going through current in order keeps next in
            // priority order as well.
            if (instruction.op == Op::Byte && classes[instruction.x].test(byte))
                follow(next, thread.pc + 1, std::move(thread.slots), position + 1);
        }
        std::swap(current, next);
    }
    for (auto const& thread : current) {
        // After the last byte, threads still waiting for another one have failed; one at Match has
        // consumed the whole path.
        if (program[thread.pc].op != Op::Match) continue;
        if (groups != nullptr) {
            std::vector<std::string> found;
            found.reserve(groupTotal + 1);
            for (std::size_t i = 0; i < slotCount; i += 2) {
                auto const begin = thread.slots[i], end = thread.slots[i + 1];
                // A group on a branch not taken gives an empty string, the same as one that
                // matched nothing: "(a)|b" on "b" leaves group 1 empty. It still has its entry, so
                // the numbering holds.
                found.emplace_back(begin == UNSET || end == UNSET ? std::string_view{}
                                                                  : path.substr(begin, end - begin));
            }
            *groups = std::move(found);
        }
        return true;
    }
    return false;
}

}  // namespace OstrelIot::Web
