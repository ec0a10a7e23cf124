// Ports of a component: built-in ones, the fabkit's models or cells; the
// module functions of that step.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/netquill.hpp"

namespace netquill {

namespace {

py::tuple builtin_ports(py::handle component) {
    U8 c = utf8_of(component);
    if (c.sv == "vcvs" || c.sv == "vccs" || c.sv == "ccvs" || c.sv == "cccs")
        return py::make_tuple("minus", "plus", "out", "gnd_");
    if (c.sv == "resistor" || c.sv == "capacitor") return py::make_tuple("minus", "plus");
    return py::tuple();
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

}  // namespace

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
    }
    if (!built) return py::tuple();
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
namespace {

py::object positional_port(py::handle i) {
    return vtx::concat("o", vtx::steal(PyNumber_Add(i.ptr(), py::int_(1).ptr())));
}

}  // namespace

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
    vtx::declared_result(port, vtx::Exact::Str, vtx::not_none);
    return port;
}

}  // namespace netquill
