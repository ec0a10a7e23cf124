// Assembly: the netlists of the subcircuits, from the record objects through
// the module's names, or straight from the C++ records.

#include "netquill/records.hpp"

#include <unordered_map>
#include <unordered_set>

namespace netquill {

namespace {

// Builds the "instance,port" text. When both parts are exact str, it allocates one string of
// length a + 1 + b and copies into it, so "R1" and "o2" give "R1,o2" of length 5. Any other object
// takes the f-string road instead.
Ref<> join_port(py::handle inst, py::handle port) {
    if (PyUnicode_CheckExact(inst.ptr()) && PyUnicode_CheckExact(port.ptr())) {
        // One allocation for "instance,port".
        Py_ssize_t a = PyUnicode_GET_LENGTH(inst.ptr()), b = PyUnicode_GET_LENGTH(port.ptr());
        // PyUnicode_New needs a maximum character that covers both parts; taking the wider of the
        // two lets both copies fit into the new string's storage kind.
        Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(inst.ptr()), PyUnicode_MAX_CHAR_VALUE(port.ptr()));
        Ref<> out = vtx::steal(PyUnicode_New(a + 1 + b, widest));
        if (PyUnicode_CopyCharacters(out.ptr(), 0, inst.ptr(), 0, a) < 0 ||
            PyUnicode_WriteChar(out.ptr(), a, ',') < 0 ||
            PyUnicode_CopyCharacters(out.ptr(), a + 1, port.ptr(), 0, b) < 0)
            throw py::error_already_set();
        return out;
    }
    // f"{inst},{port}": the instance's text first.
    Ref<py::str> inst_text = vtx::formatted(inst);
    return vtx::concat(inst_text, ",", vtx::formatted(port));
}

// Never returns: raises the module's ParseError, with the net formatted as text and the offending
// instance ports shown by their repr.
[[noreturn]] void raise_crowded_net(py::handle net, py::handle ports) {
    Ref<py::str> net_text = vtx::formatted(net);
    Ref<py::str> message = vtx::concat("Net '", net_text,
                                       "' is connected to more than two ports: ", vtx::repr_of(ports),
                                       ". This is currently not supported.");
    vtx::raise_text(vtx::global<"ParseError">().ptr(), message);
}

// Builds one subcircuit's netlist through the module's current names (_get_ports, _patch_settings,
// _parse_location_comment, _get_port), looked up for each child so that replaced names take
// effect. A net that is one of the subcircuit's own ports maps straight to an external port. Every
// other net collects its instance ports and is resolved after the walk.
Ref<py::dict> netlist_from_subckt_generic(py::handle ir, py::handle subckt, py::handle keymap,
                                          py::handle comments_given) {
    Ref<> comments = Ref<>::borrow(comments_given.ptr());
    // A None or empty comments argument becomes a new dict of this call's own, so the membership
    // test below always has a mapping to search.
    if (comments.is_none() || !vtx::truthy(comments)) comments = vtx::steal(PyDict_New());
    Ref<py::dict> ports, connections_by_net, instances, placements;
    Ref<> subckt_ports = vtx::attr<"ports">(subckt);
    Ref<> children = vtx::attr<"children_ids">(subckt);
    Ref<> each_child = vtx::iterate(children);
    // Each child id is also the key of its record in ir, and the key of its comment in comments.
    while (Ref<> id = vtx::next_item(each_child)) {
        Ref<> item = vtx::item(ir, id);
        Ref<> get_ports = vtx::global<"_get_ports">();
        Ref<> item_ports = vtx::call(get_ports, {vtx::attr<"component">(item).ptr()});
        Ref<py::dict> inst;
        set_item(inst, vtx::name<"component">(), vtx::attr<"component">(item));
        Ref<> patch_settings = vtx::global<"_patch_settings">();
        Ref<> settings = vtx::call(patch_settings, {vtx::attr<"settings">(item).ptr(), keymap.ptr()});
        set_item(inst, vtx::name<"settings">(), settings);
        set_item(instances, vtx::attr<"name">(item), inst);
        // A child gets a placement only when a comment is stored under its id; a falsy result from
        // _parse_location_comment adds nothing.
        if (vtx::contains(comments, id)) {
            Ref<> parse_location = vtx::global<"_parse_location_comment">();
            Ref<> placement = vtx::call(parse_location, {vtx::item(comments, id).ptr()});
            if (vtx::truthy(placement)) set_item(placements, vtx::attr<"name">(item), placement);
        }
        // The 0-based position of the child's net, passed to _get_port so that port i of the
        // component names that net's end.
        long i = 0;
        Ref<> item_port_nets = vtx::attr<"ports">(item);
        Ref<> each_port = vtx::iterate(item_port_nets);
        while (Ref<> port = vtx::next_item(each_port)) {
            Ref<> inst_name = vtx::attr<"name">(item);
            Ref<> get_port = vtx::global<"_get_port">();
            Ref<> index = vtx::steal(PyLong_FromLong(i++));
            Ref<> port_name = vtx::call(get_port, {item_ports.ptr(), index.ptr()});
            Ref<> instance_port = join_port(inst_name, port_name);
            // The net is a pin of this subcircuit, so it becomes the external port of that name. A
            // later instance port on the same pin replaces an earlier one.
            if (vtx::contains(subckt_ports, port)) {
                set_item(ports, port, instance_port);
                continue;
            }
            // Nets get their list on first sight, and dict insertion order keeps that order for
            // the connections built below.
            if (!vtx::contains(connections_by_net, port)) set_item(connections_by_net, port, Ref<py::list>());
            Ref<> net_ports = vtx::item(connections_by_net, port);
            vtx::append(net_ports, instance_port);
        }
    }
    // connections_by_net is this call's own: nothing run during the walk can change it.
    Ref<py::dict> connections;
    // Example: net "n1" with ["R1,o2", "C1,o1"] gives connections["R1,o2"] = "C1,o1"; net "n2"
    // with only ["R1,o1"] gives ports["n2"] = "R1,o1"; three or more ends raise ParseError.
    for (auto [net, net_ports] : connections_by_net) {
        Py_ssize_t n = PyList_GET_SIZE(net_ports.ptr());
        if (n == 1)
            set_item(ports, net, PyList_GET_ITEM(net_ports.ptr(), 0));
        else if (n == 2)
            set_item(connections, PyList_GET_ITEM(net_ports.ptr(), 0), PyList_GET_ITEM(net_ports.ptr(), 1));
        else
            raise_crowded_net(net, net_ports);
    }
    // The subcircuit's own settings pass through the same key map as its instances' settings.
    Ref<> patch_settings = vtx::global<"_patch_settings">();
    Ref<> settings = vtx::call(patch_settings, {vtx::attr<"settings">(subckt).ptr(), keymap.ptr()});
    Ref<py::dict> out;
    set_item(out, vtx::name<"instances">(), instances);
    set_item(out, vtx::name<"connections">(), connections);
    set_item(out, vtx::name<"ports">(), ports);
    set_item(out, vtx::name<"settings">(), settings);
    set_item(out, vtx::name<"placements">(), placements);
    return out;
}

// Checks the argument types, then takes the generic road. comments alone may also be None, which
// is the binding's default.
Ref<py::dict> netlist_from_subckt_py(py::handle ir, py::handle subckt, py::handle keymap, py::handle comments) {
    vtx::check_dict(ir, "ir");
    vtx::check_dict(keymap, "settings_keymap");
    vtx::check_dict(comments, "comments", true);
    return netlist_from_subckt_generic(ir, subckt, keymap, comments);
}

// The netlist of one subcircuit straight from the C++ records.
struct Assembler {
    // The parser whose records, texts and comments are read; it must outlive the assembler.
    Parser& p;
    PyObject* keymap;
    // Grows only, so a handle returned by port_name stays valid while the assembler lives.
    std::vector<Ref<>> positional;  // "o1", "o2", ...
    // Looked up once by assemble_fast before any netlist call, rather than once per child.
    Ref<> get_ports_fn;

