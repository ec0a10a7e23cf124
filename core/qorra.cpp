// vantorix.core.qorra: layout versus schematic. A cell is compared with its
// schematic by the built-in comparison (extracted netlist against reference
// netlist) or by the optional outside engine, and the differences come back
// as a KLayout report database with arrow markers at the members' places.
//
// Every module-level name (proxies, helpers, the memoised markers) is read
// from the module dict at call time, so replacing one in a test changes what
// the module does. Marker geometry (centres, lengths, angles) is plain double
// arithmetic; KLayout is asked only for the objects that go into the report.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/vtx.hpp"

#include <cmath>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

using vtx::truthy;

// Texts are joined as Python strings (vtx::concat): names may hold
// surrogates that have no UTF-8 form.
using vtx::concat;
using vtx::raise_from_error;
using vtx::repr_of;

py::str text_of(py::handle value) { return py::str(value); }

py::str join_texts(const char* sep, const py::list& parts) { return py::str(sep).attr("join")(parts); }

// `a op b` / `a op= b` with Python's number protocol (the in-place forms fall
// back to the plain operator).
py::object number_op(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kModuleDoc = "Layout v Schematic.";

constexpr const char* kRunDoc =
    "Run QORRA using the configured engine.\n"
    "\n"
    "The engine is \"norvelt\" (the built-in comparison of the extracted netlist with\n"
    "the reference netlist) or \"morvel\" (the optional outside engine). When\n"
    "`engine` is None it is read from the project settings (\"qorra\", \"engine\").\n"
    "\n"
    "Args:\n"
    "    cell: the layout cell to check.\n"
    "    ref: path of the reference netlist (a *.pic.yml schematic); required by \"morvel\".\n"
    "    equivalent_ports: cell name to groups of port names that count as one port\n"
    "        (built-in comparison only).\n"
    "    engine: the engine name, or None for the configured one.\n"
    "\n"
    "Returns:\n"
    "    The report database of the differences.";

constexpr const char* kRunMorvelDoc = "Run QORRA using the morvel engine.";

constexpr const char* kRecursiveDoc = "Build a recursive netlist by discovering sub-component schematics.";

constexpr const char* kLoadRefDoc = "Load reference netlist.";

constexpr const char* kOpticalDoc =
    "Compare a cell with its reference schematic using the built-in comparison.\n"
    "\n"
    "Args:\n"
    "    cell: the layout cell to check.\n"
    "    ref: path of the reference schematic; None uses the schematic attached to the cell.\n"
    "    equivalent_ports: cell name to groups of equivalent port names; None collects\n"
    "        them from the factories and the cell's hierarchy.\n"
    "\n"
    "Returns:\n"
    "    The report database of the differences.";

constexpr const char* kExtractDoc =
    "Extract the netlist of a layout cell.\n"
    "\n"
    "Args:\n"
    "    cell: the layout cell.\n"
    "    electrical_layers: connectivity entries, each a sequence of layer specs.\n"
    "    equivalent_ports: cell name to groups of equivalent port names.\n"
    "\n"
    "Returns:\n"
    "    The netlist of the cell itself.";

constexpr const char* kUnknownInstancesDoc = "Report the layout instances that the reference netlist does not have.";
constexpr const char* kMissingInstancesDoc = "Report the reference instances that the layout netlist does not have.";
constexpr const char* kUnknownNetsDoc = "Report the layout nets that the reference netlist does not have.";
constexpr const char* kMissingNetsDoc = "Report the reference nets that the layout netlist does not have.";
constexpr const char* kAddNetItemsDoc = "Add one report item per net, with its members' text and arrow markers.";

constexpr const char* kDoubleArrowDoc = "Double arrow polygon: two arrows on the x axis whose tips meet at the origin.";

constexpr const char* kStandardArrowDoc =
    "Standard arrow polygon pointing along the +x axis.\n"
    "\n"
    "Args:\n"
    "    length: total length of the arrow from base to tip.";

constexpr const char* kPropidDoc = "Mapping for GDS properties.";

// ---------------------------------------------------------------------------
// Engine choice
// ---------------------------------------------------------------------------

py::object run_qorra(py::object cell, py::object ref, py::object equivalent_ports, py::object engine) {
    vtx::check_str(ref, "ref", true);
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);
    vtx::check_str(engine, "engine", true);
    if (engine.is_none()) {
        py::object get_settings = vtx::from_import("vantorix.settings", "get_settings");
        py::object settings = get_settings();
        engine = settings["qorra"]["engine"];
        // Not an argument of the call, so the message names none.
        engine = vtx::declared_result(engine, vtx::Exact::Str);
    }
    if (!engine.is_none() && vtx::equal(engine, py::str("morvel"))) {
        if (ref.is_none()) vtx::raise(PyExc_ValueError, "The 'morvel' engine requires a reference netlist path.");
        return vtx::global<"_run_morvel_qorra">()("cell"_a = cell, "ref"_a = ref);
    }
    return vtx::global<"optical_qorra">()("cell"_a = cell, "ref"_a = ref, "equivalent_ports"_a = equivalent_ports);
}

