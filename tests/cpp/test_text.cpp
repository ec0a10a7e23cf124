// netquill's plain text scanning: what each piece gives is what the Python
// transcription (tests/reference/netquill_reference.py) gives for the text.

#include "check.hpp"
#include "host.hpp"

#include "netquill/text.hpp"

#include <memory>
#include <string>
#include <vector>

using netquill::string;
using netquill::string_view;
using Lines = std::vector<string>;

namespace {

// Calls next until it returns false, collecting each relevant line in order.
Lines relevant(string_view text) {
    netquill::RelevantLines lines(text);
    Lines out;
    for (string line; lines.next(line);) out.push_back(line);
    return out;
}

// Brackets each line so that empty lines and line boundaries show in labels: {"a", ""} becomes
// "[a][]".
string joined(const Lines& lines) {
    string out;
    for (const auto& line : lines) out += "[" + line + "]";
    return out;
}

// Collects the words in the order split_words reports them, empty words included.
Lines words_of(string_view line) {
    Lines out;
    netquill::split_words(line, [&](string_view w) { out.emplace_back(w); });
    return out;
}

}  // namespace

TEST(relevant_lines_are_stripped_joined_and_spaced_once) {
    struct Row {
        const char* text;
        Lines lines;
    } rows[] = {
        {"a  b\n+ c\n\n  d\t e  ", {"a b c", "d e"}},
        {"x\r\ny\rz\n", {"x", "y", "z"}},
        // every line break of str.splitlines()
        {"a\x0b"
         "b\x0c"
         "c\x1c"
         "d\x1d"
         "e\x1e"
         "f\xc2\x85"
         "g\xe2\x80\xa8"
         "h\xe2\x80\xa9"
         "i",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        // whitespace that breaks no line: a unit separator, no-break and ideographic spaces
        {"a\x1f"
         "b\xc2\xa0"
         "c\xe3\x80\x80"
         "d",
         {"a b c d"}},
        {"\xe3\x80\x80 a \xc2\xa0", {"a"}},
        // the first line is never a continuation; an empty one adds a space only
        {"+a\n+b", {"+a b"}},
        {"a\n+\n+ b", {"a b"}},
        {"\n\n+ a\nb", {"a", "b"}},
        {"", {}},
        {"\n \n\t\n", {}},
        {"a", {"a"}},
        // a 0xE2 byte that starts no line break
        {"a\xe2\x82\xac"
         "b\nc",
         {"a\xe2\x82\xac"
          "b",
          "c"}},
    };
    // In the first row, "+ c" joins "a  b" with one space, the blank line is dropped, and "  d\t e
    // " is stripped and collapsed, giving "a b c" and "d e"; only the text's first line keeps a
    // leading "+", so "+ a" after blank lines loses its "+" and starts a new line.
    for (const auto& row : rows) CHECK_EQ_AT(joined(row.lines), joined(relevant(row.text)), joined(row.lines));
}

TEST(strip_takes_python_whitespace_from_both_ends) {
    struct Row {
        const char* text;
        const char* stripped;
    } rows[] = {
        {" \t\xe3\x80\x80x y\xe2\x80\xa8 ", "x y"},
        {"\x1c\x1d\x1e\x1fx", "x"},
        {"\xc2\x85", ""},
        {"x\xc2\xa0\xc2\xa0", "x"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},  // the euro sign is no space
        {"", ""},
    };
    // Exercises Python whitespace beyond ASCII that must go from both ends: U+3000, U+2028,
    // U+0085, U+00A0 and the separators 0x1C to 0x1F.
    for (const auto& row : rows) CHECK_EQ_AT(row.stripped, string(netquill::strip(row.text)), string(row.stripped));
}

TEST(words_split_at_spaces_outside_quotes) {
    struct Row {
        const char* line;
        Lines words;
    } rows[] = {
        {"a \"b c\" 'd e' f", {"a", "\"b c\"", "'d e'", "f"}},
        {"x=\"a 'b\" c", {"x=\"a 'b\"", "c"}},
        {"x='a \"b' c", {"x='a \"b'", "c"}},
        {"a  b", {"a", "", "b"}},
        {"'open quote", {"'open quote"}},
        {"", {""}},
    };
    // Each single space outside quotes ends a word, so two spaces leave an empty word between
    // them; a quote of one kind inside a span of the other does not close it, the quotes stay in
    // the word, an unclosed quote runs to the end, and an empty line gives one empty word.
    for (const auto& row : rows) CHECK_EQ_AT(row.line, joined(words_of(row.line)), joined(row.words));
}

TEST(comments_start_at_the_first_dollar_else_the_first_star) {
    struct Row {
        const char* line;
        bool found;
        const char* code;
        const char* comment;
    } rows[] = {
        {"R1 a b * c $ d", true, "R1 a b * c", "$ d"},
        {"R1 a * d ", true, "R1 a", "* d"},
        {"R1 a", false, "R1 a", ""},
    };
    // The code part loses the space before the marker, and the comment keeps its marker but loses
    // its trailing space; with no marker, found is false and the whole line is code.
    for (const auto& row : rows) {
        bool found = false;
        auto [code, comment] = netquill::split_comment(row.line, found);
        CHECK_EQ_AT(row.line, found, row.found);
        CHECK_EQ_AT(row.line, string(code), string(row.code));
        CHECK_EQ_AT(row.line, string(comment), string(row.comment));
    }
}

TEST(location_comments_give_port_and_coordinate_texts) {
    struct Row {
        const char* comment;
        bool found, too_many;
        const char* port;
        Lines coordinates;
    } rows[] = {
        {"* location=(o1)(1,2,3)", true, false, "o1", {"1", "2", "3"}},
        {"$ location=(10,-2.5,90) other=1", true, false, "", {"10", "-2.5", "90"}},
        {"* location=((o1))((1,2))", true, false, "o1", {"1", "2"}},
        {"* location=(\xe3\x80\x80o1)(1,\t2,3)", true, false, "o1", {"1", "2", "3"}},
        // the text ends at the first space
        {"* location=(1, 2, 90)", true, false, "", {"1", ""}},
        {"* location=", true, false, "", {""}},
        {"* location=(a)(b)(c)", true, true, "", {}},
        {"* location=(1,2,3) location=(4,5,6)", true, true, "", {}},
        {"* placed at (1,2,3)", false, false, "", {}},
    };
    for (const auto& row : rows) {
        netquill::LocationText got = netquill::location_text(row.comment);
        CHECK_EQ_AT(row.comment, got.found, row.found);
        CHECK_EQ_AT(row.comment, got.too_many, row.too_many);
        // Port and coordinates are checked only where exactly one location was found; "(1, 2, 90)"
        // ends at its first space, so its coordinates come from "(1," as "1" and an empty text.
        if (!row.found || row.too_many) continue;
        CHECK_EQ_AT(row.comment, got.port, string(row.port));
        CHECK_EQ_AT(row.comment, joined(got.coordinates), joined(row.coordinates));
    }
}

TEST(controlled_sources_put_control_nodes_first_and_name_numbers) {
    struct Row {
        Lines words, handled;
    } rows[] = {
        {{"E1", "a", "b", "vcvs", "c", "d", "2"}, {"d", "c", "E1", "a", "b", "vcvs", "c=", "d=", "gain=2"}},
        {{"G1", "x", "VCCS", "3", "4", "k=1"}, {"G1", "x", "VCCS", "gain=3", "unknown1=4", "k=1"}},
        // the first kind in the order vcvs, vccs, ccvs, cccs decides, not the first word
        {{"cccs", "a", "vcvs", "b"}, {"b", "cccs", "a", "vcvs", "b="}},
        {{"E1", "a", "b", "vcvs", "x-y", "_n1"}, {"_n1", "E1", "a", "b", "vcvs", "gain=x-y", "_n1="}},
        {{"R1", "a", "b", "5"}, {"R1", "a", "b", "5"}},
    };
    // In the first row, the nodes c and d after the kind go to the front in reverse order and are
    // rewritten in place as c= and d=, while the number 2 becomes gain=2; in the second row, the
    // numbers are named gain and then unknown1. The kind matches in any case, and a line with no
    // kind is left unchanged.
    for (const auto& row : rows) {
        std::vector<string_view> words(row.words.begin(), row.words.end());
        std::vector<std::unique_ptr<string>> owned;
        netquill::handle_sources(words, owned);
        CHECK_EQ_AT(joined(row.words), joined(Lines(words.begin(), words.end())), joined(row.handled));
    }
}

TEST(only_non_ascii_words_ask_the_host_whether_they_are_names) {
    Lines given = {"E1", "a", "vcvs", "\xc3\xa9", "x\xc3\xa9-", "plain"};
    std::vector<string_view> words(given.begin(), given.end());
    std::vector<std::unique_ptr<string>> owned;
    // Clears the host's record of asked words, so only this call's questions are compared.
    host::asked().clear();
    netquill::handle_sources(words, owned);
    // Only the two non-ASCII words reach the host; in the result, the word é and plain are put
    // first in reverse order as nodes, while xé- becomes the gain.
    CHECK_EQ(joined(host::asked()), joined({"\xc3\xa9", "x\xc3\xa9-"}));
    CHECK_EQ(joined(Lines(words.begin(), words.end())),
             joined({"plain", "\xc3\xa9", "E1", "a", "vcvs", "\xc3\xa9=", "gain=x\xc3\xa9-", "plain="}));
}
