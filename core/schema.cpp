// vantorix.core.schema: the JSON Schema of schematic netlists for the active
// fabkit (cell names, cross-section names, the settings each cell accepts),
// the instance ports of one netlist, and the directions of a component's ports.
//
// Module-level names are read at call time, so replacing one in a test changes
// what the module does. The private helpers are called through their module
// names too; while none of the names in `_FAST_ROAD` has been replaced, the C++
// bodies are called directly, which saves a Python call per cell parameter.

#include "support/fast_road.hpp"
#include "support/vtx.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <string_view>

namespace {

namespace py = pybind11;

using vtx::compare;
using vtx::concat;
using vtx::contains;
using vtx::equal;
using vtx::formatted;
using vtx::items_of;
using vtx::put;
using vtx::Ref;
using vtx::set_item;
using vtx::to_list;
using vtx::truthy;
using vtx::unpack2;

// Calls the module function `Name` as module code does, by its name at call
// time; on the fast road the C++ body runs directly instead of through Python.
// `fast` is vtx::fast_road() as the calling module function found it on entry:
// asked once per call, since a check per helper call costs more than the
// Python call it saves on a cell parameter.
template <vtx::literal Name, typename Direct, typename... Args>
Ref<> call_own(bool fast, Direct direct, Args... args) {
    if (fast) return direct();
    Ref<> function = vtx::global<Name>();
    return vtx::call(function, {args.ptr()...});
}

bool is_callable(py::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }

py::handle builtin(PyTypeObject& type) { return py::handle(reinterpret_cast<PyObject*>(&type)); }

Ref<> type_of(py::handle value) { return Ref<>::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))); }

Ref<> bool_object(bool value) { return Ref<>::borrow(value ? Py_True : Py_False); }

// schema["definitions"][name]["anyOf"][0]: where the enumerations go.
Ref<> first_alternative(py::handle schema, const char* name) {
    return vtx::item(vtx::item(vtx::item(vtx::item(schema, "definitions"), name), "anyOf"), Py_ssize_t(0));
}

// ---------------------------------------------------------------------------
// Natural order and annotation texts, with shortcuts for the common cases
// ---------------------------------------------------------------------------

// An ASCII text without digits: its natural-order key is the text alone.
bool plain_text(PyObject* item) {
    if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_ASCII(item)) return false;
    const char* text = reinterpret_cast<const char*>(PyUnicode_DATA(item));
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(item); i < n; ++i)
        if (text[i] >= '0' && text[i] <= '9') return false;
    return true;
}

// natsort's own natsorted, as its implementation module holds it now (null if
// that module is not loaded).
PyObject* natsort_function() {
    PyObject* module = PyImport_GetModule(vtx::name<"natsort.natsort">());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    Ref<> owner = Ref<>::steal(module);
    if (!PyModule_Check(owner.ptr())) return nullptr;  // blocked (None) or replaced
    return vtx::dict_get(PyModule_GetDict(owner.ptr()), vtx::name<"natsorted">());
}

// natsorted(iterable) through the module's name. Parameter names rarely hold
// digits, and without digits natural order is plain text order: those lists
// are sorted here, but only once the name's proxy has resolved (so a missing
// natsort fails the same way) to natsort's own function.
Ref<> natural_sorted(py::handle iterable, bool fast) {
    Ref<> natsorted = vtx::global<"natsorted">();
    if (!fast) return vtx::call(natsorted, {iterable.ptr()});
    // The resolution a call of the proxy makes first, with its errors. When
    // another module resolved the shared proxy before this one was imported,
    // the name holds natsort's function itself.
    Ref<> target = natsorted;
    Ref<> unlazy = vtx::getattr_or(natsorted, vtx::name<"unlazy">(), py::handle());
    if (unlazy) target = vtx::call(unlazy);
    if (target.ptr() != natsort_function()) return vtx::call(target, {iterable.ptr()});
    Ref<py::list> items = to_list(iterable);
    bool plain = true;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); plain && i < n; ++i)
        plain = plain_text(PyList_GET_ITEM(items.ptr(), i));
    if (plain) {
        if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
        return items;
    }
    // natsort sorts what iterating gives, so the items taken stand for the
    // iterable, which is not walked twice.
    return vtx::call(target, {items.ptr()});
}

// The hard keywords of the running interpreter, copied at import.
std::vector<std::string>* keywords = nullptr;