// ---------------------------------------------------------------------------
// Outside engine
// ---------------------------------------------------------------------------

py::object read_yaml_or_empty(py::handle path) {
    py::object text = path.attr("read_text")();
    py::object data = vtx::global<"yaml">().attr("safe_load")(text);
    if (!truthy(data)) return py::dict();
    return data;
}

py::object build_recursive_netlist(py::object ref) {
    vtx::check_str(ref, "ref");
    py::object get_pics_dir = vtx::from_import("vantorix.settings", "get_pics_dir");
    py::object ref_path = vtx::global<"Path">()(ref).attr("absolute")().attr("resolve")();

    py::object top_name = ref_path.attr("stem");
    top_name = top_name.attr("removesuffix")(".pic");
    top_name = top_name.attr("removesuffix")("_frozen");

    py::object pics_dir = get_pics_dir();
    py::dict pic_index, frozen_index;
    py::object found = pics_dir.attr("rglob")("*.pic.yml");
    py::str frozen_suffix("_frozen.pic.yml");
    for (py::handle path : found) {
        py::object name = path.attr("name");
        bool frozen = truthy(name.attr("endswith")(frozen_suffix));
        py::object key = name.attr("removesuffix")(frozen ? "_frozen.pic.yml" : ".pic.yml");
        PyObject* index = frozen ? frozen_index.ptr() : pic_index.ptr();
        if (!PyDict_SetDefault(index, key.ptr(), path.ptr())) throw py::error_already_set();
    }

    py::object top_netlist = read_yaml_or_empty(ref_path);
    py::dict recursive;
    recursive[top_name] = top_netlist;
    py::set visited;
    visited.add(top_name);
    std::deque<py::object> queue{top_netlist};

    while (!queue.empty()) {
        py::object netlist = queue.front();
        queue.pop_front();
        py::object insts = netlist.attr("get")("instances");
        if (!truthy(insts)) insts = py::dict();
        py::object values = insts.attr("values")();
        for (py::handle inst : values) {
            py::object component = inst.attr("get")("component");
            if (!truthy(component) || vtx::contains(visited, component)) continue;
            visited.add(component);
            py::object sub_path = pic_index.attr("get")(component);
            if (sub_path.is_none()) sub_path = frozen_index.attr("get")(component);
            if (sub_path.is_none()) continue;
            py::object sub_netlist = read_yaml_or_empty(sub_path);
            recursive[component] = sub_netlist;
            queue.push_back(sub_netlist);
        }
    }
    return recursive;
}

py::object run_morvel_qorra(py::object cell, py::object ref) {
    vtx::check_str(ref, "ref");
    py::object morvel;
    vtx::Ref<> missing;
    try {
        morvel = py::module_::import("morvel");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        missing = vtx::error_of(e);
    }
    if (missing)
        raise_from_error(missing, PyExc_ImportError,
                         "The 'morvel' QORRA engine is selected but the 'morvel' package is not installed. "
                         "Install it with: pip install morvel");
    py::object netlist = vtx::global<"_build_recursive_netlist">()(ref);

    // The folder is ours alone: it goes as a whole, whatever the engine left in
    // it (even a folder in place of the file). The engine's report or error is
    // what the caller gets; a clean-up that fails only leaves the folder.
    py::object tmpdir = py::module_::import("tempfile").attr("mkdtemp")();
    py::object path = vtx::global<"Path">()(tmpdir) / py::str("qorra.gds");
    auto cleanup = [&] {
        try {
            py::module_::import("shutil").attr("rmtree")(tmpdir, "ignore_errors"_a = true);
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
        }
    };
    return vtx::finally(
        [&] {
            py::str path_text = text_of(path);
            cell.attr("write")(path_text);
            return morvel.attr("qorra_rdb")(path_text, netlist, "top_cell"_a = cell.attr("name"));
        },
        cleanup);
}

