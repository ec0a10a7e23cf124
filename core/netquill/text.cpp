// Plain text scanning (see text.hpp).

#include "netquill/text.hpp"

#include <cctype>
#include <cstring>

namespace netquill {

// Trims str.isspace() whitespace a code point at a time; the back end steps to each code point's
// first byte with prev_start, so a trailing two-byte U+00A0 is removed whole.
string_view strip(string_view s) {
    size_t b = 0, e = s.size(), n = 0;
    while (b < e && space_at(s, b, n)) b += n;
    while (e > b) {
        size_t j = prev_start(s, e);
        if (!space_at(s, j, n)) break;
        e = j;
    }
    return s.substr(b, e - b);
}

// ASCII bytes take the quick test, and other lead bytes go through space_at, which also sets the
// step n. Example: out "a b" and s " c\t d " give "a b c d".
void append_tokens(string& out, string_view s) {
    size_t i = 0, n = 0, size = s.size();
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < size) {
        while (i < size && space_at(s, i, n)) i += n;
        if (i >= size) break;
        size_t start = i;
        while (i < size) {
            if (b[i] < 0x80) {
                if (ascii_space(b[i])) break;
                ++i;
            } else if (space_at(s, i, n)) {
                break;
            } else {
                i += n;
            }
        }
        if (!out.empty()) out.push_back(' ');
        out.append(s.data() + start, i - start);
    }
}

string_view RelevantLines::physical_line(bool& plain) {
    string_view s = text;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    size_t start = pos;
    bool after_space = true;
    plain = true;
    while (pos < s.size()) {
        unsigned char c = b[pos];
        if (c > ' ' && c < 0x80) {
            after_space = false;
            ++pos;
            continue;
        }
        if (c == ' ') {
            // after_space starts true, so a leading space, or a space right after another, means
            // the line needs normalizing.
            if (after_space) plain = false;
            after_space = true;
            ++pos;
            continue;
        }
        // Only these bytes can start a line break.
        if (c > 0x1E && c != 0xC2 && c != 0xE2) {
            plain = false;
            pos += c < 0x80 ? 1 : cp_len(c);
            continue;
        }
        size_t br = line_break_at(s, pos);
        if (br) {
            string_view line = s.substr(start, pos - start);
            if (after_space && !line.empty()) plain = false;
            pos += br;
            return line;
        }
        plain = false;
        pos += c < 0x80 ? 1 : cp_len(c);
    }
    // pos can pass the end when the text ends inside a multi-byte sequence, so the length is
    // clamped.
    string_view line = s.substr(start, std::min(pos, s.size()) - start);
    if (after_space && !line.empty()) plain = false;
    return line;
}

// One line waits in pending so that the '+' lines after it can be joined to it before it is handed
// out.
bool RelevantLines::next(string& out) {
    if (finished) return false;
    bool plain = false;
    auto take = [&](string_view line) {
        pending.clear();
        if (plain)
            pending.assign(line.data(), line.size());
        else
            append_tokens(pending, line);
    };
    while (pos < text.size()) {
        string_view line = physical_line(plain);
        if (!plain) line = strip(line);
        if (!started) {
            started = true;
            // The first line only becomes pending; even one starting with '+' is kept as it
            // stands, having nothing to join.
            take(line);
            continue;
        }
        // Example: "R1 a b" then "+  5k" give "R1 a b 5k"; the test runs on the stripped line, so
        // indented '+' lines continue too.
        if (!line.empty() && line[0] == '+') {
            append_tokens(pending, line.substr(1));
            continue;
        }
        // Swapping hands the finished line out without a copy; an empty line leaves empty text,
        // which is skipped by looping on.
        out.swap(pending);
        take(line);
        if (!out.empty()) return true;
    }
    finished = true;
    if (started) {
        out.swap(pending);
        pending.clear();
        return !out.empty();
    }
    return false;
}

