#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string_view>

namespace OstrelIot {

// No request or message of ours nests deeper than a few levels. Copying,
// writing and comparing a JSON value recurse once per level, so a value
// nested a hundred thousand levels deep (a 200 KB body) would overflow the
// stack of whichever thread touched it next.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// How deep the text nests: an object or array at the top is level 1. Counted
// over the bytes without building anything and without recursion, stopping
// once past `limit`; texts inside quotes do not count. The text need not be
// valid JSON: the parser judges that afterwards.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// The bytes the JSON writer takes for the text between its quotes: a quote,
// a backslash and the short escapes (\n, \t, ...) two, any other control
// character six ("\u0001"), every other byte one. For a holder whose bound
// in bytes must keep the file it is written to within that file's bound.
std::size_t jsonWrittenBytes(std::string_view text);

// A value refused while it was built, because its tree would take more of
// the heap than its reader allows.
struct JsonTreeTooLarge : std::length_error {
    using std::length_error::length_error;
};

// The most of the heap the value of one request body or message from
// outside may take. A parsed value takes several times its text, and how
// many times depends on its shape alone: a body of small values ("[{},{},
// ...]") takes some thirty times its text, so that a body within the web
// servers' bound of text (16 MiB) took half a GB while it was read. Counted
// at the most the heap holds for it: while it is built, the moment an
// array's storage doubles (its old block beside the new); once it goes, the
// list of values the library takes it apart with. A text of 256 KiB or
// more is decoded apart, in pieces, into a string of its own size, which
// is counted; the parser's buffers of the shorter texts are not: they
// follow from the body's own bytes (a screen's write of one text of 16 MiB,
// as long as the queue of writes takes, takes 16.5 MiB of heap while it is
// parsed, the text in the tree included; read by the parser itself, whose
// buffers double as a text is read, it took 62 MiB). The largest a client
// sends legitimately is a write of a whole text
// array, 65,536 texts as long as the queue of writes still takes them
// whole: 10 MiB of text whose tree takes 32 MiB, 34.3 MiB at its most; a
// logger of 100,000 elements 31 MiB, 34.1 MiB at its most; a number array's
// write 20 MiB, 23 MiB at its most (bench/bench-json-body measures them).
// A body of 16 MiB of small values so takes no more than 56 MiB of heap
// with its text while it is read.
inline constexpr std::size_t MAX_JSON_BODY_TREE_BYTES = 40 * 1024 * 1024;

// The most of the heap one element of a list read element by element may
// take (parseJsonBodyElements): a tag definition at every bound of its
// texts takes 0.4 MiB, 1.3 MiB at its most with the parser's buffers of its
// longest text (bench/bench-json-body).
inline constexpr std::size_t MAX_JSON_ELEMENT_TREE_BYTES = 4 * 1024 * 1024;

// Parses JSON text that came from outside (a request body, a websocket
// message). Text nested deeper than MAX_JSON_DEPTH is refused before the
// parser sees it, with std::invalid_argument; a syntax error raises the
// JSON library's parse error, as parsing always did. Its tree is counted as
// it is built, and a value whose tree would take the heap past
// MAX_JSON_BODY_TREE_BYTES is refused with JsonTreeTooLarge before it does
// (what was built let go again). A text too short to make such a tree (no
// tree takes more than 64 times its text; up to 640 KiB) is parsed without
// the count, at the cost it always had.
nlohmann::json parseJsonBody(std::string_view text);

// The same for a body whose every text (member names included) is a name or
// a word of at most maxTextBytes: a body with a longer one is refused with
// std::length_error in the pass that counts the nesting, before the parser
// builds anything. Parsing a body of half a MiB takes the loop that reads it
// milliseconds; measuring it, far less. A text counts as it stands in the
// body, where an escape spells one byte in up to six: only a text that must
// be longer once decoded is refused, so the route checks its exact bounds
// after parsing as before.
nlohmann::json parseJsonBody(std::string_view text, std::size_t maxTextBytes);

// The same for a body that may be a long array: each element of an array
// at the top is handed to `element` as soon as it is parsed and let go
// before the next is read, so that the tree of the whole list never exists
// (16 MiB of tag definitions make a tree of some ten times that, held whole
// beside the list converted from it). Each element's tree is bounded by
// maxElementTreeBytes; a value that is no array, by
// MAX_JSON_BODY_TREE_BYTES. Returns the value when the top is not
// an array, and a discarded value when it is. What `element` raises ends the
// parse and leaves it. `count`, when given, learns before the parse how many
// elements an array at the top holds as the commas at its level count them,
// in the pass that counts the nesting: room for the list can be taken at
// once, not grown by doubling. Only a hint: for text that is no JSON it may
// be anything up to the text's size, and the parser judges the text.
nlohmann::json parseJsonBodyElements(std::string_view text, std::function<void(nlohmann::json&&)> const& element,
                                     std::function<void(std::size_t)> const& count = {},
                                     std::size_t maxElementTreeBytes = MAX_JSON_ELEMENT_TREE_BYTES);

// The same as parseJsonBody without exceptions: a discarded value
// (is_discarded()) for text that is too deep, no JSON or too large a tree.
nlohmann::json parseJsonBodyOrDiscarded(std::string_view text);

// The most of the heap the value of one file read whole may take. A parsed
// value takes several times its text, and how many times depends on its
// shape alone: small objects ({"a":1,"b":[0]}) take some twenty times
// their text, so that a file within its bound of text could still take
// hundreds of MB. A plant's largest file, the tags of 10,000 tags, takes
// far less (bench/bench-json-body measures both).
inline constexpr std::size_t MAX_JSON_FILE_TREE_BYTES = 64 * 1024 * 1024;

// Parses a JSON file from its stream. A project's files come from outside
// too (an upload): nesting deeper than MAX_JSON_DEPTH is refused while
// parsing, with std::invalid_argument, and so is a value whose tree would
// take more than maxTreeBytes of the heap, with JsonTreeTooLarge: its tree
// is counted as it is built (each value, member and text as the heap holds
// it, at the most it holds, as for a body), and the parse ends before the
// count passes the bound, so that the part built never takes the heap past
// it.
nlohmann::json parseJsonStream(std::istream& in, std::size_t maxTreeBytes = MAX_JSON_FILE_TREE_BYTES);

// parseJsonStream for a file that is a list read one element at a time: an
// array at the top is handed over element by element as for
// parseJsonBodyElements, each element's tree bounded by maxTreeBytes, and
// never built whole (a discarded value is returned). Anything else at the
// top is returned as parseJsonStream returns it.
nlohmann::json parseJsonStreamElements(std::istream& in, std::function<void(nlohmann::json&&)> const& element,
                                       std::size_t maxTreeBytes = MAX_JSON_FILE_TREE_BYTES);

// How a file is read back: whole (parseJsonStream) or, a list, one element
// at a time (parseJsonStreamElements).
enum class JsonRead { Whole, ElementByElement };

// For a writer that checks that its reader will take the file it made:
// raises what the read would raise for the text past its bounds
// (std::invalid_argument for its nesting, JsonTreeTooLarge past
// maxTreeBytes), counting its tree (or each element's) as that read would,
// without building it; a stream that is no JSON raises the library's parse
// error. A text far shorter than the bound cannot pass it: only its nesting
// is looked at.
void requireJsonTreeWithin(std::istream& in, JsonRead read, std::size_t maxTreeBytes = MAX_JSON_FILE_TREE_BYTES);
void requireJsonTreeWithin(std::string_view text, JsonRead read, std::size_t maxTreeBytes = MAX_JSON_FILE_TREE_BYTES);

}  // namespace OstrelIot
