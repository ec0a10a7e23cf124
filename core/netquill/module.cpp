// SPICE import: subcircuit text to hierarchical schematic netlists.
//
// Every stage is a module function with its Python behaviour, and each reads
// the names it calls from the module at call time. When none of those names
// has been replaced, the import runs on C++ data instead: the text is scanned
// once as UTF-8 (lone surrogates pass through "surrogatepass"), records are
// plain structs, and Python objects are built only for the results, in the
// same order of evaluation (and so of errors and warnings) as the stages.

#include "support/fast_road.hpp"
#include "support/vtx.hpp"

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace {

namespace py = pybind11;
using std::string;
using std::string_view;

constexpr const char* kModuleDoc = "Import SPICE subcircuit netlists as hierarchical schematic netlists.";

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------

py::object u8(string_view s) {
    return vtx::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// UTF-8 view of a str; texts with lone surrogates go through "surrogatepass".
struct U8 {
    py::object holder;
    string_view sv;
};

U8 utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return {py::reinterpret_borrow<py::object>(s), string_view(p, static_cast<size_t>(n))};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object bytes = vtx::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return {bytes, string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())))};
}

py::object join_port(py::handle inst, py::handle port) {
    if (PyUnicode_CheckExact(inst.ptr()) && PyUnicode_CheckExact(port.ptr())) {
        // One allocation for "instance,port".
        Py_ssize_t a = PyUnicode_GET_LENGTH(inst.ptr()), b = PyUnicode_GET_LENGTH(port.ptr());
        Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(inst.ptr()), PyUnicode_MAX_CHAR_VALUE(port.ptr()));
        py::object out = vtx::steal(PyUnicode_New(a + 1 + b, widest));
        if (PyUnicode_CopyCharacters(out.ptr(), 0, inst.ptr(), 0, a) < 0 ||
            PyUnicode_WriteChar(out.ptr(), a, ',') < 0 ||
            PyUnicode_CopyCharacters(out.ptr(), a + 1, port.ptr(), 0, b) < 0)
            throw py::error_already_set();
        return out;
    }
    // f"{inst},{port}": the instance's text first.
    py::str inst_text = vtx::formatted(inst);
    return vtx::concat(inst_text, ",", vtx::formatted(port));
}

// The unpacking errors of `a, b = seq` (and of `a, b, c = <iterator>`).
[[noreturn]] void too_many_values(size_t expected, [[maybe_unused]] size_t got, [[maybe_unused]] bool sized) {
#if PY_VERSION_HEX >= 0x030E0000
    if (sized)
        vtx::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ", got " +
                                         std::to_string(got) + ")");
#endif
    vtx::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

[[noreturn]] void not_enough_values(size_t expected, size_t got) {
    vtx::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                                     std::to_string(got) + ")");
}

