// Settings conversion: keys mapped and sorted, lengths in um; from Python
// dicts (the module functions) or straight from the C++ records.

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

// The same for a float of a subclass of float, through its own comparisons.
bool probably_um(py::handle val) {
    Ref<> low = vtx::steal(PyFloat_FromDouble(1e-10)), high = vtx::steal(PyFloat_FromDouble(1e-2));
    return probably_um(val, low, high);
}

// value * 1e6
Ref<> in_um(py::handle value) {
    Ref<> million = vtx::steal(PyFloat_FromDouble(1e6));
    return vtx::steal(PyNumber_Multiply(value.ptr(), million.ptr()));
}

bool is_probably_um(py::handle val, py::handle low, py::handle high) {
    // Real numbers are accepted as they are: converting them to float would
    // round large ints and overflow beyond the float range.
    for (auto [arg, name] : {std::pair{val, "val"}, {low, "low"}, {high, "high"}})
        if (!vtx::is_real_number(arg.ptr())) vtx::bad_argument(name, "float", arg);
    return probably_um(val, low, high);
}

Ref<py::dict> map_settings_keys(py::handle settings, py::handle keymap) {
    vtx::check_dict(settings, "settings");
    vtx::check_dict(keymap, "settings_keymap");
    Ref<py::list> keys = vtx::sorted_list(settings);
    Ref<py::dict> out;
    for (py::handle key : keys) {
        Ref<> new_key = vtx::call_method(keymap, vtx::name<"get">(), {key.ptr(), key.ptr()});
        Ref<> value = vtx::item(settings, key);
        set_item(out, new_key, value);
    }
    return out;
}

Ref<py::dict> convert_um(py::handle settings) {
    vtx::check_dict(settings, "settings");
    Ref<> is_um = vtx::global<"_is_probably_um">();
    Ref<py::list> keys = Ref<py::list>::steal(PyDict_Keys(settings.ptr()));
    for (py::handle key : keys) {
        PyObject* v = vtx::dict_get(settings, key);
        if (!v) continue;
        Ref<> value = Ref<>::borrow(v);
        if (PyFloat_Check(v) && vtx::truthy(vtx::call(is_um, {value.ptr()}))) set_item(settings, key, in_um(value));
    }
    return Ref<py::dict>::borrow(settings.ptr());
}

Ref<> patch_settings(py::handle settings, py::handle keymap) {
    vtx::check_dict(settings, "settings");
    vtx::check_dict(keymap, "settings_keymap");
    Ref<> convert = vtx::global<"_convert_um">();
    Ref<> mapped = vtx::call(vtx::global<"_map_settings_keys">(), {settings.ptr(), keymap.ptr()});
    Ref<> out = vtx::call(convert, {mapped.ptr()});
    vtx::declared_result(out, vtx::Exact::Dict);
    return out;
}

}  // namespace

// Converted settings straight from the C++ record: keys in sorted order
// (UTF-8 byte order is code point order), mapped, lengths in um.
PyObject* patch_settings_fast(const Settings& s, PyObject* keymap, Texts& texts) {
    Ref<py::dict> out;
    std::vector<const std::pair<uint32_t, Value>*> items;
    items.reserve(s.items.size());
    for (auto& item : s.items) items.push_back(&item);
    std::sort(items.begin(), items.end(),
              [&](auto* a, auto* b) { return texts.text(a->first) < texts.text(b->first); });
    bool mapping = PyDict_Size(keymap) > 0;
    for (auto* item : items) {
        py::handle key = texts.obj(item->first);  // the import's texts keep it
        Ref<> mapped_key;
        if (mapping) {
            PyObject* mapped = vtx::dict_get(keymap, key);
            if (mapped) {
                mapped_key = Ref<>::borrow(mapped);
                key = mapped_key;
            }
        }
        const Value& v = item->second;
        Ref<> value;
        if (v.kind == Value::Float) {
            value = vtx::steal(PyFloat_FromDouble(probably_um(v.number) ? v.number * 1e6 : v.number));
        } else {
            value = to_py(v);
            // Objects handed in through keyword arguments may be floats as well,
            // subclasses with comparisons of their own included.
            if (PyFloat_Check(value.ptr()) &&
                (PyFloat_CheckExact(value.ptr()) ? probably_um(PyFloat_AS_DOUBLE(value.ptr())) : probably_um(value)))
                value = in_um(value);
        }
        vtx::put(out, key, value);
    }
    return out.release().ptr();
}

void bind_settings(py::module_& m) {
    vtx::def(m, "_patch_settings", "(settings, settings_keymap)", nullptr, &patch_settings, py::arg("settings"),
             py::arg("settings_keymap"));
    vtx::def(m, "_map_settings_keys", "(settings, settings_keymap)", nullptr, &map_settings_keys, py::arg("settings"),
             py::arg("settings_keymap"));
    vtx::def(m, "_convert_um", "(settings)", nullptr, &convert_um, py::arg("settings"));
    vtx::def(m, "_is_probably_um", "(val, low=1e-10, high=0.01)", nullptr, &is_probably_um, py::arg("val"),
             py::arg("low") = 1e-10, py::arg("high") = 1e-2);
}

}  // namespace netquill