    Assembler(Parser& parser, PyObject* km) : p(parser), keymap(km) {}

    // Borrowed: from `ports`, which the caller holds, or from `positional`.
    py::handle port_name(py::handle ports, size_t i) {
        // Anything other than an exact tuple of port names is rejected as a bad argument.
        if (!PyTuple_CheckExact(ports.ptr())) vtx::bad_argument("ports", "tuple", ports);
        if (static_cast<Py_ssize_t>(i) < PyTuple_GET_SIZE(ports.ptr())) {
            PyObject* port = PyTuple_GET_ITEM(ports.ptr(), static_cast<Py_ssize_t>(i));
            // A declared port that is not an exact str raises here, before it can be joined.
            if (!PyUnicode_CheckExact(port)) vtx::declared_result(Ref<>::borrow(port), vtx::Exact::Str, vtx::not_none);
            return port;
        }
        // Fills the cache up to index i. For i = 2 on an empty cache this pushes "o1", "o2" and
        // "o3", and positional[2] is "o3".
        while (positional.size() <= i)
            positional.push_back(vtx::steal(PyUnicode_FromFormat("o%zu", positional.size() + 1)));
        return positional[i];
    }

    // Builds the same netlist shape as the generic road, but from C++ records. Nets are keyed by
    // text id, and `nets` keeps first-seen order so connections come out in the same order as the
    // dict road.
    Ref<py::dict> netlist(const Rec& s) {
        Texts& texts = p.texts;
        Ref<py::dict> ports, instances, placements;
        struct Net {
            uint32_t name;
            std::vector<Ref<>> ports;
        };
        std::vector<Net> nets;
        std::unordered_map<uint32_t, size_t> net_index;
        std::unordered_set<uint32_t> pins(s.ports.begin(), s.ports.end());
        // Children here are indexes into p.recs, as the parser records them when it is not
        // building Python records.
        for (int c : s.children) {
            const Rec& item = p.recs[static_cast<size_t>(c)];
            Ref<> item_ports = vtx::call(get_ports_fn, {item.component});
            PyObject* name = texts.obj(item.name);
            Ref<py::dict> inst;
            vtx::put<"component">(inst, item.component);
            // patch_settings_fast hands back a new reference, which the holder takes over.
            vtx::put<"settings">(inst, Ref<>::steal(patch_settings_fast(item.settings, keymap, texts)));
            vtx::put(instances, name, inst);
            // A negative comment index means the instance line had no comment; otherwise .second
            // is the comment's text.
            if (item.comment >= 0) {
                Ref<py::dict> placement = Ref<py::dict>::steal(
                    location_fast(p.comments[static_cast<size_t>(item.comment)].second));
                // An empty placement is dropped, matching the truthiness test of the generic road.
                if (PyDict_Size(placement.ptr()) > 0) vtx::put(placements, name, placement);
            }
            for (size_t i = 0; i < item.ports.size(); ++i) {
                uint32_t net = item.ports[i];
                Ref<> instance_port = join_port(name, port_name(item_ports, i));
                // Same rule as the generic road: a pin net becomes an external port, and a later
                // end replaces an earlier one.
                if (pins.count(net)) {
                    vtx::put(ports, texts.obj(net), instance_port);
                    continue;
                }
                // emplace keeps the first index, so `fresh` is true only on a net's first end.
                auto [it, fresh] = net_index.emplace(net, nets.size());
                if (fresh) nets.push_back({net, {}});
                nets[it->second].ports.push_back(std::move(instance_port));
            }
        }
        Ref<py::dict> connections;
        for (Net& net : nets) {
            if (net.ports.size() == 1) {
                vtx::put(ports, texts.obj(net.name), net.ports[0]);
            } else if (net.ports.size() == 2) {
                vtx::put(connections, net.ports[0], net.ports[1]);
            } else {
                // The ends are copied into a list so the error shows a list repr, as the generic
                // road's message does.
                Ref<py::list> all;
                for (const Ref<>& q : net.ports) all.append(q);
                raise_crowded_net(texts.obj(net.name), all);
            }
        }
        Ref<py::dict> out;
        vtx::put<"instances">(out, instances);
        vtx::put<"connections">(out, connections);
        vtx::put<"ports">(out, ports);
        vtx::put<"settings">(out, Ref<>::steal(patch_settings_fast(s.settings, keymap, texts)));
        vtx::put<"placements">(out, placements);
        return out;
    }
};

// mapping.get(key, fallback). An exact dict is read directly and its borrowed value held; any
// other mapping has its own get called.
Ref<> py_get(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = vtx::dict_get(mapping, key);
        return Ref<>::borrow(v ? v : fallback.ptr());
    }
    return vtx::call_method(mapping, vtx::name<"get">(), {key.ptr(), fallback.ptr()});
}

