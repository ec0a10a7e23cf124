// The intermediate form on C++ data: values, the names of one import,
// settings, records, and the parser that fills them line by line.
//
// The Python objects these refer to are borrowed from the import's `kept`
// list, which the frame that runs the import holds (a record outlives no
// import).
#pragma once

#include "netquill/netquill.hpp"

#include <deque>
#include <optional>
#include <random>
#include <unordered_map>

namespace netquill {

// `object` appended to the list `kept`, which now keeps it; borrowed.
inline PyObject* keep(PyObject* kept, py::handle object) {
    if (PyList_Append(kept, object.ptr()) < 0) throw py::error_already_set();
    return object.ptr();
}

struct Value {
    enum Kind : unsigned char { None, Float, Text, Object } kind = None;
    double number = 0.0;
    string text;
    PyObject* object = nullptr;  // borrowed (kept)
};

namespace {

inline Ref<> to_py(const Value& v) {
    switch (v.kind) {
        case Value::Float: return vtx::steal(PyFloat_FromDouble(v.number));
        case Value::Text: return u8(v.text);
        case Value::Object: return Ref<>::borrow(v.object);
        default: return vtx::none();
    }
}

}  // namespace

// Names, nets and keys of one import, each kept once: records hold ids, and
// each text becomes one shared Python str when first needed (kept).
struct Texts {
    std::deque<string> store;  // a deque never moves what it holds
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> slots;     // open addressing: id + 1, 0 when free
    std::vector<PyObject*> objects;  // borrowed
    PyObject* kept;

    explicit Texts(PyObject* keep_list) : kept(keep_list) {}
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;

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
    // Borrowed.
    PyObject* obj(uint32_t i) {
        if (!objects[i]) {
            const string& s = store[i];
            PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
            if (!text) throw py::error_already_set();
            int failed = PyList_Append(kept, text);
            Py_DECREF(text);  // the list keeps it (or, failing, it is gone: a str runs no Python)
            if (failed) throw py::error_already_set();
            objects[i] = text;
        }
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
    PyObject* kept = nullptr;          // the list that keeps the values' objects
    PyObject* kwargs = nullptr;        // dict or null
    const Settings* parent = nullptr;  // or null
    const Texts* texts = nullptr;      // the names of `parent`
    bool has_key_or_value = false;     // `_eval(value, **kw)` would get it twice
    bool through_global = false;       // call the module's _eval (replaced)
};

// One value text to its value (values.cpp).
Value parse_value(string_view value, const ValueContext& ctx);

// A subcircuit or an instance line, as C++ data.
struct Rec {
    int id = 0;
    bool subckt = false;
    bool has_value = false, has_words = false, has_key_or_value = false;  // settings keys (subcircuits)
    int parent_id = 0;
    int comment = -1;  // index into comments
    uint32_t name = 0;
    PyObject* component = nullptr;  // borrowed (kept, or a text)
    std::vector<uint32_t> ports;
    Settings settings;
    std::vector<int> children;  // record indexes
};

// Relevant lines to records, one line at a time (parse.cpp).
struct Parser {
    PyObject* component_map;
    PyObject* kwargs;
    PyObject* kept;  // the caller's list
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
        PyObject *ir, *comments;  // borrowed (kept), as all of these
        PyObject *subckt_cls, *conn_cls;
        PyObject* parent = nullptr;
        int parent_value = -1;
    };
    std::unique_ptr<PyOut> out;
    int line_no = 0;
    std::vector<string_view> words_buf, args_buf;  // reused from line to line

    Parser(PyObject* cmap, PyObject* kw, PyObject* keep_list)
        : component_map(cmap), kwargs(kw), kept(keep_list), texts(keep_list) {
        kw_value = kw && vtx::dict_get(kw, vtx::name<"value">());
        kw_words = kw && vtx::dict_get(kw, vtx::name<"words">());
        kw_key_or_value = kw && vtx::dict_get(kw, vtx::name<"key_or_value">());
    }

    void python_records();
    PyObject* component_name(string_view name);
    void settings_of(const std::vector<string_view>& words, Settings& into, const ValueContext& ctx, bool has_value);
    void feed(string_view line);
    void command(int i, std::vector<string_view>& words);
    void instance(int i, std::vector<string_view>& words, int comment_index);
    void python_instance(int i, Rec& r, const std::vector<string_view>& args, const ValueContext& ctx, bool has_value,
                         int parent_id);
    void run(LineSource& lines);
};

// Shared by the roads that work on the C++ records; each hands back a new
// reference.
PyObject* location_fast(string_view comment);                                      // values.cpp
PyObject* patch_settings_fast(const Settings& s, PyObject* keymap, Texts& texts);  // settings.cpp
PyObject* assemble_fast(Parser& parser, PyObject* keymap);                         // assembly.cpp

}  // namespace netquill