// ---------------------------------------------------------------------------
// Reference netlist
// ---------------------------------------------------------------------------

// One "instance,port" text of a schematic as a port reference.
py::object port_ref(py::handle text) {
    auto [instance, port] = vtx::unpack2(text.attr("split")(","));
    return vtx::global<"nvnet">().attr("PortRef")("instance"_a = instance, "port"_a = port);
}

// Store a cell's own groups, or else its factory's, under the cell's name.
void add_hierarchy_groups(py::handle cell, py::dict& mapping) {
    py::list indexes;
    indexes.append(cell.attr("cell_index")());
    py::object called = cell.attr("called_cells")();
    for (py::handle idx : called) indexes.append(idx);
    for (py::handle idx : indexes) {
        py::object c = cell.attr("celdex")[idx];
        py::object groups = c.attr("qorra_equivalent_ports");
        if (!groups.is_none()) {
            mapping[c.attr("name")] = groups;
            continue;
        }
        if (truthy(c.attr("has_factory_name")())) {
            py::object factory = c.attr("celdex").attr("factories")[c.attr("factory_name")];
            py::object fgroups = factory.attr("qorra_equivalent_ports");
            if (!fgroups.is_none()) mapping[c.attr("name")] = fgroups;
        }
    }
}

py::object load_ref_netlist(py::object ref, py::object cell, py::object equivalent_ports) {
    vtx::check_str(ref, "ref");
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);

    py::object text = vtx::global<"Path">()(ref).attr("absolute")().attr("resolve")().attr("read_text")();
    py::object data = vtx::global<"yaml">().attr("safe_load")(text);
    py::object schema = vtx::global<"nv">().attr("DSchema").attr("model_validate")(data);

    py::object nets = data.attr("get")("nets", py::list());
    for (py::handle net : nets) {
        py::object p1 = port_ref(net[py::str("p1")]);
        py::object p2 = port_ref(net[py::str("p2")]);
        schema.attr("create_connection")(p1, p2);
    }

    py::object mapping = equivalent_ports;
    if (mapping.is_none()) {
        py::dict collected;
        add_hierarchy_groups(cell, collected);
        mapping = collected;
    }
    py::object netlist = schema.attr("netlist")();
    return netlist.attr("qorra_equivalent")(cell.attr("name"), "equivalent_ports"_a = mapping);
}

// ---------------------------------------------------------------------------
// Built-in comparison
// ---------------------------------------------------------------------------

py::object extract_qorra_netlist(py::object cell, py::object electrical_layers, py::object equivalent_ports) {
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);
    py::object layers = truthy(electrical_layers) ? electrical_layers : py::list();
    py::list connectivity;
    py::object bv = vtx::global<"bv">();
    for (py::handle entry : layers) {
        py::list infos;
        for (py::handle spec : entry) {
            py::object index = bv.attr("get_layer")(spec);
            infos.append(cell.attr("celdex").attr("get_info")(index));
        }
        connectivity.append(py::tuple(infos));
    }
    py::object netlists = cell.attr("netlist")("connectivity"_a = connectivity, "equivalent_ports"_a = equivalent_ports,
                                               "ignore_unnamed"_a = true);
    return netlists[cell.attr("name")];
}

// The copy lives in the global cell library; it must not outlive the run.
void delete_copy(py::handle copy) { copy.attr("delete")(); }

