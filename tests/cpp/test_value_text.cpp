// A SPICE value's text read by netquill's plain reader: the values are the
// Python transcription's (tests/reference/netquill_reference.py) for the
// same texts.

#include "check.hpp"
#include "host.hpp"

#include "netquill/value_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

using netquill::ValueText;

namespace {

// One expected reading; number is compared only for Number rows and words only for Text and Eval
// rows, so words may stay null elsewhere.
struct Row {
    const char* text;
    ValueText::Kind kind;
    double number;        // Number
    const char* words{};  // Text and Eval
};

constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(values_read_as_the_transcription_reads_them) {
    const Row rows[] = {
        {"", ValueText::Empty, 0},
        {"5", ValueText::Number, 5},
        {" 2 ", ValueText::Number, 2},
        {"1e3", ValueText::Number, 1000},
        {"1_000", ValueText::Number, 1000},
        {".5n", ValueText::Number, .5 * 1e-9},
        {"inf", ValueText::Number, inf},
        {"-Infinity", ValueText::Number, -inf},
        // every scale factor, in either case
        {"10f", ValueText::Number, 10 * 1e-15},
        {"1P", ValueText::Number, 1e-12},
        {"1n", ValueText::Number, 1e-9},
        {"1.5u", ValueText::Number, 1.5 * 1e-6},
        {"1M", ValueText::Number, 1e-3},
        {"1k", ValueText::Number, 1e3},
        {"1\xe2\x84\xaa", ValueText::Number, 1e3},  // KELVIN SIGN, which lower-cases to k
        {"2meg", ValueText::Number, 2 * 1e6},
        {"2MeG", ValueText::Number, 2 * 1e6},
        {"1g", ValueText::Number, 1e9},
        {"1T", ValueText::Number, 1e12},
        {"3mil", ValueText::Number, 3 * 25.4e-6},
        // any other last character is a unit of scale 1
        {"1V", ValueText::Number, 1},
        {"1e", ValueText::Number, 1},
        {"1_", ValueText::Number, 1},
        {"1e-3k", ValueText::Number, 1e-3 * 1e3},
        // quotes: a quoted number is a number; single quotes make a name to evaluate
        {"'5'", ValueText::Number, 5},
        {"'2u'", ValueText::Number, 2 * 1e-6},
        {"\"'2u'\"", ValueText::Number, 2 * 1e-6},
        {"'a+b'", ValueText::Eval, 0, "a+b"},
        {"\"'w'\"", ValueText::Eval, 0, "w"},
        {"'", ValueText::Eval, 0, ""},
        {"\"x\"", ValueText::Text, 0, "x"},
        {"\"\"", ValueText::Text, 0, ""},
        {"{1,2}", ValueText::Text, 0, "[1,2]"},
        {"'{a}'", ValueText::Eval, 0, "[a]"},
        // not numbers
        {"1megk", ValueText::Text, 0, "1megk"},
        {"1__000", ValueText::Text, 0, "1__000"},
        {"_1", ValueText::Text, 0, "_1"},
        {"meg", ValueText::Text, 0, "meg"},
        {"0x10", ValueText::Text, 0, "0x10"},
        {"1 2", ValueText::Number, 1},  // the unit is "2"; float() takes "1 "
    };
    for (const auto& row : rows) {
        std::string braced;
        // braced is passed by reference to every call and reused across rows; "{1,2}" reads back
        // as "[1,2]".
        ValueText v = netquill::read_value(row.text, braced);
        CHECK_EQ_AT(row.text, static_cast<int>(v.kind), static_cast<int>(row.kind));
        // A wrong kind is reported once and the value checks are skipped, since neither number nor
        // words would apply.
        if (v.kind != row.kind) continue;
        // Numbers compare exactly, with expected values written as products such as 3 * 25.4e-6
        // for "3mil"; "1e-3k" reads 1e-3 and scales it by 1e3 to 1, and "1 2" takes "2" as the
        // unit and reads "1 " as 1.
        if (row.kind == ValueText::Number)
            CHECK_EQ_AT(row.text, v.number, row.number);
        else if (row.kind != ValueText::Empty)
            CHECK_EQ_AT(row.text, std::string(v.text), std::string(row.words));
    }
}

TEST(not_a_number_is_a_number) {
    std::string braced;
    // The bare, signed and single-quoted spellings must each read as a Number holding NaN, checked
    // with isnan because NaN never equals itself.
    for (const char* text : {"nan", "-NaN", "'nan'"}) {
        ValueText v = netquill::read_value(text, braced);
        CHECK_EQ_AT(text, static_cast<int>(v.kind), static_cast<int>(ValueText::Number));
        CHECK_EQ_AT(text, std::isnan(v.number), true);
    }
}

TEST(a_nul_inside_a_value_is_no_number) {
    std::string braced;
    // The explicit length of 3 keeps the NUL between 1 and 2 inside the view, where a plain C
    // string would end.
    ValueText v = netquill::read_value(std::string_view("1\0"
                                                        "2",
                                                        3),
                                       braced);
    CHECK_EQ(static_cast<int>(v.kind), static_cast<int>(ValueText::Text));
}

TEST(non_ascii_numbers_go_to_the_host) {
    // Full-width digits: the host's float() reads them, a scale suffix still applies.
    const char* twelve = "\xef\xbc\x91\xef\xbc\x92";
    host::asked().clear();
    std::string braced;
    ValueText v = netquill::read_value(twelve, braced);
    CHECK_EQ(v.number, 12.0);
    // With the k suffix split off, the host is asked for the same two full-width digits again, so
    // they appear twice in its record and the result is scaled to 12000.
    v = netquill::read_value(std::string(twelve) + "k", braced);
    CHECK_EQ(v.number, 12000.0);
    CHECK(std::count(host::asked().begin(), host::asked().end(), twelve) == 2);
    // ASCII texts never reach the host's float().
    host::asked().clear();
    // Neither an ASCII number with a suffix nor ASCII text may add anything to the host's record.
    netquill::read_value("1.5u", braced);
    netquill::read_value("abc", braced);
    CHECK(host::asked().empty());
}

TEST(scale_letters) {
    struct Row {
        uint32_t letter;
        double scale;
    } rows[] = {{'f', 1e-15}, {'F', 1e-15}, {'p', 1e-12},  {'n', 1e-9}, {'u', 1e-6}, {'m', 1e-3}, {'M', 1e-3},
                {'k', 1e3},   {'K', 1e3},   {0x212A, 1e3}, {'g', 1e9},  {'t', 1e12}, {'x', 1.0},  {0x3BC, 1.0}};
    // Upper-case M scales like m, K and code point 0x212A like k, and letters with no scale, such
    // as x and 0x3BC, give 1.0; each label shows the letter as its number.
    for (const auto& row : rows)
        CHECK_EQ_AT(std::to_string(row.letter), netquill::scale_of_letter(row.letter), row.scale);
}