// Recognises annotation texts made of names, attribute access, subscripts and
// "|" unions ("float", "pathlib.Path", "float | None", "dict[str, list[int]]"):
// valid expressions that are never literals, so `ast.literal_eval` can only
// refuse them with ValueError. Anything else (a bare None, True or False, other
// keywords, other syntax, non-ASCII text) is left to the parser.
class TypeText {
public:
    explicit TypeText(std::string_view text) : text_(text) {}

    bool never_literal() {
        skip_space();
        bool compound = false;
        if (!expression(compound)) return false;
        skip_space();
        return pos_ == text_.size() && (compound || !bare_constant_);
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    bool name() {
        size_t start = pos_;
        auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
        if (pos_ >= text_.size() || !head(text_[pos_])) return false;
        while (pos_ < text_.size() && (head(text_[pos_]) || (text_[pos_] >= '0' && text_[pos_] <= '9'))) ++pos_;
        last_name_ = text_.substr(start, pos_ - start);
        return true;
    }

    bool is_keyword(std::string_view word) const {
        for (const std::string& k : *keywords)
            if (word == k) return true;
        return false;
    }

    // dotted name, then subscripts; sets `compound` when it is more than one name
    bool primary(bool& compound) {
        skip_space();
        if (!name()) return false;
        bool constant = last_name_ == "None" || last_name_ == "True" || last_name_ == "False";
        if (is_keyword(last_name_) && !constant) return false;
        bool single = true;
        while (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!name() || is_keyword(last_name_)) return false;
            single = false;
        }
        skip_space();
        while (pos_ < text_.size() && text_[pos_] == '[') {
            ++pos_;
            single = false;
            bool inner = false;
            if (!expression(inner)) return false;
            skip_space();
            while (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                if (!expression(inner)) return false;
                skip_space();
            }
            if (pos_ >= text_.size() || text_[pos_] != ']') return false;
            ++pos_;
            skip_space();
        }
        if (!single) compound = true;
        if (single && constant) bare_constant_ = true;
        return true;
    }

    bool expression(bool& compound) {
        if (!primary(compound)) return false;
        skip_space();
        while (pos_ < text_.size() && text_[pos_] == '|') {
            ++pos_;
            compound = true;
            if (!primary(compound)) return false;
            skip_space();
        }
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string_view last_name_;
    bool bare_constant_ = false;
};

// Longer texts go to the parser: short ones stay far below its nesting limit
// and the depth at which building the syntax tree gives up.
constexpr Py_ssize_t kShortText = 100;

bool names_only(py::handle text) {
    if (!keywords || !PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    if (PyUnicode_GET_LENGTH(text.ptr()) > kShortText) return false;
    std::string_view view(reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr())),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    return TypeText(view).never_literal();
}

// ast.literal_eval(text); a text that cannot be a literal gives `fallback`
// (as the ValueError it raises would).
Ref<> literal_or(py::handle text, py::handle fallback, bool fast) {
    if (fast && names_only(text)) {
        // The parse skipped here would have raised this audit event, with the
        // text as literal_eval hands it on.
        std::string_view view(reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr())),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        std::string source(view.substr(std::min(view.find_first_not_of(" \t"), view.size())));
        if (PySys_Audit("compile", "yO", source.c_str(), vtx::name<"<unknown>">()) < 0) throw py::error_already_set();
        return Ref<>::borrow(fallback.ptr());
    }
    Ref<> ast = vtx::global<"ast">();
    Ref<> literal_eval = vtx::attr<"literal_eval">(ast);
    // Through the C API: a C++ exception per refused text would cost more than the parse.
    PyObject* value = PyObject_CallOneArg(literal_eval.ptr(), text.ptr());
    if (value) return Ref<>::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref<>::borrow(fallback.ptr());
}

// ---------------------------------------------------------------------------
// Values and types of cell parameters
// ---------------------------------------------------------------------------

Ref<> try_float(py::handle v) {
    PyObject* result = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), v.ptr());
    if (result) return Ref<>::steal(result);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return Ref<>::borrow(v.ptr());
}

Ref<> call_try_float(py::handle v, bool fast) {
    return call_own<"_try_float">(fast, [&] { return try_float(v); }, v);
}