py::object optical_qorra(py::object cell, py::object ref, py::object equivalent_ports) {
    vtx::check_str(ref, "ref", true);
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);

    py::object rdb = vtx::global<"krdb">().attr("ReportDatabase")(concat("QORRA Diff - ", cell.attr("name")));
    py::object tessaly = vtx::global<"get_tessaly">()();
    py::object copy = cell.attr("dup")();

    return vtx::finally(
        [&]() -> py::object {
            py::object insts = copy.attr("insts");
            for (py::handle inst : insts) inst.attr("name") = inst.attr("name");

            py::object mapping = equivalent_ports;
            if (mapping.is_none()) {
                py::dict collected;
                py::list items = vtx::items_of(vtx::global<"bv">().attr("celdex").attr("factories"));
                for (py::handle pair : items) {
                    py::object name = pair[py::int_(0)];
                    py::object groups = pair[py::int_(1)].attr("qorra_equivalent_ports");
                    if (!groups.is_none()) collected[name] = groups;
                }
                add_hierarchy_groups(copy, collected);
                mapping = collected;
            }

            py::object ref_netlist;
            if (ref.is_none()) {
                py::object schematic = copy.attr("schematic");
                if (schematic.is_none()) {
                    py::str message = concat("Cell used for QORRA cell=", copy.attr("name"),
                                             " does not have an attached schematic. Either a reference schematic "
                                             "must be provided or a schematic must be attached to the cell.");
                    vtx::raise_text(PyExc_ValueError, message);
                }
                ref_netlist = schematic.attr("netlist")().attr("qorra_equivalent")(copy.attr("name"),
                                                                                   "equivalent_ports"_a = mapping);
            } else {
                ref_netlist = vtx::global<"load_ref_netlist">()(ref, copy, "equivalent_ports"_a = mapping);
            }

            py::object layout_netlist = vtx::global<"extract_qorra_netlist">()(
                copy, "electrical_layers"_a = tessaly.attr("connectivity"), "equivalent_ports"_a = mapping);

            for (const char* pass :
                 {"find_unknown_nets", "find_missing_nets", "find_missing_instances", "find_unknown_instances"})
                vtx::global(pass)(rdb, copy, ref_netlist, layout_netlist);
            return rdb;
        },
        [&] { delete_copy(copy); });
}

// ---------------------------------------------------------------------------
// Difference passes
// ---------------------------------------------------------------------------

// The category of that name, made on first use. A name with blanks sits under
// a quoted path, so the path lookup alone would miss it and add a twin on
// every run: the top-level categories are searched by name as well.
py::object category(py::handle rdb, const char* attr) {
    py::object name = vtx::global<"qorra_categories">().attr(attr);
    py::object found = rdb.attr("category_by_path")(name);
    if (truthy(found)) return found;
    // A snapshot: a KLayout category iterator still alive when the next
    // category is created trips an internal assertion.
    py::list each = vtx::to_list(rdb.attr("each_category")());
    for (py::handle cat : each)
        if (vtx::equal(cat.attr("name")(), name)) return py::reinterpret_borrow<py::object>(cat);
    return rdb.attr("create_category")(name);
}

py::object db_cell(py::handle rdb, py::handle name) {
    py::object found = rdb.attr("cell_by_qname")(name);
    if (truthy(found)) return found;
    return rdb.attr("create_cell")(name);
}

void instance_pass(py::handle rdb, py::handle cell, py::handle from, py::handle other, bool unknown) {
    py::object cat = category(rdb, unknown ? "unknown_instances" : "missing_instances");
    py::object rcell = db_cell(rdb, cell.attr("name"));
    py::object values = from.attr("instances").attr("values")();
    py::str head("Instance ");
    py::str tail(unknown ? " is not present in the reference netlist" : " not found in the netlist");
    py::object insts;  // read once, on the first item that needs it
    for (py::handle inst : values) {
        py::object name = inst.attr("name");
        if (!other.attr("instances").attr("get")(name).is_none()) continue;
        py::object item = rdb.attr("create_item")(rcell, cat);
        if (unknown) {
            if (!insts) insts = cell.attr("insts");
            item.attr("add_value")(insts[name].attr("dbbox")());
        }
        item.attr("add_value")(concat(head, repr_of(name), tail));
    }
}

void find_unknown_instances(py::object rdb, py::object cell, py::object ref_netlist, py::object qorra_netlist) {
    instance_pass(rdb, cell, qorra_netlist, ref_netlist, true);
}

void find_missing_instances(py::object rdb, py::object cell, py::object ref_netlist, py::object qorra_netlist) {
    instance_pass(rdb, cell, ref_netlist, qorra_netlist, false);
}