// "instance,port" split in two; the port is cut out only when the instance's
// component renames ports (see renamed), else the text stays as it is.
struct PortText {
    // text is the whole "instance,port"; port is set at once only for non-exact text, otherwise
    // renamed cuts it when needed.
    Ref<> text, inst, port;
    // Position of the single comma in an exact str; it stays -1 when the text was split eagerly.
    Py_ssize_t comma = -1;
};

// Splits like `inst, port = text.split(",")`. Exact str is only scanned: "R1,o2" gives comma 2 and
// inst "R1". No comma raises "not enough values (expected 2, got 1)"; a second comma raises too
// many values.
PortText split_port_text(py::handle text) {
    PortText out;
    out.text = Ref<>::borrow(text.ptr());
    if (!PyUnicode_CheckExact(text.ptr())) {
        Ref<> parts = PyUnicode_Check(text.ptr()) ? vtx::steal(PyUnicode_Split(text.ptr(), vtx::name<",">(), -1))
                                                  : vtx::call_method(text, vtx::name<"split">(), {vtx::name<",">()});
        std::tie(out.inst, out.port) = vtx::unpack2(parts);
        return out;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t comma = PyUnicode_FindChar(text.ptr(), ',', 0, n, 1);
    // PyUnicode_FindChar returns -2 when it fails with an error set, and -1 when the character is
    // not found.
    if (comma == -2) throw py::error_already_set();
    if (comma < 0) vtx::not_enough_values(2, 1);
    Py_ssize_t extra = PyUnicode_FindChar(text.ptr(), ',', comma + 1, n, 1);
    if (extra == -2) throw py::error_already_set();
    if (extra >= 0) vtx::too_many_values(2);
    out.comma = comma;
    out.inst = vtx::steal(PyUnicode_Substring(text.ptr(), 0, comma));
    return out;
}

// The port text with its port renamed as its instance's component renames
// ports (`port_mapping`: component to {old: new}).
Ref<> renamed(PortText& part, py::handle instances, py::handle port_mapping, py::handle no_entry) {
    // Looks up the instance, then its component ("" when either is absent), then that component's
    // port map. The empty no_entry dict serves both as a sentinel and as an entry without a
    // component.
    Ref<> entry = py_get(instances, part.inst, no_entry);
    Ref<> component = py_get(entry, vtx::name<"component">(), vtx::name<"">());
    Ref<> ports = py_get(port_mapping, component, no_entry);
    // For exact str with no rename map, or an empty one, the original text object comes back
    // unchanged and nothing is allocated.
    if (part.comma >= 0) {
        if (ports.ptr() == no_entry.ptr() || (PyDict_CheckExact(ports.ptr()) && PyDict_Size(ports.ptr()) == 0))
            return part.text;
        part.port = vtx::steal(PyUnicode_Substring(part.text.ptr(), part.comma + 1, PY_SSIZE_T_MAX));
    }
    // Ports absent from the map keep their own name.
    Ref<> port = py_get(ports, part.port, part.port);
    // Example: with map {"o1": "in"}, "U1,o1" becomes the new "U1,in", while "U1,o2" returns its
    // original object. Split (non-exact) text is always rejoined.
    if (part.comma >= 0 && port.ptr() == part.port.ptr()) return part.text;
    return join_port(part.inst, port);
}

// Two passes over a snapshot of the netlist's items. The first maps each subcircuit name to {"o1":
// first port, "o2": second, ...} in its ports' iteration order. The second rewrites every
// netlist's connections and ports so that an instance of that subcircuit uses its declared port
// names. For example, a subcircuit "amp" with ports {"in": ..., "out": ...} turns "X1,o2" into
// "X1,out".
void patch_ports(py::handle netlist) {
    vtx::check_dict(netlist, "netlist");
    Ref<py::dict> port_mapping;
    PyObject* ports_key = vtx::name<"ports">();
    PyObject* conns_key = vtx::name<"connections">();
    Ref<py::list> items = Ref<py::list>::steal(PyDict_Items(netlist.ptr()));
    for (py::handle item : items) {
        auto [name, net] = vtx::unpack2(item);
        Ref<py::dict> mapping;
        long k = 0;
        Ref<> net_ports = vtx::item(net, ports_key);
        Ref<> each = vtx::iterate(net_ports);
        while (Ref<> port = vtx::next_item(each))
            set_item(mapping, vtx::steal(PyUnicode_FromFormat("o%ld", ++k)), port);
        set_item(port_mapping, name, mapping);
    }
    // Compared by identity only, so a stored value can never be mistaken for "no entry".
    Ref<py::dict> no_entry;
    for (py::handle item : items) {
        py::handle net = PyTuple_GET_ITEM(item.ptr(), 1);  // held by `items`
        Ref<> instances = vtx::item(net, vtx::name<"instances">());
        Ref<py::dict> connections;
        // Snapshots of the items are taken first, since the dicts they come from are replaced
        // below.
        Ref<py::list> connection_items = vtx::items_of(vtx::item(net, conns_key));
        for (py::handle pair : connection_items) {
            auto [k, v] = vtx::unpack2(pair);
            PortText a = split_port_text(k), b = split_port_text(v);
            Ref<> key = renamed(a, instances, port_mapping, no_entry);
            Ref<> value = renamed(b, instances, port_mapping, no_entry);
            vtx::put(connections, key, value);
        }
        Ref<py::dict> ports;
        Ref<py::list> port_items = vtx::items_of(vtx::item(net, ports_key));
        for (py::handle pair : port_items) {
            auto [external, instance_port] = vtx::unpack2(pair);
            PortText a = split_port_text(instance_port);
            Ref<> value = renamed(a, instances, port_mapping, no_entry);
            vtx::put(ports, external, value);
        }
        // Both new dicts are stored only after both were built, so an error leaves this netlist's
        // old dicts in place.
        set_item(net, conns_key, connections);
        set_item(net, ports_key, ports);
    }
}

// sporle's validation, port names of nested subcircuits, placements, and the
// reversed order.
Ref<py::dict> finish_netlists(py::handle nets) {
    Ref<> sporle = vtx::global<"sporle">();
    Ref<> validated = vtx::call_method(sporle, vtx::name<"netlist">(), {nets.ptr()});
    // A result that is not a dict is turned into one through its model_dump.
    if (!PyDict_Check(validated.ptr())) validated = vtx::call_method(validated, vtx::name<"model_dump">());
    vtx::call(vtx::global<"_patch_ports">(), {validated.ptr()});
    PyObject* placements = vtx::name<"placements">();
    // Key order is the validated result's; each validated netlist then gets its placements from
    // the unvalidated netlist with the same key.
    Ref<py::list> keys = vtx::to_list(validated);
    for (py::handle key : keys) {
        Ref<> source = vtx::item(nets, key);
        Ref<> target = vtx::item(validated, key);
        set_item(target, placements, vtx::item(source, placements));
    }
    Ref<py::dict> out;
    // The output holds the same netlists with that key order reversed.
    for (Py_ssize_t k = PyList_GET_SIZE(keys.ptr()) - 1; k >= 0; --k) {
        py::handle key = PyList_GET_ITEM(keys.ptr(), k);
        set_item(out, key, vtx::item(validated, key));
    }
    return out;
}

// All three arguments must be dicts. Subckt records are gathered in ir's value order; those
// without children are skipped, and each of the rest goes through _netlist_from_subckt by its
// current name. Two subcircuits with the same component share one key, and the later one wins.
Ref<py::dict> recursive_netlist_from_ir_py(py::handle ir, py::handle keymap, py::handle comments) {
    vtx::check_dict(ir, "ir");
    vtx::check_dict(keymap, "settings_keymap");
    vtx::check_dict(comments, "comments");
    Ref<> subckt_cls = vtx::global<"Subckt">();
    Ref<py::list> records = Ref<py::list>::steal(PyDict_Values(ir.ptr()));
    Ref<py::list> subckts;
    for (py::handle record : records)
        if (vtx::is_instance(record, subckt_cls)) subckts.append(record);
    Ref<py::dict> nets;
    for (py::handle subckt : subckts) {
        if (!vtx::truthy(vtx::attr<"children_ids">(subckt))) continue;
        Ref<> netlist_from_subckt = vtx::global<"_netlist_from_subckt">();
        Ref<> netlist = vtx::call(netlist_from_subckt, {ir.ptr(), subckt.ptr(), keymap.ptr(), comments.ptr()});
        set_item(nets, vtx::attr<"component">(subckt), netlist);
    }
    return finish_netlists(nets);
}

}  // namespace