bool callable_inside(py::handle obj) {
    PyObject* o = obj.ptr();
    bool dict = PyDict_Check(o);
    if (!dict && !PyList_Check(o) && !PyTuple_Check(o)) return is_callable(obj);
    vtx::Depth guard(" while looking for callables");
    // Python's own iterators, also over exact containers: a value that runs
    // code while it is looked into may change the container being walked.
    Ref<> values = dict ? vtx::call_method(obj, vtx::name<"values">()) : Ref<>::borrow(o);
    Ref<> iterator = vtx::iterate(values);
    while (Ref<> value = vtx::next_item(iterator))
        if (callable_inside(value)) return true;
    return false;
}

bool call_callable_inside(py::handle obj, bool fast) {
    return truthy(call_own<"_callable_inside">(fast, [&] { return bool_object(callable_inside(obj)); }, obj));
}

// A type that says more than "anything": not type, object, NoneType or None.
bool meaningful(py::handle t, py::handle none_type) {
    return compare(t, builtin(PyType_Type), Py_NE) && compare(t, builtin(PyBaseObject_Type), Py_NE) &&
           compare(t, none_type, Py_NE) && compare(t, Py_None, Py_NE);
}

Ref<> get_type(py::handle annotation, py::handle default_, bool fast) {
    Ref<> default_type;
    if (PyUnicode_Check(default_.ptr()) || PyBool_Check(default_.ptr()))
        default_type = type_of(default_);
    else
        default_type = type_of(call_try_float(default_, fast));

    Ref<> none_type = vtx::global<"NoneType">();
    Ref<> annot = Ref<>::borrow(annotation.ptr());
    if (PyUnicode_Check(annot.ptr())) annot = literal_or(annot, none_type, fast);
    Ref<> annot_type = annot;
    if (vtx::is_instance(annot, vtx::global<"UnionType">())) {
        annot_type = none_type;
        Ref<> args = vtx::attr<"__args__">(annot);
        Ref<> iterator = vtx::iterate(args);
        while (Ref<> arg = vtx::next_item(iterator)) {
            if (is_callable(arg)) {
                annot_type = arg;
                break;
            }
        }
    }
    for (PyTypeObject* t : {&PyLong_Type, &PyFloat_Type, &PyBool_Type})
        if (equal(annot_type, builtin(*t))) return annot_type;

    if (meaningful(default_type, none_type)) return default_type;
    if (meaningful(annot_type, none_type)) return annot_type;
    return vtx::none();
}

Ref<> call_get_type(py::handle annot, py::handle default_, bool fast) {
    return call_own<"_get_type">(fast, [&] { return get_type(annot, default_, fast); }, annot, default_);
}

// {key: value}: the schema's nested clauses are one-key dicts.
Ref<py::dict> one_key(PyObject* key, py::handle value) {
    Ref<py::dict> d;
    put(d, key, value);
    return d;
}

Ref<py::dict> convert_type(py::handle t) {
    if (equal(t, builtin(PyFloat_Type)) || equal(t, builtin(PyLong_Type)))
        return one_key(vtx::name<"type">(), vtx::name<"number">());
    if (t.ptr() == builtin(PyBool_Type).ptr()) return one_key(vtx::name<"type">(), vtx::name<"boolean">());
    if (t.ptr() == builtin(PyUnicode_Type).ptr()) return one_key(vtx::name<"type">(), vtx::name<"string">());
    Ref<py::dict> d;
    Ref<py::list> any_of;
    any_of.append(one_key(vtx::name<"type">(), vtx::name<"number">()));
    any_of.append(one_key(vtx::name<"type">(), vtx::name<"string">()));
    put(d, vtx::name<"anyOf">(), any_of);
    return d;
}

Ref<> call_convert_type(py::handle t, bool fast) {
    return call_own<"_convert_type">(fast, [&] { return convert_type(t); }, t);
}

// ---------------------------------------------------------------------------
// Cross-sections
// ---------------------------------------------------------------------------

[[noreturn]] void invalid_cross_section(PyObject* type, py::handle value) {
    vtx::raise_text(type, concat("Invalid cross section: ", formatted(value)));
}