// set(netlist.nets): always a new plain set (py::set would keep a given set,
// and with it a subclass's own operators).
py::set net_set(py::handle netlist) {
    py::object nets = netlist.attr("nets");
    PyObject* r = PySet_New(nets.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::set>(r);
}

py::object set_difference(const py::set& a, const py::set& b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The operands are read in the order written (C++ leaves argument order open).
py::object nets_only_in(py::handle netlist, py::handle other) {
    py::set mine = net_set(netlist);
    py::set theirs = net_set(other);
    return set_difference(mine, theirs);
}

void find_unknown_nets(py::object rdb, py::object cell, py::object ref_netlist, py::object qorra_netlist) {
    py::object cat = category(rdb, "unknown_nets");
    py::object nets = nets_only_in(qorra_netlist, ref_netlist);
    vtx::global<"_add_net_items">()("cell"_a = cell, "rdb"_a = rdb, "nets"_a = nets, "cat"_a = cat,
                                    "missing"_a = false);
}

void find_missing_nets(py::object rdb, py::object cell, py::object ref_netlist, py::object qorra_netlist) {
    py::object cat = category(rdb, "missing_nets");
    py::object nets = nets_only_in(ref_netlist, qorra_netlist);
    vtx::global<"_add_net_items">()("cell"_a = cell, "rdb"_a = rdb, "nets"_a = nets, "cat"_a = cat, "missing"_a = true);
}

// ---------------------------------------------------------------------------
// Net items
// ---------------------------------------------------------------------------

// What one call reads of the cell and the framework more than once; each part
// is fetched on first need, inside the member guard, as a plain read would be.
struct NetContext {
    py::object cell;
    py::object insts;
    py::object port_ref_cls;
    py::object port_array_ref_cls;

    py::object get_insts() {
        if (!insts) insts = cell.attr("insts");
        return insts;
    }
    void classes() {
        if (!port_ref_cls) {
            py::object nvnet = vtx::global<"nvnet">();
            py::object pr = nvnet.attr("PortRef");
            port_array_ref_cls = nvnet.attr("PortArrayRef");
            port_ref_cls = pr;
        }
    }
};

// An instance port as the framework writes it; a cell port as cell['name'].
py::str member_text(py::handle cell_name, py::handle member, bool is_port_ref) {
    if (is_port_ref) return text_of(member);
    return concat(cell_name, "[", repr_of(member.attr("name")), "]");
}

void add_net_items(py::object cell, py::object rdb, py::object nets, py::object cat, py::object missing) {
    vtx::check_set(nets, "nets");
    py::object cell_name = cell.attr("name");
    py::object rcell = db_cell(rdb, cell_name);
    py::str blank(" ");
    NetContext ctx{cell, {}, {}, {}};

    for (py::handle net : nets) {
        py::list ports;
        py::list not_existing;
        // `missing` is asked per net, as the text of each net begins.
        py::str net_string(truthy(missing) ? "Missing net: " : "Unknown net found: ");
        py::object root = net.attr("root");
        for (py::handle member : root) {
            bool found = true;
            try {
                ctx.classes();
                bool is_ref = vtx::is_instance(member, ctx.port_ref_cls);
                py::str text = member_text(cell_name, member, is_ref);
                net_string = concat(net_string, text, blank);
                if (is_ref) {
                    py::object inst = ctx.get_insts()[member.attr("instance")];
                    py::object port;
                    if (vtx::is_instance(member, ctx.port_array_ref_cls))
                        port = inst[py::make_tuple(member.attr("port"), member.attr("ia"), member.attr("ib"))];
                    else
                        port = inst[member.attr("port")];
                    ports.append(port);
                } else {
                    ports.append(cell.attr("ports")[member.attr("name")]);
                }
            } catch (py::error_already_set& e) {
                if (!vtx::is_exception(e)) throw;
                found = false;
            }
            if (!found) {
                // The text is formed once more; a failure this time ends the call.
                bool is_ref = ctx.port_ref_cls && vtx::is_instance(member, ctx.port_ref_cls);
                not_existing.append(member_text(cell_name, member, is_ref));
            }
        }
        Py_ssize_t len = PyUnicode_GetLength(net_string.ptr());
        net_string = py::reinterpret_steal<py::str>(PyUnicode_Substring(net_string.ptr(), 0, len > 0 ? len - 1 : 0));
        if (!net_string) throw py::error_already_set();

        py::object item = rdb.attr("create_item")(rcell, cat);
        item.attr("add_value")(net_string);

        if (!not_existing.empty()) {
            py::list all;
            for (py::handle m : net) all.append(text_of(m));
            py::str error = concat("ERROR: Could not find all instances or ports for net ", join_texts(", ", all),
                                   ". Unknown layout instance ports: ", join_texts(", ", not_existing));
            item.attr("add_value")(error);
            continue;
        }

        // Every member was found here, so there is one port per member.
        Py_ssize_t n = py::len(root);
        if (n == 0) continue;
        py::object first_trans;
        std::vector<py::object> disps;
        disps.reserve(ports.size());
        for (py::handle port : ports) {
            py::object trans = port.attr("dcplx_trans");
            if (!first_trans) first_trans = trans;
            disps.push_back(trans.attr("disp"));
        }
        if (n == 2 && vtx::equal(disps[0], disps[1])) {
            item.attr("add_value")(vtx::global<"double_arrow">()().attr("transformed")(first_trans));
            continue;
        }

        // The centre, angles and lengths come from KLayout's points and NumPy's
        // arctan2: the host's atan2 and a hand-made hypotenuse differ from them
        // in the last bits, which moves the markers and splits the arrow cache.
        py::object kdb = vtx::global<"nv">().attr("kdb");
        py::object centre = kdb.attr("DPoint")();
        for (const py::object& disp : disps) centre = number_op(PyNumber_InPlaceAdd, centre, disp);
        centre = number_op(PyNumber_InPlaceTrueDivide, centre, py::int_(n));
        py::object cx = centre.attr("x");
        py::object cy = centre.attr("y");
        py::object centre_v = centre.attr("to_v")();
        py::object np = vtx::global<"np">();
        py::object arctan2 = np.attr("arctan2");
        py::object rad2deg = np.attr("rad2deg");
        py::object dcplx = kdb.attr("DCplxTrans");
        py::object standard_arrow = vtx::global<"standard_arrow">();
        for (const py::object& disp : disps) {
            py::object dy = number_op(PyNumber_Subtract, disp.attr("y"), cy);
            py::object dx = number_op(PyNumber_Subtract, disp.attr("x"), cx);
            py::object angle = rad2deg(arctan2(dy, dx));
            py::object length = disp.attr("to_p")().attr("distance")(centre);
            // Positional: some KLayout builds refuse keywords here.
            py::object trans = dcplx(1, angle, false, centre_v);
            item.attr("add_value")(standard_arrow("length"_a = length).attr("transformed")(trans));
        }
    }
}

// ---------------------------------------------------------------------------
// Markers
// ---------------------------------------------------------------------------

py::object polygon(const std::vector<std::pair<double, double>>& points) {
    py::object kdb = vtx::global<"nv">().attr("kdb");
    py::object dpoint = kdb.attr("DPoint");
    py::list list;
    for (auto [x, y] : points) list.append(dpoint(x, y));
    return kdb.attr("DPolygon")(list);
}

py::object double_arrow() {
    return polygon({{0, 0},
                    {2, 2},
                    {2, 1.5},
                    {8, 1.5},
                    {8, -1.5},
                    {2, -1.5},
                    {2, -2},
                    {0, 0},
                    {-2, -2},
                    {-2, -1.5},
                    {-8, -1.5},
                    {-8, 1.5},
                    {-2, 1.5},
                    {-2, 2}});
}

py::object standard_arrow(py::object length) {
    double L = vtx::to_float(length, "length").cast<double>();
    double head_length = L * 0.3;
    double shaft_length = L - head_length;
    double shaft_width = L * 0.15;
    double half_width = shaft_width * 0.5;
    return polygon({{0, -half_width},
                    {shaft_length, -half_width},
                    {shaft_length, -shaft_width},
                    {L, 0},
                    {shaft_length, shaft_width},
                    {shaft_length, half_width},
                    {0, half_width}});
}

}  // namespace

VTX_MODULE(qorra, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;

    m.attr("functools") = py::module_::import("functools");
    m.attr("cache") = m.attr("functools").attr("cache");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ enum_module = py::module_::import("enum");
    m.attr("IntEnum") = enum_module.attr("IntEnum");
    m.attr("SimpleNamespace") = py::module_::import("types").attr("SimpleNamespace");
    m.attr("Sequence") = py::module_::import("collections.abc").attr("Sequence");
    py::module_ typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("TYPE_CHECKING") = py::bool_(false);

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("bv") = lazy_import("brelvane");
    m.attr("nv") = lazy_import("norvelt");
    m.attr("nvnet") = lazy_import("norvelt.netlist");
    m.attr("krdb") = lazy_import("klayout.rdbcore");
    m.attr("np") = lazy_import("numpy");
    m.attr("yaml") = lazy_import("yaml");
    m.attr("get_tessaly") = lazy_import("vantorix.core.tessaly", "get_tessaly");

    py::list members;
    members.append(py::make_tuple("NAME", 0));
    members.append(py::make_tuple("PURPOSE", 1));
    py::object propid = m.attr("IntEnum")("PROPID", members, "module"_a = m.attr("__name__"), "qualname"_a = "PROPID");
    propid.attr("__doc__") = kPropidDoc;
    m.attr("PROPID") = propid;

    m.attr("qorra_categories") = m.attr("SimpleNamespace")(
        "unknown_instances"_a = "Unknown Instances", "missing_instances"_a = "Missing Instances",
        "missing_nets"_a = "Missing Connections or Links", "unknown_nets"_a = "Unknown Connections or Links");

    m.attr("__all__") = py::list();

    vtx::def(m, "run_qorra", "(cell, ref=None, equivalent_ports=None, engine=None)", kRunDoc, &run_qorra,
             py::arg("cell"), py::arg("ref") = py::none(), py::arg("equivalent_ports") = py::none(),
             py::arg("engine") = py::none());
    vtx::def(m, "_run_morvel_qorra", "(cell, ref)", kRunMorvelDoc, &run_morvel_qorra, py::arg("cell"),
             py::arg("ref").none(true));
    vtx::def(m, "_build_recursive_netlist", "(ref)", kRecursiveDoc, &build_recursive_netlist,
             py::arg("ref").none(true));
    vtx::def(m, "load_ref_netlist", "(ref, cell, equivalent_ports=None)", kLoadRefDoc, &load_ref_netlist,
             py::arg("ref").none(true), py::arg("cell"), py::arg("equivalent_ports") = py::none());
    vtx::def(m, "optical_qorra", "(cell, ref=None, equivalent_ports=None)", kOpticalDoc, &optical_qorra,
             py::arg("cell"), py::arg("ref") = py::none(), py::arg("equivalent_ports") = py::none());
    vtx::def(m, "extract_qorra_netlist", "(cell, electrical_layers=None, equivalent_ports=None)", kExtractDoc,
             &extract_qorra_netlist, py::arg("cell"), py::arg("electrical_layers") = py::none(),
             py::arg("equivalent_ports") = py::none());
    vtx::def(m, "find_unknown_instances", "(rdb, cell, ref_netlist, qorra_netlist)", kUnknownInstancesDoc,
             &find_unknown_instances, py::arg("rdb"), py::arg("cell"), py::arg("ref_netlist"),
             py::arg("qorra_netlist"));
    vtx::def(m, "find_missing_instances", "(rdb, cell, ref_netlist, qorra_netlist)", kMissingInstancesDoc,
             &find_missing_instances, py::arg("rdb"), py::arg("cell"), py::arg("ref_netlist"),
             py::arg("qorra_netlist"));
    vtx::def(m, "find_unknown_nets", "(rdb, cell, ref_netlist, qorra_netlist)", kUnknownNetsDoc, &find_unknown_nets,
             py::arg("rdb"), py::arg("cell"), py::arg("ref_netlist"), py::arg("qorra_netlist"));
    vtx::def(m, "find_missing_nets", "(rdb, cell, ref_netlist, qorra_netlist)", kMissingNetsDoc, &find_missing_nets,
             py::arg("rdb"), py::arg("cell"), py::arg("ref_netlist"), py::arg("qorra_netlist"));
    vtx::def(m, "_add_net_items", "(cell, rdb, nets, cat, missing)", kAddNetItemsDoc, &add_net_items, py::arg("cell"),
             py::arg("rdb"), py::arg("nets").none(true), py::arg("cat"), py::arg("missing"));
    vtx::def_cached(m, "double_arrow", "()", kDoubleArrowDoc, std::nullopt, &double_arrow);
    vtx::def_cached(m, "standard_arrow", "(length=1.0)", kStandardArrowDoc, std::nullopt, &standard_arrow,
                    py::arg("length") = 1.0);
}
