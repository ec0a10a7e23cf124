// Settings conversion: keys mapped and sorted, lengths in um; from Python
// dicts (the module functions) or straight from the C++ records.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/records.hpp"

namespace netquill {

namespace {

bool probably_um(double v, double low = 1e-10, double high = 1e-2) { return low < v && v < high; }

// `low < val < high` as Python chains it: ints compare exactly (no rounding,
// no overflow) and a value's own comparisons are honoured; only plain floats
// take the shortcut through doubles.
bool probably_um(py::handle val, py::handle low, py::handle high) {
    if (PyFloat_CheckExact(val.ptr()) && PyFloat_CheckExact(low.ptr()) && PyFloat_CheckExact(high.ptr()))
        return probably_um(PyFloat_AS_DOUBLE(val.ptr()), PyFloat_AS_DOUBLE(low.ptr()), PyFloat_AS_DOUBLE(high.ptr()));
    return vtx::compare(low, val, Py_LT) && vtx::compare(val, high, Py_LT);
}

}  // namespace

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

}  // namespace netquill
