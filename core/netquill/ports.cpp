// Ports of a component: built-in ones, the fabkit's models or cells; the
// module functions of that step.

#include "netquill/netquill.hpp"

namespace netquill {

namespace {

// An empty tuple means "not built-in", which get_ports uses to try the fabkit.
Ref<py::tuple> builtin_ports(py::handle component) {
    U8 c = utf8_of(component);
    if (c.sv == "vcvs" || c.sv == "vccs" || c.sv == "ccvs" || c.sv == "cccs")
        return vtx::tuple_of("minus", "plus", "out", "gnd_");
    if (c.sv == "resistor" || c.sv == "capacitor") return vtx::tuple_of("minus", "plus");
    return {};
}

// The fabkit's `table` ("models", "cells") entry for the component, or None.
Ref<> lookup_factory(py::handle component, PyObject* table) {
    // The fabkit object is fetched again on every lookup.
    Ref<> tessaly = vtx::global<"tessaly">();
    Ref<> kit = vtx::call_method(tessaly, vtx::name<"get_tessaly">());
    Ref<> entries = vtx::attr_of(kit, table);
    Ref<> factory = vtx::call_method(entries, vtx::name<"get">(), {component.ptr(), Py_None});
    // Fallback for waveguide names: "wg_strip" looks up "strip" when "wg_strip" has no entry.
    if (factory.is_none() && starts_with(component, "wg_")) {
        Ref<> stripped = slice_of(component, 3, PY_SSIZE_T_MAX);
        factory = vtx::call_method(entries, vtx::name<"get">(), {stripped.ptr(), Py_None});
    }
    return factory;
}

Ref<> sorted_result(py::handle ports) {
    Ref<> out = vtx::call(vtx::global<"_sort_ports">(), {ports.ptr()});
    vtx::declared_result(out, vtx::Exact::Tuple);
    return out;
}

// Tried in order: built-in ports, then the model, then the cell; a None or empty result from the
// model falls through to the cell.
Ref<> get_ports(py::handle component) {
    vtx::check_str(component, "component");
    Ref<py::tuple> fixed = builtin_ports(component);
    if (PyTuple_GET_SIZE(fixed.ptr()) > 0) return fixed;
    Ref<> ports = vtx::call(vtx::global<"_get_ports_from_model">(), {component.ptr()});
    vtx::declared_result(ports, vtx::Exact::Tuple);
    if (!ports.is_none() && PyTuple_GET_SIZE(ports.ptr()) > 0) return ports;
    ports = vtx::call(vtx::global<"_get_ports_from_component">(), {component.ptr()});
    vtx::declared_result(ports, vtx::Exact::Tuple);
    return ports;
}

Ref<> get_ports_from_model(py::handle component) {
    vtx::check_str(component, "component");
    Ref<> model = lookup_factory(component, vtx::name<"models">());
    // An empty tuple, not None, signals "no model" to get_ports.
    if (model.is_none()) return Ref<py::tuple>();
    // The model factory is called with no arguments, and its result is what sporle.get_ports reads
    // ports from.
    Ref<> result = vtx::call(model);
    Ref<> sporle = vtx::global<"sporle">();
    Ref<> ports = vtx::call_method(sporle, vtx::name<"get_ports">(), {result.ptr()});
    return sorted_result(ports);
}

Ref<> get_ports_from_component(py::handle component) {
    vtx::check_str(component, "component");
    Ref<> cell = lookup_factory(component, vtx::name<"cells">());
    if (cell.is_none()) return Ref<py::tuple>();
    Ref<> built;
    Ref<> error = vtx::error_from([&] { built = vtx::call(cell); });
    // A building error that is_exception accepts is dropped and gives an empty tuple; any other
    // error is reraised.
    if (error && !vtx::is_exception(error)) vtx::reraise(error);
    if (!built) return Ref<py::tuple>();
    Ref<py::list> names;
    Ref<> ports = vtx::attr<"ports">(built);
    Ref<> each = vtx::iterate(ports);
    while (Ref<> port = vtx::next_item(each)) {
        Ref<> name = vtx::attr<"name">(port);
        // Falsy names such as None or "" are recorded as "".
        names.append(vtx::truthy(name) ? name.ptr() : vtx::name<"">());
    }
    return sorted_result(names);
}

// Output order: ports starting with "in", then the other leftover ports, then "o" ports (not
// "out"), then "e" ports, each group natsorted. Example: ("o10","in1","e1","out","o2","x") gives
// ("in1","out","x","o2","o10","e1").
Ref<py::tuple> sort_ports(py::handle ports) {
    Ref<> natsorted = vtx::global<"natsorted">();
    Ref<py::list> o_ports, e_ports;
    Ref<> each = vtx::iterate(ports);
    while (Ref<> p = vtx::next_item(each))
        if (starts_with(p, "o") && !starts_with(p, "out")) o_ports.append(p);
    Ref<py::list> oe = vtx::as_list(vtx::call(natsorted, {o_ports.ptr()}));
    each = vtx::iterate(ports);
    while (Ref<> p = vtx::next_item(each))
        if (starts_with(p, "e")) e_ports.append(p);
    Ref<py::list> e_sorted = vtx::as_list(vtx::call(natsorted, {e_ports.ptr()}));
    for (py::handle p : e_sorted) oe.append(p);
    Ref<py::list> rest;
    each = vtx::iterate(ports);
    while (Ref<> p = vtx::next_item(each))
        if (!vtx::contains(oe, p)) rest.append(p);
    Ref<py::list> inputs, outputs;
    for (py::handle p : rest) {
        if (starts_with(p, "in"))
            inputs.append(p);
        else
            outputs.append(p);
    }
    Ref<py::list> out = vtx::as_list(vtx::call(natsorted, {inputs.ptr()}));
    Ref<py::list> outputs_sorted = vtx::as_list(vtx::call(natsorted, {outputs.ptr()}));
    for (py::handle p : outputs_sorted) out.append(p);
    for (py::handle p : oe) out.append(p);
    return vtx::to_tuple(out);
}

// "o" and the 1-based position, as text.
Ref<> positional_port(py::handle i) {
    // Example: i=0 gives "o1"; Python integer addition works for any size of i.
    Ref<> one = vtx::steal(PyLong_FromLong(1));
    Ref<> position = vtx::steal(PyNumber_Add(i.ptr(), one.ptr()));
    return vtx::concat("o", position);
}

Ref<> get_port(py::handle ports, py::handle i) {
    vtx::check_tuple(ports, "ports");
    Ref<> index = vtx::to_int(i, "i");
    Py_ssize_t n = PyTuple_GET_SIZE(ports.ptr());
    Py_ssize_t k = PyLong_AsSsize_t(index.ptr());
    // An index too large for Py_ssize_t is out of range anyway, so it gets a positional name;
    // other conversion errors propagate.
    if (k == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return positional_port(index);
    }
    // Negative indexes count from the end as in Python: with 3 ports, -1 is the last, while -4
    // gives "o-3" and 5 gives "o6".
    if (k < 0) k += n;
    if (k < 0 || k >= n) return positional_port(index);
    Ref<> port = Ref<>::borrow(PyTuple_GET_ITEM(ports.ptr(), k));
    // The chosen entry must be exactly a str, not None.
    return vtx::declared_result(port, vtx::Exact::Str, vtx::not_none);
}

}  // namespace

void bind_ports(py::module_& m) {
    vtx::def_cached(m, "_get_ports", "(component)", nullptr, 128, &get_ports, py::arg("component"));
    vtx::def(m, "_get_ports_from_model", "(component)", nullptr, &get_ports_from_model, py::arg("component"));
    vtx::def(m, "_get_ports_from_component", "(component)", nullptr, &get_ports_from_component, py::arg("component"));
    vtx::def(m, "_sort_ports", "(ports)", nullptr, &sort_ports, py::arg("ports"));
    vtx::def(m, "_get_port", "(ports, i)", nullptr, &get_port, py::arg("ports"), py::arg("i"));
}

}  // namespace netquill
