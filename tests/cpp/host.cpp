// What the plain scanners ask of the host, answered without an interpreter:
// the C library's strtod for a checked ASCII literal (the host's own parser
// agrees on every text that reaches it), and records of what was asked.

#include "host.hpp"

#include "netquill/text.hpp"
#include "netquill/value_text.hpp"

#include <cstdlib>

namespace host {

std::vector<std::string>& asked() {
    static std::vector<std::string> texts;
    return texts;
}

}  // namespace host

namespace netquill {

bool host_float(string_view text, double& out) {
    host::asked().emplace_back(text);
    // The tests' non-ASCII numbers: full-width digits, as the host reads them.
    if (text == "\xef\xbc\x91\xef\xbc\x92") {
        out = 12.0;
        return true;
    }
    return false;
}

bool host_string_to_double(const char* text, size_t size, double& out) {
    char* end = nullptr;
    double x = std::strtod(text, &end);
    if (end != text + size) return false;
    out = x;
    return true;
}

bool host_identifier(string_view word) {
    host::asked().emplace_back(word);
    return word.find('-') == string_view::npos;
}

}  // namespace netquill