Ref<> check_cross_section(py::handle given) {
    Ref<> tessaly = vtx::call(vtx::global<"get_tessaly">());
    Ref<> cross_section = Ref<>::borrow(given.ptr());
    if (PyUnicode_Check(cross_section.ptr())) {
        if (contains(vtx::attr<"cross_sections">(tessaly), cross_section))
            return vtx::declared_result(cross_section, vtx::Exact::Str);
        invalid_cross_section(PyExc_ValueError, cross_section);
    }
    Ref<> cross_section_type = vtx::attr<"CrossSection">(vtx::global<"bv">());
    if (!vtx::is_instance(cross_section, cross_section_type)) {
        if (!PyDict_Check(cross_section.ptr())) invalid_cross_section(PyExc_TypeError, cross_section);
        Ref<py::dict> kwargs;
        if (PyDict_Merge(kwargs.ptr(), cross_section.ptr(), 1) < 0) throw py::error_already_set();
        cross_section = vtx::call_with_kwargs(cross_section_type, {}, kwargs.ptr());
    }
    Ref<py::list> entries = items_of(vtx::attr<"cross_sections">(tessaly));
    for (py::handle entry_item : entries) {
        auto [name, entry] = unpack2(entry_item);
        Ref<> xs = is_callable(entry) ? vtx::call(entry) : entry;
        // Both sides read afresh for every entry, the argument's first.
        Ref<py::tuple> sections = vtx::to_tuple(vtx::attr<"sections">(cross_section));
        if (equal(sections, vtx::to_tuple(vtx::attr<"sections">(xs))))
            return vtx::declared_result(name, vtx::Exact::Str);
    }
    invalid_cross_section(PyExc_ValueError, cross_section);
}

// ---------------------------------------------------------------------------
// Cell settings and their schema clauses
// ---------------------------------------------------------------------------

