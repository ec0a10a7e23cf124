// Assembly: the netlists of the subcircuits, from the record objects through
// the module's names, or straight from the C++ records.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/records.hpp"

#include <unordered_map>
#include <unordered_set>

namespace netquill {

namespace {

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

}  // namespace

py::dict netlist_from_subckt_py(py::object ir, py::object subckt, py::object keymap, py::object comments) {
    vtx::check_dict(ir, "ir");
    vtx::check_dict(keymap, "settings_keymap");
    vtx::check_dict(comments, "comments", true);
    return netlist_from_subckt_generic(ir, subckt, keymap, comments);
}

namespace {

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
            vtx::declared_result(port, vtx::Exact::Str, vtx::not_none);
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
    return vtx::unpack2(parts);
}

}  // namespace

void patch_ports(py::object netlist) {
    vtx::check_dict(netlist, "netlist");
    py::dict port_mapping;
    py::str ports_key("ports"), conns_key("connections"), inst_key("instances"), comp_key("component"), empty("");
    py::list items = vtx::steal(PyDict_Items(netlist.ptr()));
    for (auto item : items) {
        auto [name, net] = vtx::unpack2(item);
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
            if (comma < 0) vtx::not_enough_values(2, 1);
            Py_ssize_t extra = PyUnicode_FindChar(text.ptr(), ',', comma + 1, n, 1);
            if (extra == -2) throw py::error_already_set();
            if (extra >= 0) vtx::too_many_values(2);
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
            auto [k, v] = vtx::unpack2(pair);
            Split a = split(k), b = split(v);
            py::object key = mapped(a);
            py::object value = mapped(b);
            if (PyDict_SetItem(connections.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        py::dict ports;
        for (auto pair : vtx::items_of(net[ports_key])) {
            auto [external, instance_port] = vtx::unpack2(pair);
            Split a = split(instance_port);
            py::object value = mapped(a);
            if (PyDict_SetItem(ports.ptr(), external.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        net[conns_key] = connections;
        net[ports_key] = ports;
    }
}

namespace {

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

}  // namespace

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

}  // namespace netquill
