// Plain reading of a SPICE value's text: quotes, braces, numbers with their
// scale suffixes, parsed as the host parses floats. No Python objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace netquill {

using std::string;
using std::string_view;

// What a value's text holds, before any Python object is made.
struct ValueText {
    enum Kind : unsigned char { Empty, Number, Text, Eval } kind = Empty;
    double number = 0.0;
    string_view text;  // Text and Eval: without its quotes (may point into the caller's `braced`)
};

// One value's text read: quotes stripped (single quotes make it a name to
// evaluate unless it is a number), braces made brackets, numbers with their
// scale suffixes. `braced` holds the text a brace pair became.
ValueText read_value(string_view value, string& braced);

// Scale of a unit suffix (lower-cased); 1 when the letter is no unit.
double scale_of_letter(uint32_t cp);

// Asked of the host (defined on its side): float(text) for a text with
// non-ASCII characters, and the host's own conversion of a checked ASCII
// float literal (`size` characters, NUL-terminated); false when it refuses.
bool host_float(string_view text, double& out);
bool host_string_to_double(const char* text, size_t size, double& out);

}  // namespace netquill
