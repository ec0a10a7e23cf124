// Plain reading of a value's text (see value_text.hpp).

#include "netquill/value_text.hpp"

#include "netquill/text.hpp"

#include <cstring>

namespace netquill {

namespace {

// Whether ASCII text (underscores allowed) can be a float literal at all:
// sign, digits with an optional point, optional exponent, or inf/nan.
bool float_shaped(string_view t) {
    // Only the shape is checked here; where underscores may stand is left to parse_float.
    // Examples: ".5", "5." and "1_0e-3" pass, "1e" and "." do not.
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    auto low = [&](size_t k) { return static_cast<char>((t[k] >= 'A' && t[k] <= 'Z') ? t[k] + 32 : t[k]); };
    auto word = [&](const char* w) {
        size_t len = std::strlen(w);
        if (n - i != len) return false;
        for (size_t k = 0; k < len; ++k)
            if (low(i + k) != w[k]) return false;
        return true;
    };
    // A text that does not start with a digit or a point after its sign must be exactly inf,
    // infinity or nan, in any case.
    if (i < n && !(t[i] >= '0' && t[i] <= '9') && t[i] != '.') return word("inf") || word("infinity") || word("nan");
    size_t digits = 0;
    while (i < n && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) digits += t[i++] != '_';
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) digits += t[i++] != '_';
    }
    // Digit counts skip underscores, so a text of underscores alone is refused.
    if (!digits) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp = 0;
        while (i < n && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) exp += t[i++] != '_';
        if (!exp) return false;
    }
    return i == n;
}

// float(text) for ASCII text, exactly as the host parses it; texts with other
// characters go to the host itself.
bool parse_float(string_view text, double& out) {
    if (!all_ascii(text)) return host_float(text, out);
    auto pyspace = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    size_t b = 0, e = text.size();
    // Each underscore must sit between two digits, as in 1_000; "1__0", "_1" and "1_" are refused.
    if (text.find('_') != string_view::npos) {
        char prev = 0;
        for (char c : text) {
            if (c == '_') {
                if (!(prev >= '0' && prev <= '9')) return false;
            } else if (prev == '_' && !(c >= '0' && c <= '9')) {
                return false;
            }
            prev = c;
        }
        if (prev == '_') return false;
    }
    while (b < e && pyspace(text[b])) ++b;
    while (e > b + 1 && pyspace(text[e - 1])) --e;
    if (b >= e) return false;
    if (!float_shaped(text.substr(b, e - b))) return false;  // spares the host's error
    // A 64-byte stack buffer serves most texts; only longer ones allocate, need counting the
    // terminating NUL.
    char small[64];
    string big;
    char* buf = small;
    size_t need = e - b + 1;
    if (need > sizeof small) {
        big.resize(need);
        buf = big.data();
    }
    size_t n = 0;
    for (size_t k = b; k < e; ++k) {
        if (text[k] == '\0') return false;
        // Underscores are dropped, so the host converts "1000" for "1_000".
        if (text[k] != '_') buf[n++] = text[k];
    }
    buf[n] = '\0';
    return host_string_to_double(buf, n, out);
}

}  // namespace

// Case-insensitive scale suffix; any other letter gives 1.0, so "5V" reads as 5. Here m is milli,
// since mega is the word "meg".
double scale_of_letter(uint32_t cp) {
    if (cp == 0x212A) cp = 'k';  // KELVIN SIGN lower-cases to k
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    switch (cp) {
        case 'f': return 1e-15;
        case 'p': return 1e-12;
        case 'n': return 1e-9;
        case 'u': return 1e-6;
        case 'm': return 1e-3;
        case 'k': return 1e3;
        case 'g': return 1e9;
        case 't': return 1e12;
        default: return 1.0;
    }
}

namespace {

double scale_of_word(string_view w) {
    if (w.size() != 3) return 0.0;
    char low[3];
    for (int k = 0; k < 3; ++k) low[k] = static_cast<char>((w[k] >= 'A' && w[k] <= 'Z') ? w[k] + 32 : w[k]);
    string_view l(low, 3);
    if (l == "meg") return 1e6;
    // A thousandth of an inch in metres.
    if (l == "mil") return 25.4e-6;
    return 0.0;
}

}  // namespace

// Layers of double quotes go first, then single quotes, each single layer marking an eval; a lone
// quote mark strips to empty text.
ValueText read_value(string_view value, string& braced) {
    ValueText out;
    if (value.empty()) return out;
    string_view t = value;
    bool is_eval = false;
    while (!t.empty() && t.front() == '"' && t.back() == '"')
        t = t.size() >= 2 ? t.substr(1, t.size() - 2) : t.substr(1);
    while (!t.empty() && t.front() == '\'' && t.back() == '\'') {
        t = t.size() >= 2 ? t.substr(1, t.size() - 2) : t.substr(1);
        is_eval = true;
    }
    // Braces become brackets in the caller's braced, which t then points into, so braced must
    // outlive any use of t.
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
        braced.clear();
        braced.reserve(t.size());
        braced.push_back('[');
        braced.append(t.substr(1, t.size() - 2));
        braced.push_back(']');
        t = braced;
    }
    double x = 0.0;
    bool number = parse_float(t, x);
    // Examples: "4.7k" gives 4700 through the letter and "2meg" gives 2e6 through the word; "10mV"
    // fails both, as "10m" is no float, and stays text.
    if (!number && !t.empty()) {
        double factor = 0.0;
        if (t.size() > 3) factor = scale_of_word(t.substr(t.size() - 3));
        if (factor != 0.0 && parse_float(t.substr(0, t.size() - 3), x)) {
            x *= factor;
            number = true;
        } else {
            // prev_start finds the first byte of the last code point, so a multi-byte letter such
            // as the Kelvin sign is decoded whole.
            size_t last = prev_start(t, t.size()), n = 0;
            uint32_t unit = decode_cp(t, last, n);
            if (parse_float(t.substr(0, last), x)) {
                x *= scale_of_letter(unit);
                number = true;
            }
        }
    }
    if (number) {
        // A quoted number is a number too: `'5'` and `'2u'` give floats.
        out.kind = ValueText::Number;
        out.number = x;
        return out;
    }
    // Non-numbers are Eval when any single-quote layer was removed, else Text.
    out.kind = is_eval ? ValueText::Eval : ValueText::Text;
    out.text = t;
    return out;
}

}  // namespace netquill