namespace {

bool is_identifier(string_view w) {
    if (w.empty()) return false;
    if (!all_ascii(w)) return host_identifier(w);
    auto c0 = static_cast<unsigned char>(w[0]);
    if (!(std::isalpha(c0) || c0 == '_')) return false;
    for (char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

int source_keyword(string_view w) {
    w = strip(w);
    if (w.size() != 4) return -1;
    char low[4];
    for (int k = 0; k < 4; ++k) low[k] = static_cast<char>((w[k] >= 'A' && w[k] <= 'Z') ? w[k] + 32 : w[k]);
    static const char* const words[] = {"vcvs", "vccs", "ccvs", "cccs"};
    for (int k = 0; k < 4; ++k)
        if (std::memcmp(low, words[k], 4) == 0) return k;
    return -1;
}

}  // namespace

// Example: E1 n1 n2 vcvs c1 c2 2 becomes c2 c1 E1 n1 n2 vcvs c1= c2= gain=2, with the control
// names moved to the front in reverse order.
void handle_sources(std::vector<string_view>& words, std::vector<std::unique_ptr<string>>& owned) {
    int found[4] = {-1, -1, -1, -1};
    bool any = false;
    for (size_t k = 0; k < words.size(); ++k) {
        int kw = source_keyword(words[k]);
        if (kw >= 0 && found[kw] < 0) {
            found[kw] = static_cast<int>(k);
            any = true;
        }
    }
    if (!any) return;
    size_t idx = 0;
    // When several kinds appear, the first in vcvs, vccs, ccvs, cccs order chooses the split, not
    // the earliest position in the line.
    for (int kw = 0; kw < 4; ++kw)
        if (found[kw] >= 0) {
            idx = static_cast<size_t>(found[kw]);
            break;
        }
    std::vector<string_view> nodes(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(idx));
    std::vector<string_view> controls(words.begin() + static_cast<std::ptrdiff_t>(idx) + 1, words.end());
    std::vector<string_view> front;
    size_t counter = 0;
    for (auto& w : controls) {
        if (w.find('=') != string_view::npos) continue;
        if (is_identifier(w)) {
            front.push_back(w);
            // Each rewritten word sits behind its own pointer in owned, so the views taken of it
            // stay valid as owned grows.
            owned.push_back(std::make_unique<string>(string(w) + "="));
        } else {
            // The first non-identifier becomes gain=, later ones unknown1=, unknown2= and so on.
            string prefix = counter == 0 ? "gain=" : "unknown" + std::to_string(counter) + "=";
            owned.push_back(std::make_unique<string>(prefix + string(w)));
            ++counter;
        }
        w = *owned.back();
    }
    std::vector<string_view> out;
    out.reserve(words.size());
    out.insert(out.end(), front.rbegin(), front.rend());
    out.insert(out.end(), nodes.begin(), nodes.end());
    out.push_back(words[idx]);
    out.insert(out.end(), controls.begin(), controls.end());
    words.swap(out);
}

// Examples: "location=(p1)(10,20,90)" gives port p1 and coordinates 10, 20, 90; "location=(3,4)"
// has no ")(" and gives an empty port and 3, 4.
LocationText location_text(string_view comment) {
    LocationText out;
    static constexpr string_view marker = "location=";
    size_t at = comment.find(marker);
    if (at == string_view::npos) return out;
    out.found = true;
    if (comment.find(marker, at + marker.size()) != string_view::npos) {
        out.too_many = true;
        return out;
    }
    string_view rest = comment.substr(at + marker.size());
    // The value ends at the first ASCII space; other whitespace inside it is dropped code point by
    // code point below.
    size_t sp = rest.find(' ');
    if (sp != string_view::npos) rest = rest.substr(0, sp);
    string text;
    text.reserve(rest.size());
    for (size_t i = 0, n = 0; i < rest.size(); i += n)
        if (!space_at(rest, i, n)) text.append(rest.data() + i, n);
    string_view all = text, port = "()", coords = all;
    size_t split = all.find(")(");
    if (split != string_view::npos) {
        if (all.find(")(", split + 2) != string_view::npos) {
            out.too_many = true;
            return out;
        }
        port = all.substr(0, split);
        coords = all.substr(split + 2);
    }
    auto trim = [](string_view s) {
        while (!s.empty() && s.front() == '(') s.remove_prefix(1);
        while (!s.empty() && s.back() == ')') s.remove_suffix(1);
        return s;
    };
    out.port = trim(port);
    coords = trim(coords);
    // Empty pieces are kept, so empty coordinate text still yields one empty entry and "1,,2"
    // yields three.
    for (size_t start = 0;;) {
        size_t comma = coords.find(',', start);
        out.coordinates.emplace_back(
            coords.substr(start, comma == string_view::npos ? string_view::npos : comma - start));
        if (comma == string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace netquill
