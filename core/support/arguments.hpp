// Support layer: Calls with the arguments on the C stack, and arguments bound the way the interpreter binds a def's.
// Part of vtx.hpp (include that); everything here has internal linkage.
#pragma once

#include "support/objects.hpp"

namespace vtx {
namespace {

// ---------------------------------------------------------------------------
// Calls with the arguments on the C stack
// ---------------------------------------------------------------------------

// fn(*args), the trailing values passed by the names in `kwnames` (see
// kwnames<>). A new reference rather than a py::object, so that a module
// holding its objects in a wrapper of its own can take it over.
// How many of `given` values are positional when the last ones go by `kwnames`.
inline size_t positional_count(size_t given, PyObject* kwnames) {
    size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (keywords > given) throw std::invalid_argument("vector call: more keyword names than values");
    return given - keywords;
}

inline PyObject* vector_call(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    PyObject* result = PyObject_Vectorcall(fn, args.begin(), positional_count(args.size(), kwnames), kwnames);
    if (!result) throw py::error_already_set();
    return result;
}

// self.name(*args), likewise.
inline PyObject* vector_call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {},
                                    PyObject* kwnames = nullptr) {
    PyObject* stack[8];
    if (args.size() >= std::size(stack)) throw std::length_error("vector_call_method: too many arguments");
    size_t n = 0;
    stack[n++] = self;
    for (PyObject* a : args) stack[n++] = a;
    // self is always positional: the keyword names count against `args` only
    PyObject* result = PyObject_VectorcallMethod(name, stack, 1 + positional_count(args.size(), kwnames), kwnames);
    if (!result) throw py::error_already_set();
    return result;
}

// The same calls, and attribute reads, held in a Ref: the result of a call
// made on a thread the interpreter may end at exit.
inline Ref<> call(py::handle fn, std::initializer_list<PyObject*> args = {}, PyObject* kwnames = nullptr) {
    return Ref<>::steal(vector_call(fn.ptr(), args, kwnames));
}
inline Ref<> call_method(py::handle self, PyObject* name, std::initializer_list<PyObject*> args = {},
                         PyObject* kwnames = nullptr) {
    return Ref<>::steal(vector_call_method(self.ptr(), name, args, kwnames));
}
inline Ref<> attr_of(py::handle obj, PyObject* name) { return Ref<>::steal(PyObject_GetAttr(obj.ptr(), name)); }

// A tuple of interned keyword names for the calls above, made once and kept
// for the process like name<>.
template <literal... S>
PyObject* kwnames() {
    static PyObject* const names = [] {
        PyObject* t = PyTuple_Pack(sizeof...(S), name<S>()...);
        if (!t) throw py::error_already_set();
        return t;
    }();
    return names;
}

// A keyword argument of call_by_keyword: vtx::kw<"name">(value), its name
// beside its value, so that two swapped values cannot go by each other's name.
template <literal Name>
struct Keyword {
    PyObject* value;
};
template <literal Name>
Keyword<Name> kw(py::handle value) {
    return {value.ptr()};
}

// fn(name=value, ...), every argument passed by its keyword.
template <literal... Names>
Ref<> call_by_keyword(py::handle fn, Keyword<Names>... arguments) {
    return call(fn, {arguments.value...}, kwnames<Names...>());
}

// fn(*args, **kwargs), the positional arguments on the C stack; `kwargs` a
// dict, or null for none.
inline Ref<> call_with_kwargs(py::handle fn, std::initializer_list<PyObject*> args, PyObject* kwargs) {
    return Ref<>::steal(PyObject_VectorcallDict(fn.ptr(), args.begin(), args.size(), kwargs));
}

// ---------------------------------------------------------------------------
// Arguments bound the way the interpreter binds a def's
// ---------------------------------------------------------------------------

[[noreturn]] inline void raise_multiple_values(const char* function, const char* name) {
    raise(PyExc_TypeError, std::string(function) + "() got multiple values for argument '" + name + "'");
}

// What a call is bound to: the parameters of a def, `names` holding the
// positional ones (the first `posonly` positional-only, the last `defaults`
// with a default), then the keyword-only ones (`kw_default` tells which have
// a default; none given: all of them), and whether *args and **kwargs follow.
struct Call {
    PyObject* qualname;  // the function as messages name it (a str), or null for `function`
    const char* function;
    const char* const* names;
    size_t count;
    size_t posonly;
    size_t positional;
    size_t defaults;
    const char* kw_default;
    bool varargs;
    bool varkw;
};

inline Ref<> call_name(const Call& c) {
    if (c.qualname) return py::reinterpret_borrow<py::object>(c.qualname);
    return py::str(c.function);
}

[[noreturn]] inline void raise_call_error(const Call& c, const char* format, auto... values) {
    py::object function = call_name(c);
    PyErr_Format(PyExc_TypeError, format, function.ptr(), values...);
    throw py::error_already_set();
}

// `'a'`, `'a' and 'b'`, `'a', 'b', and 'c'`: the interpreter's list of missing names.
inline std::string quoted_names(const std::vector<const char*>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
        text += std::string("'") + names[i] + "'";
    }
    return text;
}

