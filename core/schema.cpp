// vantorix.core.schema: the JSON Schema of schematic netlists for the active
// fabkit (cell names, cross-section names, the settings each cell accepts),
// the instance ports of one netlist, and the directions of a component's ports.
//
// Module-level names are read at call time, so replacing one in a test changes
// what the module does. The private helpers are called through their module
// names too; while none of the names in `_FAST_ROAD` has been replaced, the C++
// bodies are called directly, which saves a Python call per cell parameter.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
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
using vtx::to_list;
using vtx::truthy;
using vtx::unpack2;

// Calls the module function `Name` as module code does, by its name at call
// time; on the fast road the C++ body runs directly instead of through Python.
// `fast` is vtx::fast_road() as the calling module function found it on entry:
// asked once per call, since a check per helper call costs more than the
// Python call it saves on a cell parameter.
template <vtx::literal Name, typename Direct, typename... Args>
py::object call_own(bool fast, Direct direct, Args... args) {
    if (fast) return direct();
    return vtx::global<Name>()(args...);
}

bool is_callable(py::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }

py::handle builtin(PyTypeObject& type) { return py::handle(reinterpret_cast<PyObject*>(&type)); }

void set_item(py::handle obj, const char* key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), py::str(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// schema["definitions"][name]["anyOf"][0]: where the enumerations go.
py::object first_alternative(py::handle schema, const char* name) {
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
    PyObject* module = PyImport_GetModule(py::str("natsort.natsort").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::object owner = py::reinterpret_steal<py::object>(module);
    if (!PyModule_Check(owner.ptr())) return nullptr;  // blocked (None) or replaced
    return vtx::dict_get(PyModule_GetDict(owner.ptr()), vtx::name<"natsorted">());
}

// natsorted(iterable) through the module's name. Parameter names rarely hold
// digits, and without digits natural order is plain text order: those lists
// are sorted here, but only once the name's proxy has resolved (so a missing
// natsort fails the same way) to natsort's own function.
py::object natural_sorted(py::handle iterable, bool fast) {
    py::object natsorted = vtx::global<"natsorted">();
    if (!fast) return natsorted(iterable);
    // The resolution a call of the proxy makes first, with its errors. When
    // another module resolved the shared proxy before this one was imported,
    // the name holds natsort's function itself.
    py::object target = natsorted;
    py::object unlazy = vtx::getattr_or(natsorted, vtx::name<"unlazy">(), py::handle());
    if (unlazy) target = unlazy();
    if (target.ptr() != natsort_function()) return target(iterable);
    py::list items = to_list(iterable);
    bool plain = true;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); plain && i < n; ++i)
        plain = plain_text(PyList_GET_ITEM(items.ptr(), i));
    if (plain) {
        if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
        return items;
    }
    // natsort sorts what iterating gives, so the items taken stand for the
    // iterable, which is not walked twice.
    return target(items);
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
py::object literal_or(py::handle text, py::handle fallback, bool fast) {
    if (fast && names_only(text)) {
        // The parse skipped here would have raised this audit event, with the
        // text as literal_eval hands it on.
        std::string_view view(reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr())),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        std::string source(view.substr(std::min(view.find_first_not_of(" \t"), view.size())));
        if (PySys_Audit("compile", "yO", source.c_str(), py::str("<unknown>").ptr()) < 0) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    py::object literal_eval = vtx::global<"ast">().attr("literal_eval");
    // Through the C API: a C++ exception per refused text would cost more than the parse.
    PyObject* value = PyObject_CallOneArg(literal_eval.ptr(), text.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// ---------------------------------------------------------------------------
// Values and types of cell parameters
// ---------------------------------------------------------------------------

py::object try_float(py::handle v) {
    PyObject* result = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), v.ptr());
    if (result) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(v);
}

py::object call_try_float(py::handle v, bool fast) {
    return call_own<"_try_float">(fast, [&] { return try_float(v); }, v);
}

bool callable_inside_rec(py::handle obj) {
    PyObject* o = obj.ptr();
    bool dict = PyDict_Check(o);
    if (!dict && !PyList_Check(o) && !PyTuple_Check(o)) return is_callable(obj);
    vtx::Depth guard(" while looking for callables");
    // Python's own iterators, also over exact containers: a value that runs
    // code while it is looked into may change the container being walked.
    py::object values = dict ? obj.attr("values")() : py::reinterpret_borrow<py::object>(obj);
    for (auto value : py::iter(values))
        if (callable_inside_rec(value)) return true;
    return false;
}

bool callable_inside(py::object obj) { return callable_inside_rec(obj); }

bool call_callable_inside(py::handle obj, bool fast) {
    return truthy(call_own<"_callable_inside">(fast, [&] { return py::bool_(callable_inside_rec(obj)); }, obj));
}

py::object get_type(py::object annot, py::object default_, bool fast) {
    py::object default_type;
    if (PyUnicode_Check(default_.ptr()) || PyBool_Check(default_.ptr()))
        default_type = py::type::of(default_);
    else
        default_type = py::type::of(call_try_float(default_, fast));

    py::object none_type = vtx::global<"NoneType">();
    if (PyUnicode_Check(annot.ptr())) annot = literal_or(annot, none_type, fast);
    py::object annot_type = annot;
    if (vtx::is_instance(annot, vtx::global<"UnionType">())) {
        annot_type = none_type;
        py::object args = annot.attr("__args__");
        for (auto arg : py::iter(args)) {
            if (is_callable(arg)) {
                annot_type = py::reinterpret_borrow<py::object>(arg);
                break;
            }
        }
    }
    for (PyTypeObject* t : {&PyLong_Type, &PyFloat_Type, &PyBool_Type})
        if (equal(annot_type, builtin(*t))) return annot_type;

    auto meaningful = [&](py::handle t) {
        return compare(t, builtin(PyType_Type), Py_NE) && compare(t, builtin(PyBaseObject_Type), Py_NE) &&
               compare(t, none_type, Py_NE) && compare(t, py::none(), Py_NE);
    };
    if (meaningful(default_type)) return default_type;
    if (meaningful(annot_type)) return annot_type;
    return py::none();
}

py::object call_get_type(py::handle annot, py::handle default_, bool fast) {
    return call_own<"_get_type">(
        fast,
        [&] {
            return get_type(py::reinterpret_borrow<py::object>(annot), py::reinterpret_borrow<py::object>(default_),
                            fast);
        },
        annot, default_);
}

py::dict fragment(const char* type) {
    py::dict d;
    d["type"] = py::str(type);
    return d;
}

py::dict convert_type(py::object t) {
    if (equal(t, builtin(PyFloat_Type)) || equal(t, builtin(PyLong_Type))) return fragment("number");
    if (t.ptr() == builtin(PyBool_Type).ptr()) return fragment("boolean");
    if (t.ptr() == builtin(PyUnicode_Type).ptr()) return fragment("string");
    py::dict d;
    py::list any_of;
    any_of.append(fragment("number"));
    any_of.append(fragment("string"));
    d["anyOf"] = any_of;
    return d;
}

py::object call_convert_type(py::handle t, bool fast) {
    return call_own<"_convert_type">(fast, [&] { return convert_type(py::reinterpret_borrow<py::object>(t)); }, t);
}

// ---------------------------------------------------------------------------
// Cross-sections
// ---------------------------------------------------------------------------

[[noreturn]] void invalid_cross_section(PyObject* type, py::handle value) {
    vtx::raise_text(type, concat("Invalid cross section: ", formatted(value)));
}

py::object check_cross_section(py::object cross_section) {
    py::object tessaly = vtx::global<"get_tessaly">()();
    if (PyUnicode_Check(cross_section.ptr())) {
        if (contains(tessaly.attr("cross_sections"), cross_section))
            return vtx::declared_result(cross_section, vtx::Exact::Str);
        invalid_cross_section(PyExc_ValueError, cross_section);
    }
    py::object cross_section_type = vtx::global<"bv">().attr("CrossSection");
    if (!vtx::is_instance(cross_section, cross_section_type)) {
        if (!PyDict_Check(cross_section.ptr())) invalid_cross_section(PyExc_TypeError, cross_section);
        py::dict kwargs;
        if (PyDict_Merge(kwargs.ptr(), cross_section.ptr(), 1) < 0) throw py::error_already_set();
        cross_section = vtx::steal(PyObject_Call(cross_section_type.ptr(), py::tuple().ptr(), kwargs.ptr()));
    }
    for (auto entry_item : items_of(tessaly.attr("cross_sections"))) {
        auto [name, entry] = unpack2(entry_item);
        py::object xs = is_callable(entry) ? entry() : entry;
        // Both sides read afresh for every entry, the argument's first.
        py::object sections = vtx::to_tuple(cross_section.attr("sections"));
        if (equal(sections, vtx::to_tuple(xs.attr("sections")))) return vtx::declared_result(name, vtx::Exact::Str);
    }
    invalid_cross_section(PyExc_ValueError, cross_section);
}

// ---------------------------------------------------------------------------
// Cell settings and their schema clauses
// ---------------------------------------------------------------------------

py::dict get_component_settings(py::object component, bool fast) {
    vtx::check_str(component, "component");
    py::object tessaly = vtx::global<"get_tessaly">()();
    py::object func = tessaly.attr("cells").attr("get")(component, py::none());
    if (func.is_none()) return py::dict();

    py::object inspect = vtx::global<"inspect">();
    py::object signature = inspect.attr("signature")(func);
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::object path_type = vtx::global<"pathlib">().attr("Path");
    py::str info("info"), post_process("post_process"), cross_section("cross_section");

    py::dict kept;
    for (auto entry : items_of(signature.attr("parameters"))) {
        auto [name, parameter] = unpack2(entry);
        py::object default_ = parameter.attr("default");
        if (equal(default_, empty)) continue;
        if (call_callable_inside(default_, fast)) continue;
        if (equal(name, info) || equal(name, post_process)) continue;

        if (equal(name, cross_section)) {
            PyObject* name_found = PyObject_CallOneArg(vtx::global<"_check_cross_section">().ptr(), default_.ptr());
            if (name_found) {
                default_ = py::reinterpret_steal<py::object>(name_found);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                default_ = call_try_float(default_, fast);
            }
        } else {
            default_ = vtx::is_instance(default_, path_type) ? py::object(py::str(default_))
                                                             : call_try_float(default_, fast);
        }

        py::object value_type = call_get_type(parameter.attr("annotation"), default_, fast);
        if (is_callable(value_type)) {
            PyObject* converted = PyObject_CallOneArg(value_type.ptr(), default_.ptr());
            if (converted) {
                default_ = py::reinterpret_steal<py::object>(converted);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        kept[name] = py::make_tuple(default_, value_type);
    }

    py::dict result;
    py::object names = natural_sorted(to_list(kept), fast);
    for (auto name : names) result[name] = kept[name];
    return result;
}

py::object call_get_component_settings(py::handle component, bool fast) {
    return call_own<"_get_component_settings">(
        fast, [&] { return get_component_settings(py::reinterpret_borrow<py::object>(component), fast); }, component);
}

// {key: value}: the schema's nested clauses are one-key dicts.
py::dict one_key(const char* key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

py::dict create_if_condition(py::object component, bool fast) {
    vtx::check_str(component, "component");
    py::object settings = call_get_component_settings(component, fast);
    py::dict properties;
    for (auto entry : items_of(settings)) {
        auto [name, pair] = unpack2(entry);
        auto [default_, value_type] = unpack2(pair);
        py::dict property;
        property["description"] = name;
        if (!default_.is_none()) property["default"] = default_;
        py::object frag = call_convert_type(value_type, fast);
        if (PyDict_Update(property.ptr(), frag.ptr()) < 0) throw py::error_already_set();
        properties[name] = property;
    }

    py::dict settings_schema;
    settings_schema["type"] = py::str("object");
    settings_schema["additionalProperties"] = py::bool_(false);
    settings_schema["properties"] = properties;

    py::dict clause;
    clause["if"] = one_key("properties", one_key("component", one_key("const", component)));
    clause["then"] = one_key("properties", one_key("settings", settings_schema));
    return clause;
}

py::object call_create_if_condition(py::handle component, bool fast) {
    return call_own<"_create_if_condition">(
        fast, [&] { return create_if_condition(py::reinterpret_borrow<py::object>(component), fast); }, component);
}

// ---------------------------------------------------------------------------
// The base document
// ---------------------------------------------------------------------------

py::object load_base_schema() {
    py::object path = vtx::global<"VTX_DIR">();
    for (const char* part : {"assets", "json", "base_schema.json"}) path = vtx::join_path(path, py::str(part));
    py::object data = path.attr("read_bytes")();
    return vtx::declared_result(vtx::global<"orjson">().attr("loads")(data), vtx::Exact::Dict);
}

py::object get_base_schema(bool fast) {
    py::object tessaly = vtx::global<"get_tessaly">()();
    py::object schema = call_own<"_load_base_schema">(fast, [] { return load_base_schema(); });

    py::list callable_names;
    for (auto entry : items_of(tessaly.attr("cells"))) {
        auto [name, func] = unpack2(entry);
        if (is_callable(func)) callable_names.append(name);
    }
    py::object names = natural_sorted(callable_names, fast);
    set_item(first_alternative(schema, "component"), "enum", names);

    py::object cross_sections = natural_sorted(tessaly.attr("cross_sections"), fast);
    set_item(first_alternative(schema, "cross_section"), "enum", cross_sections);

    py::list clauses;
    for (auto name : names) clauses.append(call_create_if_condition(name, fast));
    vtx::item(vtx::item(vtx::item(schema, "definitions"), "instance"), "allOf").attr("extend")(clauses);
    return vtx::declared_result(schema, vtx::Exact::Dict);
}

py::object call_get_base_schema(bool fast) {
    return call_own<"get_base_schema">(fast, [fast] { return get_base_schema(fast); });
}

// ---------------------------------------------------------------------------
// One netlist's instance ports, port directions
// ---------------------------------------------------------------------------

py::object get_component_name(py::object component_dict, py::object default_) {
    vtx::check_str(default_, "default");
    if (PyUnicode_Check(component_dict.ptr())) return vtx::declared_result(component_dict, vtx::Exact::Str);
    return vtx::declared_result(component_dict.attr("get")("component", default_), vtx::Exact::Str);
}

py::object call_get_component_name(py::handle entry, bool fast) {
    return call_own<"_get_component_name">(
        fast, [&] { return get_component_name(py::reinterpret_borrow<py::object>(entry), py::str("")); }, entry);
}

// `low < o < high`, as Python chains it.
bool between(py::handle o, long low, long high) {
    return compare(py::int_(low), o, Py_LT) && compare(o, py::int_(high), Py_LT);
}

py::dict get_ports(py::object comp, py::kwargs kwargs) {
    vtx::check_str(comp, "comp");
    py::object tessaly = vtx::global<"get_tessaly">()();
    py::dict settings;
    if (PyDict_Update(settings.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    PyObject* built = PyObject_Call(tessaly.attr("get_component").ptr(), py::make_tuple(comp).ptr(), settings.ptr());
    if (!built) throw py::error_already_set();
    py::object component = py::reinterpret_steal<py::object>(built);

    std::vector<std::pair<py::object, py::object>> named;
    py::object ports = component.attr("ports");
    for (auto port : ports) {
        py::object name = port.attr("name");
        if (!name.is_none()) named.emplace_back(py::reinterpret_borrow<py::object>(port), name);
    }

    py::str north("n"), west("w"), south("s"), east("e");
    py::int_ full_turn(360);
    py::dict result;
    for (auto& [port, name] : named) {
        PyObject* remainder = PyNumber_Remainder(port.attr("orientation").ptr(), full_turn.ptr());
        if (!remainder) throw py::error_already_set();
        py::object o = py::reinterpret_steal<py::object>(remainder);
        if (between(o, 45, 135))
            result[name] = north;
        else if (between(o, 135, 225))
            result[name] = west;
        else if (between(o, 225, 315))
            result[name] = south;
        else
            result[name] = east;
    }
    return result;
}

py::object call_get_ports(py::handle comp, bool fast) {
    return call_own<"get_ports">(
        fast, [&] { return get_ports(py::reinterpret_borrow<py::object>(comp), py::kwargs()); }, comp);
}

py::object wirepull_schema(py::object netlist) {
    vtx::check_dict(netlist, "netlist");
    bool fast = vtx::fast_road();
    py::object schema = call_get_base_schema(fast);

    py::dict ports;
    py::object instances = vtx::item(netlist, "instances");
    for (auto entry : items_of(instances)) {
        auto [name, instance] = unpack2(entry);
        py::object component = call_get_component_name(instance, fast);
        ports[name] = call_get_ports(component, fast);
    }
    py::object flat = vtx::global<"sporle">().attr("flatten_dict")(ports, py::arg("sep") = ",");
    py::object instance_ports = natural_sorted(flat, fast);
    set_item(first_alternative(schema, "instanceport"), "enum", instance_ports);

    py::dict links;
    py::str ref("#/definitions/instanceport");
    for (auto port : instance_ports) {
        py::dict target;
        target["$ref"] = ref;
        links[port] = target;
    }
    set_item(vtx::item(vtx::item(schema, "definitions"), "links"), "properties", links);
    return vtx::declared_result(schema, vtx::Exact::Dict);
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// The directory of this module's own file, links resolved.
py::object own_directory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&own_directory), &info) || !info.dli_fname)
        vtx::raise(PyExc_ImportError, "vantorix.core.schema: cannot find the module's own file");
    PyObject* decoded = PyUnicode_DecodeFSDefault(info.dli_fname);
    if (!decoded) throw py::error_already_set();
    py::object file = py::reinterpret_steal<py::object>(decoded);
    return py::module_::import("pathlib").attr("Path")(file).attr("resolve")().attr("parent");
}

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
    m.attr("__all__") = py::list(py::make_tuple("get_base_schema", "wirepull_schema", "get_ports"));

    m.attr("ast") = py::module_::import("ast");
    m.attr("inspect") = py::module_::import("inspect");
    py::module_ pathlib = py::module_::import("pathlib");
    m.attr("pathlib") = pathlib;
    m.attr("Path") = pathlib.attr("Path");
    m.attr("suppress") = py::module_::import("contextlib").attr("suppress");
    m.attr("cache") = py::module_::import("functools").attr("cache");
    py::module_ types = py::module_::import("types");
    m.attr("NoneType") = types.attr("NoneType");
    m.attr("UnionType") = types.attr("UnionType");
    py::module_ typing = py::module_::import("typing");
    m.attr("TYPE_CHECKING") = py::bool_(false);
    m.attr("Any") = typing.attr("Any");
    m.attr("Schema") =
        builtin(PyDict_Type).attr("__class_getitem__")(py::make_tuple(builtin(PyUnicode_Type), typing.attr("Any")));

    py::object cwd = own_directory();
    m.attr("CWD") = cwd;
    m.attr("VTX_DIR") = cwd.attr("parent");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("bv") = lazy_import("brelvane");
    m.attr("orjson") = lazy_import("orjson");
    m.attr("sporle") = lazy_import("sporle");
    m.attr("natsorted") = lazy_import("natsort", "natsorted");
    m.attr("get_tessaly") = lazy_import("vantorix.core.tessaly", "get_tessaly");

    vtx::def(m, "get_base_schema", "()", "Get base netlist schema.", [] { return get_base_schema(vtx::fast_road()); });
    vtx::def(m, "_load_base_schema", "()", nullptr, &load_base_schema);
    vtx::def(
        m, "_create_if_condition", "(component)", nullptr,
        [](py::object component) { return create_if_condition(component, vtx::fast_road()); }, py::arg("component"));
    vtx::def(
        m, "_get_component_settings", "(component)", nullptr,
        [](py::object component) { return get_component_settings(component, vtx::fast_road()); }, py::arg("component"));
    vtx::def(
        m, "_get_type", "(annot, default)", nullptr,
        [](py::object annot, py::object default_) { return get_type(annot, default_, vtx::fast_road()); },
        py::arg("annot"), py::arg("default"));
    vtx::def_cached(m, "_check_cross_section", "(cross_section)", nullptr, std::nullopt, &check_cross_section,
                    py::arg("cross_section"));
    vtx::def(m, "_convert_type", "(t)", nullptr, &convert_type, py::arg("t"));
    vtx::def(m, "_callable_inside", "(obj)", nullptr, &callable_inside, py::arg("obj"));
    vtx::def(m, "_try_float", "(v)", nullptr, &try_float, py::arg("v"));
    vtx::def(m, "wirepull_schema", "(netlist)", "Get the schema for a specific netlist.", &wirepull_schema,
             py::arg("netlist"));
    vtx::def(m, "get_ports", "(comp, **kwargs)", kGetPortsDoc, &get_ports, py::arg("comp"));
    vtx::def(m, "_get_component_name", "(component_dict, default='')", nullptr, &get_component_name,
             py::arg("component_dict"), py::arg("default") = py::str(""));

    keywords = new std::vector<std::string>();
    for (auto word : py::module_::import("keyword").attr("kwlist")) keywords->push_back(py::str(word));

    // Last: what the C++ bodies stand in for, once everything is bound.
    vtx::declare_fast_road(
        m, {"get_base_schema", "_load_base_schema", "_create_if_condition", "_get_component_settings", "_get_type",
            "_convert_type", "_callable_inside", "_try_float", "_get_component_name", "get_ports", "natsorted", "ast",
            "ast.literal_eval", "ast.parse"});
}