Ref<py::dict> get_component_settings(py::handle component, bool fast) {
    vtx::check_str(component, "component");
    Ref<> tessaly = vtx::call(vtx::global<"get_tessaly">());
    Ref<> cells = vtx::attr<"cells">(tessaly);
    Ref<> func = vtx::call_method(cells, vtx::name<"get">(), {component.ptr(), Py_None});
    if (func.is_none()) return {};

    Ref<> inspect = vtx::global<"inspect">();
    Ref<> signature = vtx::call_method(inspect, vtx::name<"signature">(), {func.ptr()});
    Ref<> empty = vtx::attr<"empty">(vtx::attr<"Parameter">(inspect));
    Ref<> path_type = vtx::attr<"Path">(vtx::global<"pathlib">());

    Ref<py::dict> kept;
    Ref<py::list> parameters = items_of(vtx::attr<"parameters">(signature));
    for (py::handle entry : parameters) {
        auto [name, parameter] = unpack2(entry);
        Ref<> default_ = vtx::attr<"default">(parameter);
        if (equal(default_, empty)) continue;
        if (call_callable_inside(default_, fast)) continue;
        if (equal(name, vtx::name<"info">()) || equal(name, vtx::name<"post_process">())) continue;

        if (equal(name, vtx::name<"cross_section">())) {
            PyObject* name_found = PyObject_CallOneArg(vtx::global<"_check_cross_section">().ptr(), default_.ptr());
            if (name_found) {
                default_ = Ref<>::steal(name_found);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                default_ = call_try_float(default_, fast);
            }
        } else if (vtx::is_instance(default_, path_type)) {
            default_ = vtx::str_of(default_);
        } else {
            default_ = call_try_float(default_, fast);
        }

        Ref<> value_type = call_get_type(vtx::attr<"annotation">(parameter), default_, fast);
        if (is_callable(value_type)) {
            PyObject* converted = PyObject_CallOneArg(value_type.ptr(), default_.ptr());
            if (converted) {
                default_ = Ref<>::steal(converted);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        Ref<> pair = vtx::steal(PyTuple_Pack(2, default_.ptr(), value_type.ptr()));
        put(kept, name, pair);
    }

    Ref<py::dict> result;
    Ref<> names = natural_sorted(to_list(kept), fast);
    Ref<> iterator = vtx::iterate(names);
    while (Ref<> name = vtx::next_item(iterator)) put(result, name, vtx::item(kept, name));
    return result;
}

Ref<> call_get_component_settings(py::handle component, bool fast) {
    return call_own<"_get_component_settings">(
        fast, [&] { return get_component_settings(component, fast); }, component);
}

Ref<py::dict> create_if_condition(py::handle component, bool fast) {
    vtx::check_str(component, "component");
    Ref<> settings = call_get_component_settings(component, fast);
    Ref<py::dict> properties;
    Ref<py::list> entries = items_of(settings);
    for (py::handle entry : entries) {
        auto [name, pair] = unpack2(entry);
        auto [default_, value_type] = unpack2(pair);
        Ref<py::dict> property;
        put(property, vtx::name<"description">(), name);
        if (!default_.is_none()) put(property, vtx::name<"default">(), default_);
        Ref<> frag = call_convert_type(value_type, fast);
        if (PyDict_Update(property.ptr(), frag.ptr()) < 0) throw py::error_already_set();
        put(properties, name, property);
    }

    Ref<py::dict> settings_schema;
    put(settings_schema, vtx::name<"type">(), vtx::name<"object">());
    put(settings_schema, vtx::name<"additionalProperties">(), Py_False);
    put(settings_schema, vtx::name<"properties">(), properties);

    Ref<py::dict> clause;
    Ref<py::dict> component_const = one_key(vtx::name<"component">(), one_key(vtx::name<"const">(), component));
    put(clause, vtx::name<"if">(), one_key(vtx::name<"properties">(), component_const));
    Ref<py::dict> settings_then = one_key(vtx::name<"settings">(), settings_schema);
    put(clause, vtx::name<"then">(), one_key(vtx::name<"properties">(), settings_then));
    return clause;
}

Ref<> call_create_if_condition(py::handle component, bool fast) {
    return call_own<"_create_if_condition">(fast, [&] { return create_if_condition(component, fast); }, component);
}

// ---------------------------------------------------------------------------
// The base document
// ---------------------------------------------------------------------------

Ref<> load_base_schema() {
    Ref<> path = vtx::global<"VTX_DIR">();
    for (const char* part : {"assets", "json", "base_schema.json"}) path = vtx::join_path(path, vtx::text(part));
    Ref<> data = vtx::call_method(path, vtx::name<"read_bytes">());
    Ref<> loaded = vtx::call_method(vtx::global<"orjson">(), vtx::name<"loads">(), {data.ptr()});
    return vtx::declared_result(loaded, vtx::Exact::Dict);
}

Ref<> get_base_schema(bool fast) {
    Ref<> tessaly = vtx::call(vtx::global<"get_tessaly">());
    Ref<> schema = call_own<"_load_base_schema">(fast, [] { return load_base_schema(); });

    Ref<py::list> callable_names;
    Ref<py::list> cells = items_of(vtx::attr<"cells">(tessaly));
    for (py::handle entry : cells) {
        auto [name, func] = unpack2(entry);
        if (is_callable(func)) callable_names.append(name);
    }
    Ref<> names = natural_sorted(callable_names, fast);
    set_item(first_alternative(schema, "component"), vtx::name<"enum">(), names);

    Ref<> cross_sections = natural_sorted(vtx::attr<"cross_sections">(tessaly), fast);
    set_item(first_alternative(schema, "cross_section"), vtx::name<"enum">(), cross_sections);

    Ref<py::list> clauses;
    Ref<> iterator = vtx::iterate(names);
    while (Ref<> name = vtx::next_item(iterator)) clauses.append(call_create_if_condition(name, fast));
    Ref<> all_of = vtx::item(vtx::item(vtx::item(schema, "definitions"), "instance"), "allOf");
    vtx::call_method(all_of, vtx::name<"extend">(), {clauses.ptr()});
    return vtx::declared_result(schema, vtx::Exact::Dict);
}

Ref<> call_get_base_schema(bool fast) {
    return call_own<"get_base_schema">(fast, [fast] { return get_base_schema(fast); });
}

// ---------------------------------------------------------------------------
// One netlist's instance ports, port directions
// ---------------------------------------------------------------------------

Ref<> get_component_name(py::handle component_dict, py::handle default_) {
    vtx::check_str(default_, "default");
    if (PyUnicode_Check(component_dict.ptr()))
        return vtx::declared_result(Ref<>::borrow(component_dict.ptr()), vtx::Exact::Str);
    Ref<> name = vtx::call_method(component_dict, vtx::name<"get">(), {vtx::name<"component">(), default_.ptr()});
    return vtx::declared_result(name, vtx::Exact::Str);
}

Ref<> call_get_component_name(py::handle entry, bool fast) {
    return call_own<"_get_component_name">(fast, [&] { return get_component_name(entry, vtx::name<"">()); }, entry);
}

// `low < o < high`, as Python chains it.
bool between(py::handle o, long low, long high) {
    Ref<> low_bound = vtx::steal(PyLong_FromLong(low));
    if (!compare(low_bound, o, Py_LT)) return false;
    Ref<> high_bound = vtx::steal(PyLong_FromLong(high));
    return compare(o, high_bound, Py_LT);
}

// `kwargs` is null when there are none.
Ref<py::dict> get_ports(py::handle comp, py::handle kwargs) {
    vtx::check_str(comp, "comp");
    Ref<> tessaly = vtx::call(vtx::global<"get_tessaly">());
    Ref<py::dict> settings;
    if (kwargs && PyDict_Update(settings.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    Ref<> get_component = vtx::attr<"get_component">(tessaly);
    Ref<> component = vtx::call_with_kwargs(get_component, {comp.ptr()}, settings.ptr());

    // The named ports, and their names, in the component's order.
    Ref<py::list> named, names;
    Ref<> ports = vtx::iterate(vtx::attr<"ports">(component));
    while (Ref<> port = vtx::next_item(ports)) {
        Ref<> name = vtx::attr<"name">(port);
        if (name.is_none()) continue;
        named.append(port);
        names.append(name);
    }

    Ref<> full_turn = vtx::steal(PyLong_FromLong(360));
    Ref<py::dict> result;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(named.ptr()); i < n; ++i) {
        Ref<> orientation = vtx::attr<"orientation">(PyList_GET_ITEM(named.ptr(), i));
        Ref<> o = vtx::steal(PyNumber_Remainder(orientation.ptr(), full_turn.ptr()));
        PyObject* direction;
        if (between(o, 45, 135))
            direction = vtx::name<"n">();
        else if (between(o, 135, 225))
            direction = vtx::name<"w">();
        else if (between(o, 225, 315))
            direction = vtx::name<"s">();
        else
            direction = vtx::name<"e">();
        put(result, PyList_GET_ITEM(names.ptr(), i), direction);
    }
    return result;
}

Ref<> call_get_ports(py::handle comp, bool fast) {
    return call_own<"get_ports">(fast, [&] { return get_ports(comp, py::handle()); }, comp);
}

Ref<> wirepull_schema(py::handle netlist) {
    vtx::check_dict(netlist, "netlist");
    bool fast = vtx::fast_road();
    Ref<> schema = call_get_base_schema(fast);

    Ref<py::dict> ports;
    Ref<py::list> instances = items_of(vtx::item(netlist, "instances"));
    for (py::handle entry : instances) {
        auto [name, instance] = unpack2(entry);
        Ref<> component = call_get_component_name(instance, fast);
        put(ports, name, call_get_ports(component, fast));
    }
    Ref<> flat = vtx::call_method(vtx::global<"sporle">(), vtx::name<"flatten_dict">(), {ports.ptr(), vtx::name<",">()},
                                  vtx::kwnames<"sep">());
    Ref<> instance_ports = natural_sorted(flat, fast);
    set_item(first_alternative(schema, "instanceport"), vtx::name<"enum">(), instance_ports);

    Ref<py::dict> links;
    Ref<> iterator = vtx::iterate(instance_ports);
    while (Ref<> port = vtx::next_item(iterator))
        put(links, port, one_key(vtx::name<"$ref">(), vtx::name<"#/definitions/instanceport">()));
    set_item(vtx::item(vtx::item(schema, "definitions"), "links"), vtx::name<"properties">(), links);
    return vtx::declared_result(schema, vtx::Exact::Dict);
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// The directory of this module's own file, links resolved.
Ref<> own_directory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&own_directory), &info) || !info.dli_fname)
        vtx::raise(PyExc_ImportError, "vantorix.core.schema: cannot find the module's own file");
    Ref<> file = vtx::steal(PyUnicode_DecodeFSDefault(info.dli_fname));
    Ref<> path = vtx::call_method(vtx::import("pathlib"), vtx::name<"Path">(), {file.ptr()});
    Ref<> resolved = vtx::call_method(path, vtx::name<"resolve">());
    return vtx::attr<"parent">(resolved);
}