[[noreturn]] inline void raise_missing(const Call& c, const std::vector<const char*>& missing, const char* kind) {
    raise_call_error(c, "%U() missing %d required %s argument%s: %s", static_cast<int>(missing.size()), kind,
                     missing.size() == 1 ? "" : "s", quoted_names(missing).c_str());
}

[[noreturn]] inline void raise_too_many_positional(const Call& c, size_t given, size_t keyword_only_given) {
    std::string takes = c.defaults ? "from " + std::to_string(c.positional - c.defaults) + " to " +
                                         std::to_string(c.positional)
                                   : std::to_string(c.positional);
    bool plural = c.defaults || c.positional != 1;
    std::string keyword_only;
    if (keyword_only_given)
        keyword_only = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                       std::to_string(keyword_only_given) + " keyword-only argument" +
                       (keyword_only_given != 1 ? "s" : "") + ")";
    raise_call_error(c, "%U() takes %s positional argument%s but %zd%s %s given", takes.c_str(), plural ? "s" : "",
                     static_cast<Py_ssize_t>(given), keyword_only.c_str(),
                     given == 1 && !keyword_only_given ? "was" : "were");
}

inline bool same_name(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The interpreter's suggestion for a mistyped keyword (3.13 and later), or null.
inline PyObject* keyword_suggestion(const Call& c, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    if (c.count <= c.posonly) return nullptr;
    PyObject* suggestion = nullptr;
    PyObject* candidates = PyList_New(0);
    PyObject* module = candidates ? PyImport_ImportModule("_suggestions") : nullptr;
    bool filled = module != nullptr;
    for (size_t k = c.posonly; filled && k < c.count; ++k) {
        PyObject* name = PyUnicode_FromString(c.names[k]);
        filled = name && PyList_Append(candidates, name) == 0;
        Py_XDECREF(name);
    }
    if (filled) suggestion = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
    Py_XDECREF(module);
    Py_XDECREF(candidates);
    if (suggestion == Py_None) Py_CLEAR(suggestion);
    if (!suggestion) PyErr_Clear();  // as the interpreter does: no suggestion then
    return suggestion;
#else
    (void)c;
    (void)key;
    return nullptr;
#endif
}

[[noreturn]] inline void raise_unknown_keyword(const Call& c, PyObject* key, PyObject* const* keys, size_t keywords) {
    if (c.posonly) {
        py::list passed;
        for (size_t k = 0; k < c.posonly; ++k)
            for (size_t i = 0; i < keywords; ++i)
                if (same_name(keys[i], c.names[k])) passed.append(py::handle(keys[i]));
        if (passed.size()) {
            py::object joined = steal(PyUnicode_Join(py::str(", ").ptr(), passed.ptr()));
            raise_call_error(c, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                             joined.ptr());
        }
    }
    if (PyObject* suggestion = keyword_suggestion(c, key)) {
        py::object owned = py::reinterpret_steal<py::object>(suggestion);
        raise_call_error(c, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", key, owned.ptr());
    }
    raise_call_error(c, "%U() got an unexpected keyword argument '%S'", key);
}

// Binds a call as the interpreter binds one to a def with the parameters `c`,
// with its messages for a wrong call: the positional `args`, then the
// keywords `keys` with their `values`. `slots` (c.count) get the values,
// borrowed, null where the default applies; unknown keywords go into `rest`
// (a dict, may be null) when `c` takes **kwargs.
inline void bind_call(const Call& c, PyObject* const* args, size_t nargs, PyObject* const* keys,
                      PyObject* const* values, size_t keywords, PyObject** slots, PyObject* rest = nullptr) {
    std::fill(slots, slots + c.count, nullptr);
    for (size_t j = 0; j < nargs && j < c.positional; ++j) slots[j] = args[j];
    for (size_t i = 0; i < keywords; ++i) {
        PyObject* key = keys[i];
        if (!PyUnicode_Check(key)) raise_call_error(c, "%U() keywords must be strings");
        size_t j = c.posonly;
        while (j < c.count && PyUnicode_CompareWithASCIIString(key, c.names[j]) != 0) ++j;
        if (j == c.count) {
            if (!c.varkw) raise_unknown_keyword(c, key, keys, keywords);
            if (rest && PyDict_SetItem(rest, key, values[i]) < 0) throw py::error_already_set();
            continue;
        }
        if (slots[j]) raise_call_error(c, "%U() got multiple values for argument '%S'", key);
        slots[j] = values[i];
    }
    if (nargs > c.positional && !c.varargs) {
        size_t keyword_only_given = 0;
        for (size_t j = c.positional; j < c.count; ++j) keyword_only_given += slots[j] != nullptr;
        raise_too_many_positional(c, nargs, keyword_only_given);
    }
    std::vector<const char*> missing;
    for (size_t j = nargs; j < c.positional - c.defaults; ++j)
        if (!slots[j]) missing.push_back(c.names[j]);
    if (!missing.empty()) raise_missing(c, missing, "positional");
    for (size_t j = c.positional; j < c.count; ++j)
        if (!slots[j] && c.kw_default && !c.kw_default[j - c.positional]) missing.push_back(c.names[j]);
    if (!missing.empty()) raise_missing(c, missing, "keyword-only");
}

// The same with the keywords in a dict (tuple and dict of a tp_call slot).
inline void bind_call(const Call& c, PyObject* const* args, size_t nargs, PyObject* kwargs, PyObject** slots,
                      PyObject* rest = nullptr) {
    Py_ssize_t size = kwargs ? PyDict_Size(kwargs) : 0;
    std::vector<PyObject*> keys(static_cast<size_t>(size)), values(static_cast<size_t>(size));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (size_t i = 0; i < keys.size() && PyDict_Next(kwargs, &pos, &key, &value); ++i) {
        keys[i] = key;
        values[i] = value;
    }
    bind_call(c, args, nargs, keys.data(), values.data(), keys.size(), slots, rest);
}

// The parameters of a def, read from its text ("(a, b=1, /, c, *args, d,
// e=2, **kw)"; a leading "$" as in "$self" is dropped). Made once per
// function and never moved: `call()` points into it.
class Shape {
public:
    Shape(py::object qualname, std::string_view params) : qualname_(std::move(qualname)) {
        bool keyword_only = false;
        for (const std::string& item : items(params)) {
            if (item == "/") {
                posonly_ = positional_;
            } else if (item == "*") {
                keyword_only = true;
            } else if (item.rfind("**", 0) == 0) {
                varkw_ = true;
            } else if (item[0] == '*') {
                varargs_ = keyword_only = true;
            } else {
                size_t begin = item[0] == '$' ? 1 : 0, end = item.find_first_of(":=");
                std::string name = item.substr(begin, end == std::string::npos ? end : end - begin);
                while (!name.empty() && name.back() == ' ') name.pop_back();
                bool has_default = item.find('=') != std::string::npos;
                texts_.push_back(name);
                if (keyword_only) {
                    kw_default_.push_back(has_default ? 1 : 0);
                } else {
                    if (defaults_ && !has_default)
                        throw std::invalid_argument("parameter without a default after one with a default: " +
                                                    std::string(params));
                    ++positional_;
                    defaults_ += has_default;
                }
            }
        }
        for (const std::string& text : texts_) names_.push_back(text.c_str());
    }
    Shape(const Shape&) = delete;
    Shape& operator=(const Shape&) = delete;

    Call call() const {
        return {qualname_.ptr(), nullptr,   names_.data(),      names_.size(), posonly_,
                positional_,     defaults_, kw_default_.data(), varargs_,      varkw_};
    }
    size_t size() const { return names_.size(); }
    const char* name(size_t k) const { return names_[k]; }
    size_t slot_of(const char* name) const {
        for (size_t k = 0; k < names_.size(); ++k)
            if (std::strcmp(names_[k], name) == 0) return k;
        return names_.size();
    }
    size_t posonly() const { return posonly_; }
    size_t positional() const { return positional_; }
    bool has_default(size_t k) const {
        return k < positional_ ? k >= positional_ - defaults_ : kw_default_[k - positional_] != 0;
    }
    bool varargs() const { return varargs_; }
    bool varkw() const { return varkw_; }

private:
    // The top-level items between the parentheses, trimmed.
    static std::vector<std::string> items(std::string_view text) {
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            throw std::invalid_argument("not a parameter list: " + std::string(text));
        text = text.substr(open + 1, close - open - 1);
        std::vector<std::string> out;
        auto push = [&out](std::string_view item) {
            size_t first = item.find_first_not_of(" \n"), last = item.find_last_not_of(" \n");
            if (first != std::string_view::npos) out.emplace_back(item.substr(first, last - first + 1));
        };
        int depth = 0;
        char quote = 0;
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            char ch = text[i];
            if (quote) {
                if (ch == '\\')
                    ++i;
                else if (ch == quote)
                    quote = 0;
            } else if (ch == '\'' || ch == '"') {
                quote = ch;
            } else if (ch == '(' || ch == '[' || ch == '{') {
                ++depth;
            } else if (ch == ')' || ch == ']' || ch == '}') {
                --depth;
            } else if (ch == ',' && depth == 0) {
                push(text.substr(start, i - start));
                start = i + 1;
            }
        }
        push(text.substr(start));
        return out;
    }

    py::object qualname_;
    std::vector<std::string> texts_;
    std::vector<const char*> names_;
    std::vector<char> kw_default_;
    size_t posonly_ = 0;
    size_t positional_ = 0;
    size_t defaults_ = 0;
    bool varargs_ = false;
    bool varkw_ = false;
};

// A shape made once and kept for the process (a C method's parameters).
inline const Shape& keep_shape(const char* qualname, const char* params) {
    return *new Shape(py::str(qualname), params);
}

// The arguments of a C method (METH_FASTCALL | METH_KEYWORDS) bound as a
// def with `shape`, whose first parameter is self, binds them: `slots` gets
// self then the values (null where the default applies).
inline void bind_method(const Shape& shape, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** slots) {
    size_t given = static_cast<size_t>(nargs);
    if (!kwnames && given + 1 == shape.positional() && shape.size() == shape.positional()) {
        slots[0] = self;
        std::copy(args, args + given, slots + 1);
        return;
    }
    std::vector<PyObject*> all(given + 1);
    all[0] = self;
    std::copy(args, args + given, all.begin() + 1);
    size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    bind_call(shape.call(), all.data(), all.size(), keywords ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, args + given,
              keywords, slots);
}

// The same for an initialiser slot (tp_init: a tuple and a dict).
inline void bind_method(const Shape& shape, PyObject* self, PyObject* args, PyObject* kwargs, PyObject** slots) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> all(static_cast<size_t>(given) + 1);
    all[0] = self;
    for (Py_ssize_t i = 0; i < given; ++i) all[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(args, i);
    bind_call(shape.call(), all.data(), all.size(), kwargs, slots);
}

// The parameters of a def: the first `positional` of `names` by position or
// keyword (the first `required` of them without a default), the rest
// keyword-only with defaults.
struct Params {
    const char* function;
    std::vector<const char*> names;
    size_t positional;
    size_t required;
};

// (*args, **kwargs) bound to `p` with the interpreter's messages, so a
// function taking both reads as the def it stands for; unset parameters stay
// null. With `rest`, unknown keywords go there (a **kwargs parameter). Each
// value is borrowed from the call's own tuple and dict, which outlive the
// body: for hot paths that only pass the values on.
inline std::vector<py::handle> bind_borrowed(const Params& p, py::handle args, py::handle kwargs,
                                             py::dict* rest = nullptr) {
    Call c{nullptr, p.function, p.names.data(), p.names.size(), 0, p.positional, p.positional - p.required,
           nullptr, false,      rest != nullptr};
    std::vector<PyObject*> slots(p.names.size());
    PyObject* dict = kwargs && PyDict_Size(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
    bind_call(c, &PyTuple_GET_ITEM(args.ptr(), 0), static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())), dict,
              slots.data(), rest ? rest->ptr() : nullptr);
    return {slots.begin(), slots.end()};
}

// The same, each value held (unset ones empty).
inline std::vector<Ref<>> bind_arguments(const Params& p, py::handle args, py::handle kwargs,
                                         py::dict* rest = nullptr) {
    std::vector<py::handle> borrowed = bind_borrowed(p, args, kwargs, rest);
    std::vector<Ref<>> values(borrowed.size());
    for (size_t k = 0; k < borrowed.size(); ++k) values[k] = Ref<>::borrow(borrowed[k].ptr());
    return values;
}

}  // namespace
}  // namespace vtx
