// Plain text scanning for the SPICE import: UTF-8 with Python's notion of
// whitespace and line breaks, relevant lines, words, controlled sources and
// the text of location comments. No Python objects: only the host's
// character tables, and its identifier rules for non-ASCII words.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netquill {

using std::string;
using std::string_view;

// ---------------------------------------------------------------------------
// UTF-8 text scanning with Python's notion of whitespace and line breaks
// ---------------------------------------------------------------------------

inline size_t cp_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

inline uint32_t decode_cp(string_view s, size_t i, size_t& n) {
    auto c = static_cast<unsigned char>(s[i]);
    n = std::min(cp_len(c), s.size() - i);
    if (n == 1) return c;
    uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

inline bool ascii_space(unsigned char c) { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); }

// Whitespace as str.isspace() sees it; `n` is the length of the code point.
inline bool space_at(string_view s, size_t i, size_t& n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        n = 1;
        return ascii_space(c);
    }
    return Py_UNICODE_ISSPACE(decode_cp(s, i, n));
}

inline size_t prev_start(string_view s, size_t end) {
    size_t j = end - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    return j;
}

// Length of the line break at `i` (0 when there is none), as str.splitlines().
inline size_t line_break_at(string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        return (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) ? 1 : 0;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3;
    return 0;
}

inline bool all_ascii(string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

string_view strip(string_view s);

// Appends the whitespace-separated tokens of `s` to `out`, one space apart.
void append_tokens(string& out, string_view s);

// ---------------------------------------------------------------------------
// Line sources: relevant lines as C++ text
// ---------------------------------------------------------------------------

struct LineSource {
    virtual ~LineSource() = default;
    // Next line into `out`; false at the end.
    virtual bool next(string& out) = 0;
};

// Physical lines stripped, "+" continuations joined, whitespace runs made one
// space, empty lines dropped: one pass over a text the caller keeps alive.
struct RelevantLines final : LineSource {
    string_view text;
    size_t pos = 0;
    bool started = false;  // the first physical line is pending
    bool finished = false;
    string pending;

    explicit RelevantLines(string_view t) : text(t) {}

    // The next physical line; `plain` when it is already a relevant line as
    // it stands (ASCII, single spaces, none at either end).
    string_view physical_line(bool& plain);
    bool next(string& out) override;
};

// ---------------------------------------------------------------------------
// Words and commands
// ---------------------------------------------------------------------------

// Splits at spaces outside quotes; quote marks stay in the words.
template <typename Emit>
void split_words(string_view line, Emit&& emit) {
    enum { Char, String, Eval } mode = Char;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' && mode == Char) {
            emit(line.substr(start, i - start));
            start = i + 1;
            continue;
        }
        if (c == '"')
            mode = mode == Char ? String : mode == String ? Char : mode;
        else if (c == '\'')
            mode = mode == Char ? Eval : mode == Eval ? Char : mode;
    }
    emit(line.substr(start));
}

// (code, comment) of a line: the first "$", else the first "*".
inline std::pair<string_view, string_view> split_comment(string_view line, bool& found) {
    size_t at = line.find('$');
    if (at == string_view::npos) at = line.find('*');
    found = at != string_view::npos;
    if (!found) return {line, string_view()};
    return {strip(line.substr(0, at)), strip(line.substr(at))};
}

// Whether a word with non-ASCII characters is an identifier, by the host's
// own rules (defined on the host's side).
bool host_identifier(string_view word);

// Controlled sources: control nodes to the front, numbers to settings.
void handle_sources(std::vector<string_view>& words, std::vector<std::unique_ptr<string>>& owned);

// ---------------------------------------------------------------------------
// Location comments
// ---------------------------------------------------------------------------

// A comment's placement, "location=(port)(x,y,rotation)", taken apart as
// text; the caller makes the values.
struct LocationText {
    bool found = false;               // the comment holds "location="
    bool too_many = false;            // a split in two gave more pieces
    string port;                      // without its parentheses; empty when none
    std::vector<string> coordinates;  // the comma-separated texts, at least one
};

LocationText location_text(string_view comment);

}  // namespace netquill