// `a, b = value` for any iterable.
std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
        if (n > 2) too_many_values(2, static_cast<size_t>(n), true);
        if (n < 2) not_enough_values(2, static_cast<size_t>(n));
        PyObject** items = PySequence_Fast_ITEMS(value.ptr());
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            vtx::raise(PyExc_TypeError, "cannot unpack non-iterable " + vtx::type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = vtx::steal(it);
    py::object got[2];
    for (size_t k = 0; k < 2; ++k) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            not_enough_values(2, k);
        }
        got[k] = vtx::steal(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        too_many_values(2, 3, false);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

// `obj.startswith(prefix)` with the fast case for str.
bool starts_with(py::handle obj, const char* prefix) {
    if (PyUnicode_Check(obj.ptr())) {
        py::str p(prefix);
        Py_ssize_t r = PyUnicode_Tailmatch(obj.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return vtx::truthy(obj.attr("startswith")(prefix));
}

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

// Appends the whitespace-separated tokens of `s` to `out`, one space apart.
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

bool all_ascii(string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Line sources: relevant lines as C++ text
// ---------------------------------------------------------------------------

struct LineSource {
    virtual ~LineSource() = default;
    // Next line into `out`; false at the end.
    virtual bool next(string& out) = 0;
};

// Physical lines stripped, "+" continuations joined, whitespace runs made one
// space, empty lines dropped: one pass over the text.
struct RelevantLines final : LineSource {
    U8 text;
    size_t pos = 0;
    bool started = false;  // the first physical line is pending
    bool finished = false;
    string pending;

    explicit RelevantLines(U8 t) : text(std::move(t)) {}

    // The next physical line; `plain` when it is already a relevant line as
    // it stands (ASCII, single spaces, none at either end).
    string_view physical_line(bool& plain) {
        string_view s = text.sv;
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
        string_view line = s.substr(start, std::min(pos, s.size()) - start);
        if (after_space && !line.empty()) plain = false;
        return line;
    }

    bool next(string& out) override {
        if (finished) return false;
        bool plain = false;
        auto take = [&](string_view line) {
            pending.clear();
            if (plain)
                pending.assign(line.data(), line.size());
            else
                append_tokens(pending, line);
        };
        while (pos < text.sv.size()) {
            string_view line = physical_line(plain);
            if (!plain) line = strip(line);
            if (!started) {
                started = true;
                take(line);
                continue;
            }
            if (!line.empty() && line[0] == '+') {
                append_tokens(pending, line.substr(1));
                continue;
            }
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
};

// Lines from any Python iterable; each must be a str.
struct PyLines final : LineSource {
    py::object iterable;
    py::object iter;
    U8 current;

    explicit PyLines(py::object it) : iterable(std::move(it)) {}

    bool next(string& out) override {
        if (!iter) iter = vtx::iterate(iterable);
        py::object line = vtx::next_item(iter);
        if (!line) return false;
        vtx::check_str(line, "line");
        current = utf8_of(line);
        out.assign(current.sv.data(), current.sv.size());
        return true;
    }
};

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

struct Value {
    enum Kind : unsigned char { None, Float, Text, Object } kind = None;
    double number = 0.0;
    string text;
    py::object object;

    py::object to_py() const {
        switch (kind) {
            case Float: return vtx::steal(PyFloat_FromDouble(number));
            case Text: return u8(text);
            case Object: return object;
            default: return py::none();
        }
    }
    static Value from_py(py::object o) {
        Value v;
        if (o.is_none()) return v;
        v.kind = Object;
        v.object = std::move(o);
        return v;
    }
};

// Names, nets and keys of one import, each kept once: records hold ids, and
// each text becomes one shared Python str when first needed.
struct Texts {
    std::deque<string> store;  // a deque never moves what it holds
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> slots;  // open addressing: id + 1, 0 when free
    std::vector<PyObject*> objects;

    Texts() = default;
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
    ~Texts() {
        for (PyObject* o : objects) Py_XDECREF(o);
    }

    static uint64_t hash(string_view s) {
        // Eight bytes at a time, multiplied and folded; the seed differs per
        // process, so no text can be prepared to collide.
        static const uint64_t seed = [] {
            std::random_device source;
            return (static_cast<uint64_t>(source()) << 32) ^ source();
        }();
        uint64_t h = seed ^ s.size();
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        uint64_t tail = 0;
        std::memcpy(&tail, s.data() + i, s.size() - i);
        h = (h ^ tail) * 0x94D049BB133111EBull;
        h ^= h >> 29;
        return h * 0x9E3779B97F4A7C15ull;
    }
    // Slot of `s`: its id + 1, or 0 where it would go.
    size_t probe(string_view s, uint64_t h) const {
        size_t mask = slots.size() - 1;
        for (size_t at = static_cast<size_t>(h >> 20) & mask;; at = (at + 1) & mask) {
            uint32_t v = slots[at];
            if (!v || (hashes[v - 1] == h && store[v - 1] == s)) return at;
        }
    }
    void grow() {
        std::vector<uint32_t> old(slots.size() ? slots.size() * 2 : 1024, 0);
        old.swap(slots);
        size_t mask = slots.size() - 1;
        for (uint32_t v : old) {
            if (!v) continue;
            size_t at = static_cast<size_t>(hashes[v - 1] >> 20) & mask;
            while (slots[at]) at = (at + 1) & mask;
            slots[at] = v;
        }
    }
    uint32_t id(string_view s) {
        if ((store.size() + 1) * 2 > slots.size()) grow();
        uint64_t h = hash(s);
        size_t at = probe(s, h);
        if (slots[at]) return slots[at] - 1;
        auto n = static_cast<uint32_t>(store.size());
        store.emplace_back(s);
        hashes.push_back(h);
        objects.push_back(nullptr);
        slots[at] = n + 1;
        return n;
    }
    int64_t find(string_view s) const {
        if (slots.empty()) return -1;
        size_t at = probe(s, hash(s));
        return slots[at] ? static_cast<int64_t>(slots[at]) - 1 : -1;
    }
    const string& text(uint32_t i) const { return store[i]; }
    // Borrowed: the table keeps the reference.
    PyObject* obj(uint32_t i) {
        if (!objects[i]) objects[i] = u8(store[i]).release().ptr();
        return objects[i];
    }
};

struct Settings {
    std::vector<std::pair<uint32_t, Value>> items;
    std::unique_ptr<std::unordered_map<uint32_t, size_t>> index;

    const Value* find(uint32_t key) const {
        if (index) {
            auto it = index->find(key);
            return it == index->end() ? nullptr : &items[it->second].second;
        }
        for (auto& item : items)
            if (item.first == key) return &item.second;
        return nullptr;
    }
    const Value* find(const Texts& texts, string_view key) const {
        int64_t id = texts.find(key);
        return id < 0 ? nullptr : find(static_cast<uint32_t>(id));
    }
    // A key given twice keeps the later value at its first place.
    void set(uint32_t key, Value value) {
        if (!index && items.size() >= 8) {
            index = std::make_unique<std::unordered_map<uint32_t, size_t>>();
            for (size_t k = 0; k < items.size(); ++k) index->emplace(items[k].first, k);
        }
        if (index) {
            auto [it, fresh] = index->emplace(key, items.size());
            if (!fresh) {
                items[it->second].second = std::move(value);
                return;
            }
        } else {
            for (auto& item : items)
                if (item.first == key) {
                    item.second = std::move(value);
                    return;
                }
        }
        items.emplace_back(key, std::move(value));
    }
};

// Where a value's single-quoted names are looked up: the parent subcircuit's
// settings first, then the keyword arguments of the import.
struct ValueContext {
    PyObject* kwargs = nullptr;        // dict or null
    const Settings* parent = nullptr;  // or null
    const Texts* texts = nullptr;      // the names of `parent`
    bool has_key_or_value = false;     // `_eval(value, **kw)` would get it twice
    bool through_global = false;       // call the module's _eval (replaced)
};

// Whether ASCII text (underscores allowed) can be a float literal at all:
// sign, digits with an optional point, optional exponent, or inf/nan.
bool float_shaped(string_view t) {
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
    if (i < n && !(t[i] >= '0' && t[i] <= '9') && t[i] != '.') return word("inf") || word("infinity") || word("nan");
    size_t digits = 0;
    while (i < n && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) digits += t[i++] != '_';
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) digits += t[i++] != '_';
    }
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
    if (!all_ascii(text)) {
        py::object s = u8(text);
        PyObject* f = PyFloat_FromString(s.ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        out = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return true;
    }
    auto pyspace = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    size_t b = 0, e = text.size();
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
        if (text[k] != '_') buf[n++] = text[k];
    }
    buf[n] = '\0';
    char* end = nullptr;
    double x = PyOS_string_to_double(buf, &end, nullptr);
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    if (end != buf + n) return false;
    out = x;
    return true;
}

// Scale of a unit suffix (lower-cased); 0 when the text is no unit.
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

double scale_of_word(string_view w) {
    if (w.size() != 3) return 0.0;
    char low[3];
    for (int k = 0; k < 3; ++k) low[k] = static_cast<char>((w[k] >= 'A' && w[k] <= 'Z') ? w[k] + 32 : w[k]);
    string_view l(low, 3);
    if (l == "meg") return 1e6;
    if (l == "mil") return 25.4e-6;
    return 0.0;
}

py::object eval_text(py::handle text, const ValueContext& ctx);

py::object warn_unparsed(py::handle text) {
    py::object msg = vtx::concat("Could not parse '", text,
                                 "'. Setting it to None (to be specified during the circuit call). "
                                 "You can also set the value of '",
                                 text, "' as a keyword argument of vtx.parse_oc_spice");
    vtx::global("warnings").attr("warn")(msg, vtx::global("ParseWarning"), py::arg("stacklevel") = 1);
    return py::none();
}

// ast.literal_eval of the text, sets given back as lists; names and other
// non-literals warn and give None.
py::object literal(py::handle text) {
    py::object result;
    try {
        result = vtx::global("ast").attr("literal_eval")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return warn_unparsed(text);
    }
    if (PySet_Check(result.ptr())) return vtx::to_list(result);
    return result;
}

py::object eval_text(py::handle text, const ValueContext& ctx) {
    if (ctx.through_global) {
        py::dict kw;
        if (ctx.kwargs) kw = py::reinterpret_borrow<py::dict>(ctx.kwargs);
        return vtx::global("_eval")(text, **kw);
    }
    if (ctx.has_key_or_value) vtx::raise_multiple_values("_eval", "key_or_value");
    if (ctx.parent) {
        U8 t = utf8_of(text);
        if (const Value* v = ctx.parent->find(*ctx.texts, t.sv)) return v->to_py();
    }
    if (ctx.kwargs) {
        PyObject* v = vtx::dict_get(ctx.kwargs, text.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    return literal(text);
}

// One value text to its value.
Value parse_value(string_view value, const ValueContext& ctx) {
    Value out;
    if (value.empty()) return out;
    string_view t = value;
    bool is_eval = false;
    while (!t.empty() && t.front() == '"' && t.back() == '"')
        t = t.size() >= 2 ? t.substr(1, t.size() - 2) : t.substr(1);
    while (!t.empty() && t.front() == '\'' && t.back() == '\'') {
        t = t.size() >= 2 ? t.substr(1, t.size() - 2) : t.substr(1);
        is_eval = true;
    }
    string braced;
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
        braced.reserve(t.size());
        braced.push_back('[');
        braced.append(t.substr(1, t.size() - 2));
        braced.push_back(']');
        t = braced;
    }
    double x = 0.0;
    bool number = parse_float(t, x);
    if (!number && !t.empty()) {
        double factor = 0.0;
        if (t.size() > 3) factor = scale_of_word(t.substr(t.size() - 3));
        if (factor != 0.0 && parse_float(t.substr(0, t.size() - 3), x)) {
            x *= factor;
            number = true;
        } else {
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
        out.kind = Value::Float;
        out.number = x;
        return out;
    }
    if (is_eval) return Value::from_py(eval_text(u8(t), ctx));
    out.kind = Value::Text;
    out.text.assign(t.data(), t.size());
    return out;
}

// ---------------------------------------------------------------------------
// Location comments
// ---------------------------------------------------------------------------

size_t count_of(string_view s, string_view what) {
    size_t count = 0, at = 0;
    while ((at = s.find(what, at)) != string_view::npos) {
        ++count;
        at += what.size();
    }
    return count;
}

// The placement of a comment; `convert` turns one coordinate text into its value.
template <typename Convert>
py::dict location(string_view comment, Convert&& convert) {
    py::dict out;
    static constexpr string_view marker = "location=";
    size_t at = comment.find(marker);
    if (at == string_view::npos) return out;
    size_t pieces = count_of(comment, marker) + 1;
    if (pieces != 2) too_many_values(2, pieces, true);
    string_view rest = comment.substr(at + marker.size());
    size_t sp = rest.find(' ');
    if (sp != string_view::npos) rest = rest.substr(0, sp);
    string text;
    text.reserve(rest.size());
    for (size_t i = 0, n = 0; i < rest.size(); i += n)
        if (!space_at(rest, i, n)) text.append(rest.data() + i, n);
    string_view all = text, port = "()", coords = all;
    size_t split = all.find(")(");
    if (split != string_view::npos) {
        size_t parts = count_of(all, ")(") + 1;
        if (parts != 2) too_many_values(2, parts, true);
        port = all.substr(0, split);
        coords = all.substr(split + 2);
    }
    auto trim = [](string_view s) {
        while (!s.empty() && s.front() == '(') s.remove_prefix(1);
        while (!s.empty() && s.back() == ')') s.remove_suffix(1);
        return s;
    };
    port = trim(port);
    coords = trim(coords);
    py::object values[3];
    size_t got = 0, start = 0;
    while (true) {
        size_t comma = coords.find(',', start);
        string_view piece = coords.substr(start, comma == string_view::npos ? string_view::npos : comma - start);
        py::object v = convert(piece);
        if (got == 3) too_many_values(3, 4, false);
        values[got++] = std::move(v);
        if (comma == string_view::npos) break;
        start = comma + 1;
    }
    if (got < 3) not_enough_values(3, got);
    out[vtx::name<"x">()] = values[0];
    out[vtx::name<"y">()] = values[1];
    out[vtx::name<"rotation">()] = values[2];
    if (!port.empty()) out[vtx::name<"port">()] = u8(port);
    return out;
}

py::dict location_fast(string_view comment) {
    ValueContext none;
    return location(comment, [&](string_view piece) { return parse_value(piece, none).to_py(); });
}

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
std::pair<string_view, string_view> split_comment(string_view line, bool& found) {
    size_t at = line.find('$');
    if (at == string_view::npos) at = line.find('*');
    found = at != string_view::npos;
    if (!found) return {line, string_view()};
    return {strip(line.substr(0, at)), strip(line.substr(at))};
}

bool is_identifier(string_view w) {
    if (w.empty()) return false;
    if (!all_ascii(w)) {
        py::object s = u8(w);
        return PyUnicode_IsIdentifier(s.ptr()) == 1;
    }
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

// Controlled sources: control nodes to the front, numbers to settings.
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
            owned.push_back(std::make_unique<string>(string(w) + "="));
        } else {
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

// ---------------------------------------------------------------------------
// The intermediate form on C++ data
// ---------------------------------------------------------------------------

py::dict settings_to_py(const Settings& s, Texts& texts) {
    py::dict d;
    for (auto& [key, value] : s.items) {
        py::object v = value.to_py();
        if (PyDict_SetItem(d.ptr(), texts.obj(key), v.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

// A tuple of str can be in no reference cycle: the collector need not track
// it (it would find that out itself, at the cost of a pass).
py::tuple untracked(py::tuple t) {
    if (PyObject_GC_IsTracked(t.ptr())) PyObject_GC_UnTrack(t.ptr());
    return t;
}

py::tuple texts_to_tuple(const std::vector<uint32_t>& ids, Texts& texts) {
    py::tuple t(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        PyObject* o = texts.obj(ids[k]);
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), o);
    }
    return untracked(std::move(t));
}

// A record made without calling its class: tp_new, then each field set.
py::object make_record(py::handle cls, std::initializer_list<std::pair<PyObject*, py::object>> fields) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple empty;
    py::object obj = vtx::steal(type->tp_new(type, empty.ptr(), nullptr));
    for (auto& [name, value] : fields)
        if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    return obj;
}

struct Rec {
    int id = 0;
    bool subckt = false;
    bool has_value = false, has_words = false, has_key_or_value = false;  // settings keys (subcircuits)
    int parent_id = 0;
    int comment = -1;  // index into comments
    uint32_t name = 0;
    py::object component;
    std::vector<uint32_t> ports;
    Settings settings;
    std::vector<int> children;  // record indexes
};

struct Parser {
    PyObject* component_map;
    PyObject* kwargs;
    bool kw_value, kw_words, kw_key_or_value;
    std::vector<Rec> recs;
    std::vector<int> order;  // records in the order they enter `ir`
    std::vector<std::pair<int, string>> comments;
    struct Open {
        int rec;
        std::vector<int> children;
    };
    std::vector<Open> open;
    Texts texts;
    // Records built as Python objects line by line (the intermediate form a
    // caller gets); without it the records stay C++ data for the assembly.
    struct PyOut {
        py::dict ir, comments;
        py::object subckt_cls, conn_cls, parent;
        int parent_value = -1;
    };
    std::unique_ptr<PyOut> out;
    int line_no = 0;
    std::vector<string_view> words_buf, args_buf;  // reused from line to line

    Parser(PyObject* cmap, PyObject* kw) : component_map(cmap), kwargs(kw) {
        kw_value = kw && vtx::dict_get(kw, vtx::name<"value">());
        kw_words = kw && vtx::dict_get(kw, vtx::name<"words">());
        kw_key_or_value = kw && vtx::dict_get(kw, vtx::name<"key_or_value">());
    }

    void python_records() {
        out = std::make_unique<PyOut>();
        out->subckt_cls = vtx::global("Subckt");
        out->conn_cls = vtx::global("Conn");
    }

    py::object component_name(string_view name) {
        py::object text = py::reinterpret_borrow<py::object>(texts.obj(texts.id(name)));
        if (PyDict_Size(component_map) == 0) return text;
        PyObject* mapped = vtx::dict_get(component_map, text);
        if (mapped) return py::reinterpret_borrow<py::object>(mapped);
        return text;
    }

    void settings_of(const std::vector<string_view>& words, Settings& into, const ValueContext& ctx, bool has_value) {
        for (string_view w : words) {
            size_t eq = w.find('=');
            if (eq == string_view::npos) continue;
            if (w.find('=', eq + 1) != string_view::npos) too_many_values(2, count_of(w, "=") + 1, true);
            if (has_value) vtx::raise_multiple_values("_parse_value", "value");
            uint32_t key = texts.id(w.substr(0, eq));
            into.set(key, parse_value(w.substr(eq + 1), ctx));
        }
    }

    void feed(string_view line) {
        int i = ++line_no;
        bool found = false;
        auto [code, comment] = split_comment(line, found);
        int comment_index = -1;
        if (!comment.empty()) {
            if (out) {
                py::int_ key(i);
                if (PyDict_SetItem(out->comments.ptr(), key.ptr(), u8(comment).ptr()) < 0)
                    throw py::error_already_set();
            } else {
                comment_index = static_cast<int>(comments.size());
                comments.emplace_back(i, string(comment));
            }
        }
        if (code.empty()) return;
        std::vector<string_view>& words = words_buf;
        words.clear();
        split_words(code, [&](string_view w) {
            if (!w.empty()) words.push_back(w);
        });
        if (words.empty()) return;
        if (words[0][0] == '.') return command(i, words);
        if (open.empty()) return;
        instance(i, words, comment_index);
    }

    void command(int i, std::vector<string_view>& words) {
        string_view cmd = words[0];
        if (cmd == ".subckt") {
            if (words.size() < 2) vtx::raise(PyExc_IndexError, "list index out of range");
            Rec r;
            r.id = i;
            r.subckt = true;
            r.component = component_name(words[1]);
            std::vector<string_view> rest(words.begin() + 2, words.end());
            for (string_view w : rest)
                if (w.find('=') == string_view::npos) r.ports.push_back(texts.id(w));
            if (kw_words) vtx::raise_multiple_values("_get_ir_settings", "words");
            ValueContext ctx;
            ctx.kwargs = kwargs;
            ctx.has_key_or_value = kw_key_or_value;
            settings_of(rest, r.settings, ctx, kw_value);
            r.parent_id = open.empty() ? 0 : recs[static_cast<size_t>(open.back().rec)].id;
            r.has_value = r.settings.find(texts, "value") != nullptr;
            r.has_words = r.settings.find(texts, "words") != nullptr;
            r.has_key_or_value = r.settings.find(texts, "key_or_value") != nullptr;
            recs.push_back(std::move(r));
            open.push_back({static_cast<int>(recs.size()) - 1, {}});
        } else if (cmd == ".ends") {
            if (open.empty()) vtx::raise_text(vtx::global("ParseError").ptr(), py::str(".ends before begin."));
            Open top = std::move(open.back());
            open.pop_back();
            Rec& r = recs[static_cast<size_t>(top.rec)];
            if (out) {
                // children hold line numbers here
                py::tuple children(top.children.size());
                for (size_t k = 0; k < top.children.size(); ++k)
                    PyTuple_SET_ITEM(children.ptr(), static_cast<Py_ssize_t>(k), PyLong_FromLong(top.children[k]));
                children = untracked(std::move(children));
                py::int_ id(r.id);
                py::object rec = make_record(out->subckt_cls,
                                             {{vtx::name<"id">(), id},
                                              {vtx::name<"component">(), r.component},
                                              {vtx::name<"ports">(), texts_to_tuple(r.ports, texts)},
                                              {vtx::name<"settings">(), settings_to_py(r.settings, texts)},
                                              {vtx::name<"parent_id">(), py::int_(r.parent_id)},
                                              {vtx::name<"children_ids">(), children}});
                if (PyDict_SetItem(out->ir.ptr(), id.ptr(), rec.ptr()) < 0) throw py::error_already_set();
                return;
            }
            r.children = std::move(top.children);
            order.push_back(top.rec);
        } else if (cmd == ".global") {
            return;
        } else {
            vtx::raise_text(vtx::global("ParseError").ptr(), vtx::concat("Unsupported command: ", u8(cmd), "."));
        }
    }

    void instance(int i, std::vector<string_view>& words, int comment_index) {
        std::vector<std::unique_ptr<string>> owned;
        string_view name = words[0];
        std::vector<string_view>& args = args_buf;
        args.assign(words.begin() + 1, words.end());
        handle_sources(args, owned);
        Rec r;
        r.id = i;
        r.name = texts.id(name);
        r.comment = comment_index;
        for (string_view w : args)
            if (w.find('=') == string_view::npos) r.ports.push_back(texts.id(w));
        string_view component;
        if (name[0] == 'R') {
            component = "resistor";
        } else if (name[0] == 'C') {
            component = "capacitor";
        } else {
            if (r.ports.empty()) vtx::raise(PyExc_IndexError, "tuple index out of range");
            component = texts.text(r.ports.back());
            r.ports.pop_back();
        }
        const Rec& parent = recs[static_cast<size_t>(open.back().rec)];
        r.component = component_name(component);
        if (kw_words || parent.has_words) vtx::raise_multiple_values("_get_ir_settings", "words");
        ValueContext ctx;
        ctx.kwargs = kwargs;
        ctx.parent = &parent.settings;
        ctx.texts = &texts;
        ctx.has_key_or_value = kw_key_or_value || parent.has_key_or_value;
        bool has_value = kw_value || parent.has_value;
        if (out) return python_instance(i, r, args, ctx, has_value, parent.id);
        settings_of(args, r.settings, ctx, has_value);
        r.parent_id = parent.id;
        int index = static_cast<int>(recs.size());
        recs.push_back(std::move(r));
        open.back().children.push_back(index);
        order.push_back(index);
    }

    void python_instance(int i, Rec& r, const std::vector<string_view>& args, const ValueContext& ctx, bool has_value,
                         int parent_id) {
        py::dict settings;
        for (string_view w : args) {
            size_t eq = w.find('=');
            if (eq == string_view::npos) continue;
            if (w.find('=', eq + 1) != string_view::npos) too_many_values(2, count_of(w, "=") + 1, true);
            if (has_value) vtx::raise_multiple_values("_parse_value", "value");
            PyObject* key = texts.obj(texts.id(w.substr(0, eq)));
            py::object value = parse_value(w.substr(eq + 1), ctx).to_py();
            if (PyDict_SetItem(settings.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        }
        if (parent_id != out->parent_value) {
            out->parent_value = parent_id;
            out->parent = py::int_(parent_id);
        }
        py::int_ id(i);
        py::object rec = make_record(out->conn_cls,
                                     {{vtx::name<"id">(), id},
                                      {vtx::name<"name">(), py::reinterpret_borrow<py::object>(texts.obj(r.name))},
                                      {vtx::name<"component">(), r.component},
                                      {vtx::name<"ports">(), texts_to_tuple(r.ports, texts)},
                                      {vtx::name<"settings">(), settings},
                                      {vtx::name<"parent_id">(), out->parent}});
        open.back().children.push_back(i);
        if (PyDict_SetItem(out->ir.ptr(), id.ptr(), rec.ptr()) < 0) throw py::error_already_set();
    }

    void run(LineSource& lines) {
        std::optional<vtx::CollectorPause> pause;
        if (out) pause.emplace();
        string line;
        while (lines.next(line)) feed(line);
    }
};

// ---------------------------------------------------------------------------
// Text preprocessing stages (module functions)
// ---------------------------------------------------------------------------

// The lazy object a stage returns: nothing runs before the first next().
struct Stage {
    virtual ~Stage() = default;
    virtual py::object produce() = 0;  // next item, or a null object at the end
    virtual LineSource* lines() { return nullptr; }
    bool done = false;
    bool started = false;

    bool running = false;

    py::object next() {
        if (running) vtx::raise(PyExc_ValueError, "generator already executing");
        if (done) throw py::stop_iteration();
        started = true;
        py::object item;
        running = true;
        try {
            item = produce();
        } catch (...) {
            running = false;
            done = true;
            throw;
        }
        running = false;
        if (!item) {
            done = true;
            throw py::stop_iteration();
        }
        return item;
    }
};

struct StageHandle {
    std::unique_ptr<Stage> stage;
};

py::object make_stage(std::unique_ptr<Stage> s);

struct RelevantStage final : Stage {
    RelevantLines source;
    string line;
    explicit RelevantStage(U8 text) : source(std::move(text)) {}
    py::object produce() override { return source.next(line) ? u8(line) : py::object(); }
    LineSource* lines() override { return &source; }
};

struct IterStage : Stage {
    py::object iterable, iter;
    explicit IterStage(py::object it) : iterable(std::move(it)) {}
    py::object pull() {
        if (!iter) iter = vtx::iterate(iterable);
        return vtx::next_item(iter);
    }
};

struct StripStage final : IterStage {
    using IterStage::IterStage;
    py::object produce() override {
        py::object line = pull();
        return line ? py::object(line.attr("strip")()) : line;
    }
};

struct StandardizeStage final : IterStage {
    using IterStage::IterStage;
    py::object produce() override {
        py::object line = pull();
        return line ? py::object(vtx::global("re").attr("sub")("\\s+", " ", line)) : line;
    }
};

struct FilterStage final : IterStage {
    using IterStage::IterStage;
    py::object produce() override {
        while (true) {
            py::object item = pull();
            if (!item || vtx::truthy(item)) return item;
        }
    }
};

struct JoinStage final : Stage {
    py::object lines;
    std::vector<py::object> pending;  // pieces of the pending line
    bool have_pending = false, ended = false;
    explicit JoinStage(py::object l) : lines(std::move(l)) {}

    py::object flush() {
        if (pending.size() == 1) return pending[0];
        py::list parts;
        for (auto& p : pending) parts.append(vtx::formatted(p));
        return vtx::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    }
    py::object next_line() { return vtx::next_item(lines); }
    py::object produce() override {
        if (ended) return py::object();
        if (!have_pending) {
            if (!PyIter_Check(lines.ptr()))
                vtx::raise(PyExc_TypeError, "'" + vtx::type_name(lines) + "' object is not an iterator");
            py::object first = next_line();
            if (!first) return py::object();
            pending = {first};
            have_pending = true;
        }
        while (true) {
            py::object line = next_line();
            if (!line) {
                ended = true;
                return flush();
            }
            if (starts_with(line, "+")) {
                py::object rest = line[py::slice(1, PY_SSIZE_T_MAX, 1)].attr("strip")();
                pending.push_back(py::str(" "));
                pending.push_back(rest);
                continue;
            }
            py::object out = flush();
            pending = {line};
            return out;
        }
    }
};

struct WordsStage final : Stage {
    py::object line;
    Py_ssize_t pos = 0, size = 0;
    bool emitted_last = false;
    explicit WordsStage(py::object l) : line(std::move(l)) { size = PyUnicode_GET_LENGTH(line.ptr()); }
    py::object produce() override {
        if (emitted_last) return py::object();
        int kind = PyUnicode_KIND(line.ptr());
        const void* data = PyUnicode_DATA(line.ptr());
        enum { Char, String, Eval } mode = Char;
        Py_ssize_t start = pos;
        for (Py_ssize_t i = pos; i < size; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == ' ' && mode == Char) {
                pos = i + 1;
                return vtx::steal(PyUnicode_Substring(line.ptr(), start, i));
            }
            if (c == '"')
                mode = mode == Char ? String : mode == String ? Char : mode;
            else if (c == '\'')
                mode = mode == Char ? Eval : mode == Eval ? Char : mode;
        }
        emitted_last = true;
        pos = size;
        return vtx::steal(PyUnicode_Substring(line.ptr(), start, size));
    }
};

py::object make_stage(std::unique_ptr<Stage> s) { return py::cast(StageHandle{std::move(s)}); }

py::object strip_lines(py::object lines) { return make_stage(std::make_unique<StripStage>(std::move(lines))); }
py::object join_continuations(py::object lines) { return make_stage(std::make_unique<JoinStage>(std::move(lines))); }
py::object standardize_spaces(py::object lines) {
    return make_stage(std::make_unique<StandardizeStage>(std::move(lines)));
}
py::object filter_empty(py::object lines) { return make_stage(std::make_unique<FilterStage>(std::move(lines))); }

py::object split_words_py(py::object line) {
    vtx::check_str(line, "line");
    return make_stage(std::make_unique<WordsStage>(std::move(line)));
}

py::object chain(py::args funcs) {
    py::options options;
    options.disable_function_signatures();
    py::tuple fs = py::reinterpret_borrow<py::tuple>(funcs);
    return py::cpp_function(
        [fs](py::object x) {
            for (auto f : fs) x = py::reinterpret_borrow<py::object>(f)(x);
            return x;
        },
        py::name("f"), py::arg("x"), py::doc(vtx::docsig("f", "(x)", nullptr)));
}

py::object iter_relevant_lines(py::object content) {
    vtx::check_str(content, "content");
    if (vtx::fast_road()) return make_stage(std::make_unique<RelevantStage>(utf8_of(content)));
    py::object lines = content.attr("splitlines")();
    py::object chained = vtx::global("_chain")(vtx::global("_strip_lines"), vtx::global("_join_continuations"),
                                               vtx::global("_standardize_spaces"), vtx::global("_strip_lines"),
                                               vtx::global("_filter_empty"));
    return chained(lines);
}

py::tuple split_comments_py(py::object line) {
    vtx::check_str(line, "line");
    Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
    Py_ssize_t at = PyUnicode_FindChar(line.ptr(), '$', 0, n, 1);
    if (at == -1) at = PyUnicode_FindChar(line.ptr(), '*', 0, n, 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return py::make_tuple(line, py::str(""));
    py::object code = vtx::steal(PyUnicode_Substring(line.ptr(), 0, at)).attr("strip")();
    py::object comment = vtx::steal(PyUnicode_Substring(line.ptr(), at, n)).attr("strip")();
    return py::make_tuple(code, comment);
}

// ---------------------------------------------------------------------------
// Values (module functions)
// ---------------------------------------------------------------------------

py::object eval_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_eval", {"key_or_value"}, 1, 1}, args, kwargs, &rest);
    py::object key = v[0];
    vtx::check_str(key, "key_or_value");
    PyObject* hit = vtx::dict_get(rest, key);
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    return literal(key);
}

// _parse_value for a value that is not text: the same steps through Python.
py::object parse_value_generic(py::object value) {
    py::object unit = py::str("");
    if (vtx::truthy(value.attr("startswith")("{")) && vtx::truthy(value.attr("endswith")("}")))
        value = py::str("[") + value[py::slice(1, -1, 1)] + py::str("]");
    try {
        value = vtx::steal(PyNumber_Float(value.ptr()));
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        try {
            unit = value[py::int_(-1)];
            value = vtx::steal(PyNumber_Float(py::object(value[py::slice(0, -1, 1)]).ptr()));
        } catch (py::error_already_set& e2) {
            if (!vtx::is_exception(e2)) throw;
        }
    }
    if (PyFloat_Check(value.ptr()) && PyUnicode_Check(unit.ptr()) && PyUnicode_GET_LENGTH(unit.ptr()) == 1) {
        double factor = scale_of_letter(PyUnicode_READ_CHAR(unit.ptr(), 0));
        value = py::float_(PyFloat_AS_DOUBLE(value.ptr()) * factor);
    }
    return value;
}

py::object parse_value_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_parse_value", {"value"}, 1, 1}, args, kwargs, &rest);
    py::object value = v[0];
    if (!vtx::truthy(value)) return py::none();
    if (!PyUnicode_Check(value.ptr())) return parse_value_generic(value);
    ValueContext ctx;
    ctx.kwargs = rest.ptr();
    ctx.has_key_or_value = vtx::dict_get(rest, vtx::name<"key_or_value">()) != nullptr;
    ctx.through_global = !vtx::fast_road();
    U8 text = utf8_of(value);
    Value out = parse_value(text.sv, ctx);
    // Text that nothing was stripped from is the argument itself, a str subclass included.
    if (out.kind == Value::Text && out.text == text.sv) return value;
    return out.to_py();
}

py::dict parse_location_comment_py(py::object comment) {
    vtx::check_str(comment, "comment");
    U8 text = utf8_of(comment);
    if (vtx::fast_road()) return location_fast(text.sv);
    py::object parse = vtx::global("_parse_value");
    return location(text.sv, [&](string_view piece) { return py::object(parse(u8(piece))); });
}

// ---------------------------------------------------------------------------
// Statement parser (module functions)
// ---------------------------------------------------------------------------

py::list handle_sources_py(py::object words) {
    py::list lowered;
    for (auto w : words) lowered.append(py::reinterpret_borrow<py::object>(w).attr("strip")().attr("lower")());
    Py_ssize_t idx = -1;
    for (const char* kw : {"vcvs", "vccs", "ccvs", "cccs"}) {
        py::str k(kw);
        if (vtx::contains(lowered, k)) {
            idx = PySequence_Index(lowered.ptr(), k.ptr());
            if (idx < 0) throw py::error_already_set();
            break;
        }
    }
    py::list all = vtx::to_list(words);
    if (idx < 0) return all;
    py::list nodes = all[py::slice(0, idx, 1)];
    py::object source = all[py::int_(idx)];
    py::list controls = all[py::slice(idx + 1, PY_SSIZE_T_MAX, 1)];
    Py_ssize_t counter = 0;
    py::str eq("=");
    for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(controls.size()); ++j) {
        py::object w = controls[static_cast<size_t>(j)];
        if (vtx::contains(w, eq)) continue;
        if (vtx::truthy(w.attr("isidentifier")())) {
            controls[static_cast<size_t>(j)] = vtx::concat(vtx::formatted(w), eq);
            if (PyList_Insert(nodes.ptr(), 0, w.ptr()) < 0) throw py::error_already_set();
        } else {
            py::str prefix(counter == 0 ? string("gain=") : "unknown" + std::to_string(counter) + "=");
            controls[static_cast<size_t>(j)] = vtx::concat(prefix, vtx::formatted(w));
            ++counter;
        }
    }
    py::list out = nodes;
    out.append(source);
    for (auto c : controls) out.append(c);
    return out;
}

py::object get_parent_id(py::object parents) {
    vtx::check_list(parents, "parents");
    if (PyList_GET_SIZE(parents.ptr()) == 0) return py::int_(0);
    py::object id = parents[py::int_(-1)].attr("id");
    if (id.is_none()) return id;  // a declared result lets None through
    if (!vtx::is_real_number(id.ptr())) vtx::raise(PyExc_TypeError, "Expected int, got " + vtx::type_name(id));
    return vtx::steal(PyNumber_Long(id.ptr()));
}

py::tuple get_ir_ports(py::object words) {
    vtx::check_list(words, "words");
    py::list out;
    py::str eq("=");
    for (auto w : words)
        if (!vtx::contains(w, eq)) out.append(w);
    return py::tuple(out);
}

py::dict get_ir_settings_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_get_ir_settings", {"words"}, 1, 1}, args, kwargs, &rest);
    py::object words = v[0];
    vtx::check_list(words, "words");
    py::dict settings;
    py::object parse = vtx::global("_parse_value");
    py::str eq("=");
    for (auto w : py::list(words)) {
        if (!vtx::contains(w, eq)) continue;
        auto [key, value] = unpack2(py::reinterpret_borrow<py::object>(w).attr("split")(eq));
        settings[key] = parse(value, **rest);
    }
    return settings;
}

// Straight through the module's names, for when one of them was replaced.
py::tuple parse_into_ir_generic(py::object lines, py::dict component_map, py::dict kwargs) {
    py::list parents;
    std::vector<py::list> children;  // per open subcircuit
    py::dict ir, comments;
    py::object splitter = vtx::global("_chain")(vtx::global("_split_words"), vtx::global("_filter_empty"));
    long i = 0;
    for (auto item : lines) {
        ++i;
        py::object line = py::reinterpret_borrow<py::object>(item);
        auto [code, comment] = unpack2(vtx::global("_split_comments")(line));
        if (vtx::truthy(comment)) comments[py::int_(i)] = comment;
        if (!vtx::truthy(code)) continue;
        py::list words = vtx::to_list(splitter(code));
        if (words.empty()) continue;
        py::object first = words[0];
        if (starts_with(first, ".")) {
            py::list args = words[py::slice(1, PY_SSIZE_T_MAX, 1)];
            if (vtx::equal(first, py::str(".subckt"))) {
                if (args.empty()) vtx::raise(PyExc_IndexError, "list index out of range");
                py::object name = args[0];
                py::list rest = args[py::slice(1, PY_SSIZE_T_MAX, 1)];
                py::object component = component_map.attr("get")(name, name);
                py::object ports = vtx::global("_get_ir_ports")(rest);
                py::object settings = vtx::global("_get_ir_settings")(rest, **kwargs);
                py::object parent_id = vtx::global("_get_parent_id")(parents);
                py::object rec = vtx::global("Subckt")(py::arg("id") = i, py::arg("component") = component,
                                                       py::arg("ports") = ports, py::arg("settings") = settings,
                                                       py::arg("parent_id") = parent_id,
                                                       py::arg("children_ids") = py::tuple());
                parents.append(rec);
                children.emplace_back();
            } else if (vtx::equal(first, py::str(".ends"))) {
                if (parents.empty()) vtx::raise_text(vtx::global("ParseError").ptr(), py::str(".ends before begin."));
                py::object rec = parents.attr("pop")();
                ir[rec.attr("id")] = rec;
                rec.attr("children_ids") = py::tuple(children.back());
                children.pop_back();
            } else if (vtx::equal(first, py::str(".global"))) {
                continue;
            } else {
                vtx::raise_text(vtx::global("ParseError").ptr(),
                                vtx::concat("Unsupported command: ", vtx::formatted(first), "."));
            }
            continue;
        }
        if (parents.empty()) continue;
        py::object name = first;
        py::object args = vtx::global("_handle_sources")(words[py::slice(1, PY_SSIZE_T_MAX, 1)]);
        py::object ports = vtx::global("_get_ir_ports")(args);
        py::object component;
        if (starts_with(name, "R")) {
            component = py::str("resistor");
        } else if (starts_with(name, "C")) {
            component = py::str("capacitor");
        } else {
            if (py::len(ports) == 0) vtx::raise(PyExc_IndexError, "tuple index out of range");
            component = ports[py::int_(-1)];
            ports = ports[py::slice(0, -1, 1)];
        }
        py::object parent = parents[py::int_(-1)];
        py::dict kw = vtx::steal(PyDict_Copy(kwargs.ptr()));
        kw.attr("update")(parent.attr("settings"));
        py::object mapped = component_map.attr("get")(component, component);
        py::object settings = vtx::global("_get_ir_settings")(args, **kw);
        py::object rec = vtx::global("Conn")(py::arg("id") = i, py::arg("name") = name, py::arg("component") = mapped,
                                             py::arg("ports") = ports, py::arg("settings") = settings,
                                             py::arg("parent_id") = parent.attr("id"));
        children.back().append(py::int_(i));
        ir[py::int_(i)] = rec;
    }
    return py::make_tuple(ir, comments);
}

py::tuple parse_into_ir_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_parse_into_ir", {"lines", "component_map"}, 2, 2}, args, kwargs, &rest);
    py::object lines = v[0], cmap = v[1];
    vtx::check_dict(cmap, "component_map");
    if (!vtx::fast_road()) return parse_into_ir_generic(lines, py::reinterpret_borrow<py::dict>(cmap), rest);
    Parser parser(cmap.ptr(), rest.ptr());
    parser.python_records();
    LineSource* native = nullptr;
    if (py::isinstance<StageHandle>(lines)) {
        auto& handle = lines.cast<StageHandle&>();
        if (!handle.stage->done) native = handle.stage->lines();
        if (native) {
            // A failure of the parser is the consumer's: the lines after the
            // failing one stay for the next reader, as a generator's would.
            handle.stage->started = true;
            parser.run(*native);
            handle.stage->done = true;
            return py::make_tuple(parser.out->ir, parser.out->comments);
        }
    }
    PyLines source(lines);
    parser.run(source);
    return py::make_tuple(parser.out->ir, parser.out->comments);
}

// ---------------------------------------------------------------------------
// Ports (module functions)
// ---------------------------------------------------------------------------

py::tuple builtin_ports(py::handle component) {
    U8 c = utf8_of(component);
    if (c.sv == "vcvs" || c.sv == "vccs" || c.sv == "ccvs" || c.sv == "cccs")
        return py::make_tuple("minus", "plus", "out", "gnd_");
    if (c.sv == "resistor" || c.sv == "capacitor") return py::make_tuple("minus", "plus");
    return py::tuple();
}

py::object get_ports(py::object component) {
    vtx::check_str(component, "component");
    py::tuple fixed = builtin_ports(component);
    if (!fixed.empty()) return fixed;
    py::object ports = vtx::global("_get_ports_from_model")(component);
    vtx::declared_result(ports, vtx::Exact::Tuple);
    if (!ports.is_none() && PyTuple_GET_SIZE(ports.ptr()) > 0) return ports;
    ports = vtx::global("_get_ports_from_component")(component);
    vtx::declared_result(ports, vtx::Exact::Tuple);
    return ports;
}

py::object lookup_factory(py::handle component, const char* table) {
    py::object kit = vtx::global("tessaly").attr("get_tessaly")();
    py::object entries = kit.attr(table);
    py::object factory = entries.attr("get")(component, py::none());
    if (factory.is_none() && starts_with(component, "wg_")) {
        py::object stripped = component[py::slice(3, PY_SSIZE_T_MAX, 1)];
        factory = entries.attr("get")(stripped, py::none());
    }
    return factory;
}

py::object sorted_result(py::object ports) {
    py::object out = vtx::global("_sort_ports")(ports);
    vtx::declared_result(out, vtx::Exact::Tuple);
    return out;
}

py::object get_ports_from_model(py::object component) {
    vtx::check_str(component, "component");
    py::object model = lookup_factory(component, "models");
    if (model.is_none()) return py::tuple();
    py::object result = model();
    return sorted_result(vtx::global("sporle").attr("get_ports")(result));
}

py::object get_ports_from_component(py::object component) {
    vtx::check_str(component, "component");
    py::object cell = lookup_factory(component, "cells");
    if (cell.is_none()) return py::tuple();
    py::object built;
    try {
        built = cell();
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        return py::tuple();
    }
    py::list names;
    py::object ports = built.attr("ports");
    for (auto port : ports) {
        py::object name = py::reinterpret_borrow<py::object>(port).attr("name");
        names.append(vtx::truthy(name) ? name : py::str(""));
    }
    return sorted_result(names);
}

py::tuple sort_ports(py::object ports) {
    py::object natsorted = vtx::global("natsorted");
    py::list o_ports, e_ports;
    for (auto p : ports)
        if (starts_with(p, "o") && !starts_with(p, "out")) o_ports.append(p);
    py::list oe = natsorted(o_ports);
    for (auto p : ports)
        if (starts_with(p, "e")) e_ports.append(p);
    py::list e_sorted = natsorted(e_ports);
    for (auto p : e_sorted) oe.append(p);
    py::list rest;
    for (auto p : ports)
        if (!vtx::contains(oe, p)) rest.append(p);
    py::list inputs, outputs;
    for (auto p : rest) (starts_with(p, "in") ? inputs : outputs).append(p);
    py::list out = natsorted(inputs);
    for (auto p : py::list(natsorted(outputs))) out.append(p);
    for (auto p : oe) out.append(p);
    return py::tuple(out);
}

// "o" and the 1-based position, as text.
py::object positional_port(py::handle i) {
    return vtx::concat("o", vtx::steal(PyNumber_Add(i.ptr(), py::int_(1).ptr())));
}

py::object get_port(py::object ports, py::object i) {
    vtx::check_tuple(ports, "ports");
    py::object index = vtx::to_int(i, "i");
    Py_ssize_t n = PyTuple_GET_SIZE(ports.ptr());
    Py_ssize_t k = PyLong_AsSsize_t(index.ptr());
    if (k == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return positional_port(index);
    }
    if (k < 0) k += n;
    if (k < 0 || k >= n) return positional_port(index);
    py::object port = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(ports.ptr(), k));
    vtx::declared_result(port, vtx::Exact::Str);
    return port;
}

// ---------------------------------------------------------------------------
// Settings conversion (module functions)
// ---------------------------------------------------------------------------

bool probably_um(double v, double low = 1e-10, double high = 1e-2) { return low < v && v < high; }

// `low < val < high` as Python chains it: ints compare exactly (no rounding,
// no overflow) and a value's own comparisons are honoured; only plain floats
// take the shortcut through doubles.
bool probably_um(py::handle val, py::handle low, py::handle high) {
    if (PyFloat_CheckExact(val.ptr()) && PyFloat_CheckExact(low.ptr()) && PyFloat_CheckExact(high.ptr()))
        return probably_um(PyFloat_AS_DOUBLE(val.ptr()), PyFloat_AS_DOUBLE(low.ptr()), PyFloat_AS_DOUBLE(high.ptr()));
    return vtx::compare(low, val, Py_LT) && vtx::compare(val, high, Py_LT);
}

py::bool_ is_probably_um(py::object val, py::object low, py::object high) {
    // Real numbers are accepted as they are: converting them to float would
    // round large ints and overflow beyond the float range.
    for (auto [arg, name] : {std::pair{&val, "val"}, {&low, "low"}, {&high, "high"}})
        if (!vtx::is_real_number(arg->ptr())) vtx::bad_argument(name, "float", *arg);
    return py::bool_(probably_um(val, low, high));
}

py::dict map_settings_keys(py::object settings, py::object keymap) {
    vtx::check_dict(settings, "settings");
    vtx::check_dict(keymap, "settings_keymap");
    py::list keys = vtx::sorted_list(settings);
    py::dict out;
    for (auto key : keys) {
        py::object new_key = keymap.attr("get")(key, key);
        out[new_key] = settings[key];
    }
    return out;
}

py::dict convert_um(py::object settings) {
    vtx::check_dict(settings, "settings");
    py::object is_um = vtx::global("_is_probably_um");
    py::list keys = vtx::steal(PyDict_Keys(settings.ptr()));
    for (auto key : keys) {
        PyObject* v = vtx::dict_get(settings, key);
        if (!v) continue;
        py::object value = py::reinterpret_borrow<py::object>(v);
        if (PyFloat_Check(v) && vtx::truthy(is_um(value)))
            settings[key] = vtx::steal(PyNumber_Multiply(v, py::float_(1e6).ptr()));
    }
    return py::reinterpret_borrow<py::dict>(settings);
}

py::object patch_settings(py::object settings, py::object keymap) {
    vtx::check_dict(settings, "settings");
    vtx::check_dict(keymap, "settings_keymap");
    py::object out = vtx::global("_convert_um")(vtx::global("_map_settings_keys")(settings, keymap));
    vtx::declared_result(out, vtx::Exact::Dict);
    return out;
}

// Converted settings straight from the C++ record: keys in sorted order
// (UTF-8 byte order is code point order), mapped, lengths in um.
py::dict patch_settings_fast(const Settings& s, PyObject* keymap, Texts& texts) {
    py::dict out;
    std::vector<const std::pair<uint32_t, Value>*> items;
    items.reserve(s.items.size());
    for (auto& item : s.items) items.push_back(&item);
    std::sort(items.begin(), items.end(),
              [&](auto* a, auto* b) { return texts.text(a->first) < texts.text(b->first); });
    bool mapping = PyDict_Size(keymap) > 0;
    for (auto* item : items) {
        py::object key = py::reinterpret_borrow<py::object>(texts.obj(item->first));
        if (mapping) {
            PyObject* mapped = vtx::dict_get(keymap, key);
            if (mapped) key = py::reinterpret_borrow<py::object>(mapped);
        }
        const Value& v = item->second;
        py::object value;
        if (v.kind == Value::Float) {
            value = py::float_(probably_um(v.number) ? v.number * 1e6 : v.number);
        } else {
            value = v.to_py();
            // Objects handed in through keyword arguments may be floats as well,
            // subclasses with comparisons of their own included.
            if (PyFloat_Check(value.ptr()) &&
                (PyFloat_CheckExact(value.ptr()) ? probably_um(PyFloat_AS_DOUBLE(value.ptr()))
                                                 : probably_um(value, py::float_(1e-10), py::float_(1e-2))))
                value = vtx::steal(PyNumber_Multiply(value.ptr(), py::float_(1e6).ptr()));
        }
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// ---------------------------------------------------------------------------
// Assembly (module functions)
// ---------------------------------------------------------------------------

[[noreturn]] void raise_crowded_net(py::handle net, py::handle ports) {
    py::str net_text = vtx::formatted(net);
    vtx::raise_text(vtx::global("ParseError").ptr(),
                    vtx::concat("Net '", net_text, "' is connected to more than two ports: ",
                                vtx::steal(PyObject_Repr(ports.ptr())), ". This is currently not supported."));
}

py::dict netlist_from_subckt_generic(py::object ir, py::object subckt, py::object keymap, py::object comments) {
    if (comments.is_none() || !vtx::truthy(comments)) comments = py::dict();
    py::dict ports, connections_by_net, instances, placements;
    py::object subckt_ports = subckt.attr("ports");
    for (auto id : py::object(subckt.attr("children_ids"))) {
        py::object item = ir[id];
        py::object item_ports = vtx::global("_get_ports")(item.attr("component"));
        py::dict inst;
        inst[vtx::name<"component">()] = item.attr("component");
        inst[vtx::name<"settings">()] = vtx::global("_patch_settings")(item.attr("settings"), keymap);
        instances[item.attr("name")] = inst;
        if (vtx::contains(comments, id)) {
            py::object placement = vtx::global("_parse_location_comment")(comments[id]);
            if (vtx::truthy(placement)) placements[item.attr("name")] = placement;
        }
        long i = 0;
        for (auto port : py::object(item.attr("ports"))) {
            py::object instance_port = join_port(item.attr("name"), vtx::global("_get_port")(item_ports, i++));
            if (vtx::contains(subckt_ports, port)) {
                ports[port] = instance_port;
                continue;
            }
            if (!vtx::contains(connections_by_net, port)) connections_by_net[port] = py::list();
            py::list(connections_by_net[port]).append(instance_port);
        }
    }
    py::dict connections;
    for (auto [net, ps_h] : connections_by_net) {
        py::list ps = py::reinterpret_borrow<py::list>(ps_h);
        if (ps.size() == 1)
            ports[net] = ps[0];
        else if (ps.size() == 2)
            connections[ps[0]] = ps[1];
        else
            raise_crowded_net(net, ps);
    }
    py::object settings = vtx::global("_patch_settings")(subckt.attr("settings"), keymap);
    py::dict out;
    out[vtx::name<"instances">()] = instances;
    out[vtx::name<"connections">()] = connections;
    out[vtx::name<"ports">()] = ports;
    out[vtx::name<"settings">()] = settings;
    out[vtx::name<"placements">()] = placements;
    return out;
}

py::dict netlist_from_subckt_py(py::object ir, py::object subckt, py::object keymap, py::object comments) {
    vtx::check_dict(ir, "ir");
    vtx::check_dict(keymap, "settings_keymap");
    vtx::check_dict(comments, "comments", true);
    return netlist_from_subckt_generic(ir, subckt, keymap, comments);
}

// The netlist of one subcircuit straight from the C++ records.
struct Assembler {
    Parser& p;
    PyObject* keymap;
    std::vector<py::object> positional;  // "o1", "o2", ...
    py::object get_ports_fn;

    Assembler(Parser& parser, PyObject* km) : p(parser), keymap(km) {}

    py::object port_name(py::handle ports, size_t i) {
        if (!PyTuple_CheckExact(ports.ptr())) vtx::bad_argument("ports", "tuple", ports);
        if (static_cast<Py_ssize_t>(i) < PyTuple_GET_SIZE(ports.ptr())) {
            py::object port = py::reinterpret_borrow<py::object>(
                PyTuple_GET_ITEM(ports.ptr(), static_cast<Py_ssize_t>(i)));
            vtx::declared_result(port, vtx::Exact::Str);
            return port;
        }
        while (positional.size() <= i)
            positional.push_back(vtx::steal(PyUnicode_FromFormat("o%zu", positional.size() + 1)));
        return positional[i];
    }

    void set(py::dict& d, PyObject* key, py::handle value) {
        if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
    }

    py::dict netlist(const Rec& s) {
        Texts& texts = p.texts;
        py::dict ports, instances, placements;
        struct Net {
            uint32_t name;
            std::vector<py::object> ports;
        };
        std::vector<Net> nets;
        std::unordered_map<uint32_t, size_t> net_index;
        std::unordered_set<uint32_t> pins(s.ports.begin(), s.ports.end());
        for (int c : s.children) {
            const Rec& item = p.recs[static_cast<size_t>(c)];
            py::object item_ports = get_ports_fn(item.component);
            PyObject* name = texts.obj(item.name);
            py::dict inst;
            set(inst, vtx::name<"component">(), item.component);
            set(inst, vtx::name<"settings">(), patch_settings_fast(item.settings, keymap, texts));
            set(instances, name, inst);
            if (item.comment >= 0) {
                py::dict placement = location_fast(p.comments[static_cast<size_t>(item.comment)].second);
                if (!placement.empty()) set(placements, name, placement);
            }
            for (size_t i = 0; i < item.ports.size(); ++i) {
                uint32_t net = item.ports[i];
                py::object instance_port = join_port(name, port_name(item_ports, i));
                if (pins.count(net)) {
                    set(ports, texts.obj(net), instance_port);
                    continue;
                }
                auto [it, fresh] = net_index.emplace(net, nets.size());
                if (fresh) nets.push_back({net, {}});
                nets[it->second].ports.push_back(std::move(instance_port));
            }
        }
        py::dict connections;
        for (auto& net : nets) {
            if (net.ports.size() == 1) {
                set(ports, texts.obj(net.name), net.ports[0]);
            } else if (net.ports.size() == 2) {
                set(connections, net.ports[0].ptr(), net.ports[1]);
            } else {
                py::list all;
                for (auto& q : net.ports) all.append(q);
                raise_crowded_net(py::handle(texts.obj(net.name)), all);
            }
        }
        py::dict out;
        set(out, vtx::name<"instances">(), instances);
        set(out, vtx::name<"connections">(), connections);
        set(out, vtx::name<"ports">(), ports);
        set(out, vtx::name<"settings">(), patch_settings_fast(s.settings, keymap, texts));
        set(out, vtx::name<"placements">(), placements);
        return out;
    }
};

py::object py_get(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = vtx::dict_get(mapping, key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

std::pair<py::object, py::object> split_port(py::handle text) {
    py::object parts = PyUnicode_Check(text.ptr())
                           ? vtx::steal(PyUnicode_Split(text.ptr(), py::str(",").ptr(), -1))
                           : py::object(py::reinterpret_borrow<py::object>(text).attr("split")(","));
    return unpack2(parts);
}

void patch_ports(py::object netlist) {
    vtx::check_dict(netlist, "netlist");
    py::dict port_mapping;
    py::str ports_key("ports"), conns_key("connections"), inst_key("instances"), comp_key("component"), empty("");
    py::list items = vtx::steal(PyDict_Items(netlist.ptr()));
    for (auto item : items) {
        auto [name, net] = unpack2(item);
        py::dict mapping;
        long k = 0;
        for (auto port : py::object(net[ports_key])) mapping[vtx::steal(PyUnicode_FromFormat("o%ld", ++k))] = port;
        port_mapping[name] = mapping;
    }
    py::dict no_entry;
    for (auto item : items) {
        py::object net = py::reinterpret_borrow<py::tuple>(item)[1];
        py::object instances = net[inst_key];
        // "instance,port" split in two; the port is cut out only when the
        // instance's component renames ports, else the text stays as it is.
        struct Split {
            py::object text, inst, port;
            Py_ssize_t comma = -1;
        };
        auto split = [](py::handle text) {
            Split out;
            out.text = py::reinterpret_borrow<py::object>(text);
            if (!PyUnicode_CheckExact(text.ptr())) {
                auto [i, p] = split_port(text);
                out.inst = i;
                out.port = p;
                return out;
            }
            Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
            Py_ssize_t comma = PyUnicode_FindChar(text.ptr(), ',', 0, n, 1);
            if (comma == -2) throw py::error_already_set();
            if (comma < 0) not_enough_values(2, 1);
            Py_ssize_t extra = PyUnicode_FindChar(text.ptr(), ',', comma + 1, n, 1);
            if (extra == -2) throw py::error_already_set();
            if (extra >= 0) {
                Py_ssize_t count = PyUnicode_Count(text.ptr(), py::str(",").ptr(), 0, n);
                too_many_values(2, static_cast<size_t>(count) + 1, true);
            }
            out.comma = comma;
            out.inst = vtx::steal(PyUnicode_Substring(text.ptr(), 0, comma));
            return out;
        };
        auto mapped = [&](Split& part) -> py::object {
            py::object entry = py_get(instances, part.inst, no_entry);
            py::object component = py_get(entry, comp_key, empty);
            py::object ports = py_get(port_mapping, component, no_entry);
            if (part.comma >= 0) {
                if (ports.ptr() == no_entry.ptr() || (PyDict_CheckExact(ports.ptr()) && PyDict_Size(ports.ptr()) == 0))
                    return part.text;
                part.port = vtx::steal(PyUnicode_Substring(part.text.ptr(), part.comma + 1, PY_SSIZE_T_MAX));
            }
            py::object port = py_get(ports, part.port, part.port);
            if (part.comma >= 0 && port.ptr() == part.port.ptr()) return part.text;
            return join_port(part.inst, port);
        };
        py::dict connections;
        py::object conns = net[conns_key];
        for (auto pair : vtx::items_of(conns)) {
            auto [k, v] = unpack2(pair);
            Split a = split(k), b = split(v);
            py::object key = mapped(a);
            py::object value = mapped(b);
            if (PyDict_SetItem(connections.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        py::dict ports;
        for (auto pair : vtx::items_of(net[ports_key])) {
            auto [external, instance_port] = unpack2(pair);
            Split a = split(instance_port);
            py::object value = mapped(a);
            if (PyDict_SetItem(ports.ptr(), external.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        net[conns_key] = connections;
        net[ports_key] = ports;
    }
}

// sporle's validation, port names of nested subcircuits, placements, and the
// reversed order.
py::dict finish_netlists(py::dict nets) {
    py::object validated = vtx::global("sporle").attr("netlist")(nets);
    if (!PyDict_Check(validated.ptr())) validated = validated.attr("model_dump")();
    vtx::global("_patch_ports")(validated);
    py::str placements("placements");
    py::list keys = vtx::to_list(validated);
    for (auto key : keys) {
        py::object source = nets[key];
        py::object target = validated[key];
        target[placements] = source[placements];
    }
    py::dict out;
    for (Py_ssize_t k = PyList_GET_SIZE(keys.ptr()) - 1; k >= 0; --k) {
        py::handle key = PyList_GET_ITEM(keys.ptr(), k);
        out[key] = validated[key];
    }
    return out;
}

py::dict recursive_netlist_from_ir_py(py::object ir, py::object keymap, py::object comments) {
    vtx::check_dict(ir, "ir");
    vtx::check_dict(keymap, "settings_keymap");
    vtx::check_dict(comments, "comments");
    py::object subckt_cls = vtx::global("Subckt");
    py::list subckts;
    for (auto item : py::dict(ir)) {
        if (vtx::is_instance(item.second, subckt_cls)) subckts.append(item.second);
    }
    py::dict nets;
    for (auto s : subckts) {
        py::object subckt = py::reinterpret_borrow<py::object>(s);
        if (!vtx::truthy(subckt.attr("children_ids"))) continue;
        nets[subckt.attr("component")] = vtx::global("_netlist_from_subckt")(ir, subckt, keymap, comments);
    }
    return finish_netlists(nets);
}

py::dict assemble_fast(Parser& parser, PyObject* keymap) {
    Assembler a(parser, keymap);
    a.get_ports_fn = vtx::global("_get_ports");
    py::dict nets;
    {
        vtx::CollectorPause pause;
        for (int index : parser.order) {
            const Rec& r = parser.recs[static_cast<size_t>(index)];
            if (!r.subckt || r.children.empty()) continue;
            nets[r.component] = a.netlist(r);
        }
    }
    return finish_netlists(nets);
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

// Reads the text of a file name or stream and hands it to `use`; a file it
// opened is closed on the way out, and an error of closing wins.
template <typename Use>
auto with_text(py::object path_or_buf, Use&& use) {
    bool is_path = PyUnicode_Check(path_or_buf.ptr()) || vtx::is_instance(path_or_buf, vtx::global("Path"));
    py::object stream = is_path ? vtx::global("open")(path_or_buf) : path_or_buf;
    return vtx::finally([&] { return use(py::object(stream.attr("read")())); },
                        [&] {
                            if (is_path) stream.attr("close")();
                        });
}

void run_parser(Parser& parser, py::object content) {
    vtx::check_str(content, "content");
    if (parser.kwargs && vtx::dict_get(parser.kwargs, vtx::name<"lines">()))
        vtx::raise_multiple_values("_parse_into_ir", "lines");
    RelevantLines lines(utf8_of(content));
    parser.run(lines);
}

py::tuple parse_oc_spice_into_ir_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_parse_oc_spice_into_ir", {"path_or_buf", "component_map"}, 2, 2}, args, kwargs,
                                 &rest);
    py::object cmap = v[1];
    vtx::check_dict(cmap, "component_map");
    if (vtx::fast_road()) {
        return with_text(v[0], [&](py::object content) {
            Parser parser(cmap.ptr(), rest.ptr());
            parser.python_records();
            run_parser(parser, content);
            return py::make_tuple(parser.out->ir, parser.out->comments);
        });
    }
    return with_text(v[0], [&](py::object content) {
        py::object lines = vtx::global("_iter_relevant_lines")(content);
        py::dict kw(rest);
        auto [ir, comments] = unpack2(vtx::global("_parse_into_ir")(lines, cmap, **kw));
        return py::make_tuple(ir, comments);
    });
}

py::object parse_oc_spice(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"parse_oc_spice", {"path_or_buf", "settings_keymap", "component_map"}, 3, 1}, args,
                                 kwargs, &rest);
    py::object keymap = v[1] ? v[1] : py::object(py::none()), cmap = v[2] ? v[2] : py::object(py::none());
    vtx::check_dict(keymap, "settings_keymap", true);
    vtx::check_dict(cmap, "component_map", true);
    if (keymap.is_none() || PyDict_Size(keymap.ptr()) == 0) keymap = py::dict();
    if (cmap.is_none() || PyDict_Size(cmap.ptr()) == 0) cmap = py::dict();
    py::dict kw(rest);
    if (vtx::fast_road()) {
        auto parser = std::make_unique<Parser>(cmap.ptr(), kw.ptr());
        with_text(v[0], [&](py::object content) {
            run_parser(*parser, content);
            return 0;
        });
        return assemble_fast(*parser, keymap.ptr());
    }
    auto [ir, comments] = unpack2(vtx::global("_parse_oc_spice_into_ir")(v[0], cmap, **kw));
    py::object result = vtx::global("_recursive_netlist_from_ir")(ir, keymap, comments);
    vtx::declared_result(result, vtx::Exact::Dict);
    return result;
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

py::object make_dataclass(py::module_& m, const char* name, const char* doc,
                          std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::dict ns, annotations;
    for (auto& [field, type] : fields) annotations[field] = type;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["__annotations__"] = annotations;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::tuple(), ns);
    return py::module_::import("dataclasses").attr("dataclass")(cls);
}

}  // namespace

VTX_MODULE(netquill, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;
    vtx::register_in_sys_modules(m);

    m.attr("ast") = py::module_::import("ast");
    m.attr("re") = py::module_::import("re");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("suppress") = py::module_::import("contextlib").attr("suppress");
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ abc = py::module_::import("collections.abc");
    for (const char* name : {"Callable", "Generator", "Iterable", "Sequence"}) m.attr(name) = abc.attr(name);
    m.attr("TextIOWrapper") = py::module_::import("io").attr("TextIOWrapper");
    py::module_ typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Literal") = typing.attr("Literal");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("sporle") = lazy_import("sporle");
    m.attr("tessaly") = lazy_import("vantorix.core.tessaly");
    m.attr("natsorted") = lazy_import("natsort", "natsorted");

    py::list all;
    all.append("parse_oc_spice");
    m.attr("__all__") = all;

    string qual = string(py::str(m.attr("__name__")));
    PyObject* error = PyErr_NewExceptionWithDoc((qual + ".ParseError").c_str(), "Error while parsing spice.",
                                                PyExc_RuntimeError, nullptr);
    if (!error) throw py::error_already_set();
    m.attr("ParseError") = vtx::steal(error);
    PyObject* warning = PyErr_NewExceptionWithDoc((qual + ".ParseWarning").c_str(), "Warning while parsing spice.",
                                                  PyExc_Warning, nullptr);
    if (!warning) throw py::error_already_set();
    m.attr("ParseWarning") = vtx::steal(warning);

    py::object builtins = py::module_::import("builtins");
    py::object int_t = builtins.attr("int"), str_t = builtins.attr("str"), float_t = builtins.attr("float");
    py::object tuple_t = builtins.attr("tuple"), dict_t = builtins.attr("dict");
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::object str_tuple = tuple_t[py::make_tuple(str_t, ellipsis)];
    py::object int_tuple = tuple_t[py::make_tuple(int_t, ellipsis)];
    py::object settings_t = dict_t[py::make_tuple(str_t, vtx::steal(PyNumber_Or(float_t.ptr(), str_t.ptr())))];
    m.attr("Subckt") = make_dataclass(m, "Subckt", "Subcircuit.",
                                      {{"id", int_t},
                                       {"component", str_t},
                                       {"ports", str_tuple},
                                       {"settings", settings_t},
                                       {"parent_id", int_t},
                                       {"children_ids", int_tuple}});
    m.attr("Conn") = make_dataclass(m, "Conn", "Connection.",
                                    {{"id", int_t},
                                     {"name", str_t},
                                     {"component", str_t},
                                     {"ports", str_tuple},
                                     {"settings", settings_t},
                                     {"parent_id", int_t}});

    py::class_<StageHandle>(m, "_Stage", "Lazy stage of the SPICE text pipeline.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](StageHandle& h) { return h.stage->next(); });

    vtx::def(m, "parse_oc_spice", "(path_or_buf, settings_keymap=None, component_map=None, **kwargs)",
             "Parse OC spice.", &parse_oc_spice);
    vtx::def(m, "_parse_oc_spice_into_ir", "(path_or_buf, component_map, **kwargs)", nullptr,
             &parse_oc_spice_into_ir_py);
    vtx::def(m, "_iter_relevant_lines", "(content)", nullptr, &iter_relevant_lines, py::arg("content"));
    vtx::def(m, "_chain", "(*funcs)", nullptr, &chain);
    vtx::def(m, "_strip_lines", "(lines)", nullptr, &strip_lines, py::arg("lines"));
    vtx::def(m, "_join_continuations", "(lines)", nullptr, &join_continuations, py::arg("lines"));
    vtx::def(m, "_standardize_spaces", "(lines)", nullptr, &standardize_spaces, py::arg("lines"));
    vtx::def(m, "_filter_empty", "(lines)", nullptr, &filter_empty, py::arg("lines"));
    vtx::def(m, "_split_comments", "(line)", nullptr, &split_comments_py, py::arg("line"));
    vtx::def(m, "_split_words", "(line)", nullptr, &split_words_py, py::arg("line"));
    vtx::def(m, "_parse_into_ir", "(lines, component_map, **kwargs)", nullptr, &parse_into_ir_py);
    vtx::def(m, "_handle_sources", "(words)", nullptr, &handle_sources_py, py::arg("words"));
    vtx::def(m, "_get_parent_id", "(parents)", nullptr, &get_parent_id, py::arg("parents"));
    vtx::def(m, "_get_ir_ports", "(words)", nullptr, &get_ir_ports, py::arg("words"));
    vtx::def(m, "_get_ir_settings", "(words, **kwargs)", nullptr, &get_ir_settings_py);
    vtx::def(m, "_parse_value", "(value, **kwargs)", nullptr, &parse_value_py);
    vtx::def(m, "_eval", "(key_or_value, **kwargs)", nullptr, &eval_py);
    vtx::def(m, "_parse_location_comment", "(comment)", nullptr, &parse_location_comment_py, py::arg("comment"));
    vtx::def(m, "_recursive_netlist_from_ir", "(ir, settings_keymap, comments)", nullptr, &recursive_netlist_from_ir_py,
             py::arg("ir"), py::arg("settings_keymap"), py::arg("comments"));
    vtx::def(m, "_netlist_from_subckt", "(ir, subckt, settings_keymap, comments=None)", nullptr,
             &netlist_from_subckt_py, py::arg("ir"), py::arg("subckt"), py::arg("settings_keymap"),
             py::arg("comments").none(true) = py::none());
    vtx::def(m, "_patch_ports", "(netlist)", nullptr, &patch_ports, py::arg("netlist"));
    vtx::def(m, "_patch_settings", "(settings, settings_keymap)", nullptr, &patch_settings, py::arg("settings"),
             py::arg("settings_keymap"));
    vtx::def(m, "_map_settings_keys", "(settings, settings_keymap)", nullptr, &map_settings_keys, py::arg("settings"),
             py::arg("settings_keymap"));
    vtx::def(m, "_convert_um", "(settings)", nullptr, &convert_um, py::arg("settings"));
    vtx::def(m, "_is_probably_um", "(val, low=1e-10, high=0.01)", nullptr, &is_probably_um, py::arg("val"),
             py::arg("low") = 1e-10, py::arg("high") = 1e-2);
    vtx::def_cached(m, "_get_ports", "(component)", nullptr, 128, &get_ports, py::arg("component"));
    vtx::def(m, "_get_ports_from_model", "(component)", nullptr, &get_ports_from_model, py::arg("component"));
    vtx::def(m, "_get_ports_from_component", "(component)", nullptr, &get_ports_from_component, py::arg("component"));
    vtx::def(m, "_sort_ports", "(ports)", nullptr, &sort_ports, py::arg("ports"));
    vtx::def(m, "_get_port", "(ports, i)", nullptr, &get_port, py::arg("ports"), py::arg("i"));

    // Last: what the C++ road stands in for, once everything is bound.
    vtx::declare_fast_road(m, {"_parse_oc_spice_into_ir",
                               "_iter_relevant_lines",
                               "_chain",
                               "_strip_lines",
                               "_join_continuations",
                               "_standardize_spaces",
                               "_filter_empty",
                               "_parse_into_ir",
                               "_split_comments",
                               "_split_words",
                               "_handle_sources",
                               "_get_ir_ports",
                               "_get_ir_settings",
                               "_get_parent_id",
                               "_parse_value",
                               "_eval",
                               "_recursive_netlist_from_ir",
                               "_netlist_from_subckt",
                               "_parse_location_comment",
                               "_patch_settings",
                               "_map_settings_keys",
                               "_convert_um",
                               "_is_probably_um",
                               "_get_port",
                               "Subckt",
                               "Conn",
                               "re"});
}