// Builds every netlist from the parser's C++ records, then goes through the same finish as the
// generic road. The cyclic collector is paused only while the many new containers are built, and
// resumes before finish_netlists. The caller takes over the returned reference.
PyObject* assemble_fast(Parser& parser, PyObject* keymap) {
    Assembler a(parser, keymap);
    a.get_ports_fn = vtx::global<"_get_ports">();
    Ref<py::dict> nets;
    {
        vtx::CollectorPause pause;
        // order holds record indexes as each instance and each .ends is seen; only subcircuits
        // that have children yield a netlist, and a repeated component keeps the later one.
        for (int index : parser.order) {
            const Rec& r = parser.recs[static_cast<size_t>(index)];
            if (!r.subckt || r.children.empty()) continue;
            Ref<py::dict> netlist = a.netlist(r);
            vtx::put(nets, r.component, netlist);
        }
    }
    return finish_netlists(nets).release().ptr();
}

// The assembly roads call these through the module's globals, so a replacement of any of the three
// names is what they run.
void bind_assembly(py::module_& m) {
    vtx::def(m, "_recursive_netlist_from_ir", "(ir, settings_keymap, comments)", nullptr, &recursive_netlist_from_ir_py,
             py::arg("ir"), py::arg("settings_keymap"), py::arg("comments"));
    vtx::def(m, "_netlist_from_subckt", "(ir, subckt, settings_keymap, comments=None)", nullptr,
             &netlist_from_subckt_py, py::arg("ir"), py::arg("subckt"), py::arg("settings_keymap"),
             py::arg("comments").none(true) = vtx::none());
    vtx::def(m, "_patch_ports", "(netlist)", nullptr, &patch_ports, py::arg("netlist"));
}

}  // namespace netquill