// The bound helpers: each asks for the fast road when it is called.
Ref<py::dict> create_if_condition_body(py::handle component) {
    return create_if_condition(component, vtx::fast_road());
}
Ref<py::dict> get_component_settings_body(py::handle component) {
    return get_component_settings(component, vtx::fast_road());
}
Ref<> get_type_body(py::handle annot, py::handle default_) { return get_type(annot, default_, vtx::fast_road()); }
Ref<py::dict> get_ports_body(py::handle comp, const py::kwargs& kwargs) { return get_ports(comp, kwargs); }

constexpr const char* kModuleDoc = "The JSON Schema of schematic netlists and the port directions of components.";

constexpr const char* kGetPortsDoc =
    "Get the ports from a component.\n"
    "\n"
    "Args:\n"
    "    comp: Name of the component to get ports from.\n"
    "    **kwargs: Additional keyword arguments.\n"
    "\n"
    "Returns:\n"
    "    A dictionary mapping port names to their directions.";

}  // namespace

VTX_MODULE(schema, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;
    m.attr("__all__") = vtx::texts({"get_base_schema", "wirepull_schema", "get_ports"});

    m.attr("ast") = vtx::import("ast");
    m.attr("inspect") = vtx::import("inspect");
    Ref<> pathlib = vtx::import("pathlib");
    m.attr("pathlib") = pathlib;
    m.attr("Path") = vtx::attr<"Path">(pathlib);
    m.attr("suppress") = vtx::attr<"suppress">(vtx::import("contextlib"));
    m.attr("cache") = vtx::attr<"cache">(vtx::import("functools"));
    Ref<> types = vtx::import("types");
    m.attr("NoneType") = vtx::attr<"NoneType">(types);
    m.attr("UnionType") = vtx::attr<"UnionType">(types);
    Ref<> any = vtx::attr<"Any">(vtx::import("typing"));
    m.attr("TYPE_CHECKING") = py::handle(Py_False);
    m.attr("Any") = any;
    Ref<> schema_key = vtx::steal(PyTuple_Pack(2, builtin(PyUnicode_Type).ptr(), any.ptr()));
    m.attr("Schema") = vtx::call_method(builtin(PyDict_Type), vtx::name<"__class_getitem__">(), {schema_key.ptr()});

    Ref<> cwd = own_directory();
    m.attr("CWD") = cwd;
    m.attr("VTX_DIR") = vtx::attr<"parent">(cwd);

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("orjson") = vtx::lazy_import("orjson");
    m.attr("sporle") = vtx::lazy_import("sporle");
    m.attr("natsorted") = vtx::lazy_import("natsort", "natsorted");
    m.attr("get_tessaly") = vtx::lazy_import("vantorix.core.tessaly", "get_tessaly");

    vtx::def(m, "get_base_schema", "()", "Get base netlist schema.", [] { return get_base_schema(vtx::fast_road()); });
    vtx::def(m, "_load_base_schema", "()", nullptr, &load_base_schema);
    vtx::def(m, "_create_if_condition", "(component)", nullptr, &create_if_condition_body, py::arg("component"));
    vtx::def(m, "_get_component_settings", "(component)", nullptr, &get_component_settings_body, py::arg("component"));
    vtx::def(m, "_get_type", "(annot, default)", nullptr, &get_type_body, py::arg("annot"), py::arg("default"));
    vtx::def_cached(m, "_check_cross_section", "(cross_section)", nullptr, std::nullopt, &check_cross_section,
                    py::arg("cross_section"));
    vtx::def(m, "_convert_type", "(t)", nullptr, &convert_type, py::arg("t"));
    vtx::def(m, "_callable_inside", "(obj)", nullptr, &callable_inside, py::arg("obj"));
    vtx::def(m, "_try_float", "(v)", nullptr, &try_float, py::arg("v"));
    vtx::def(m, "wirepull_schema", "(netlist)", "Get the schema for a specific netlist.", &wirepull_schema,
             py::arg("netlist"));
    vtx::def(m, "get_ports", "(comp, **kwargs)", kGetPortsDoc, &get_ports_body, py::arg("comp"));
    vtx::def(m, "_get_component_name", "(component_dict, default='')", nullptr, &get_component_name,
             py::arg("component_dict"), py::arg("default") = "");

    keywords = new std::vector<std::string>();
    Ref<> words = vtx::iterate(vtx::attr<"kwlist">(vtx::import("keyword")));
    while (Ref<> word = vtx::next_item(words)) keywords->push_back(word.cast<std::string>());

    // Last: what the C++ bodies stand in for, once everything is bound.
    vtx::declare_fast_road(
        m, {"get_base_schema", "_load_base_schema", "_create_if_condition", "_get_component_settings", "_get_type",
            "_convert_type", "_callable_inside", "_try_float", "_get_component_name", "get_ports", "natsorted", "ast",
            "ast.literal_eval", "ast.parse"});
}
