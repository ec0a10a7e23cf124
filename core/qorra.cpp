// vantorix.core.qorra: layout versus schematic. A cell is compared with its
// schematic by the built-in comparison (extracted netlist against reference
// netlist) or by the optional outside engine, and the differences come back
// as a KLayout report database with arrow markers at the members' places.
//
// Every module-level name (proxies, helpers, the memoised markers) is read
// from the module dict at call time, so replacing one in a test changes what
// the module does. Marker geometry (centres, lengths, angles) is plain double
// arithmetic; KLayout is asked only for the objects that go into the report.
#include "support/vtx.hpp"

#include <cmath>
#include <deque>
#include <vector>

namespace {

namespace py = pybind11;

using vtx::attr;
using vtx::call;
using vtx::call_method;
using vtx::kwnames;
using vtx::name;
using vtx::Ref;
using vtx::set_item;
using vtx::truthy;

// Texts are joined as Python strings (vtx::concat): names may hold
// surrogates that have no UTF-8 form.
using vtx::concat;
using vtx::repr_of;
using vtx::str_of;

// sep.join(parts)
Ref<py::str> join_texts(const char* sep, py::handle parts) {
    // PyUnicode_Join requires every element of parts to be a str and raises otherwise.
    Ref<py::str> separator = vtx::text(sep);
    return Ref<py::str>::steal(PyUnicode_Join(separator.ptr(), parts.ptr()));
}

// `a op b` / `a op= b` with Python's number protocol (the in-place forms fall
// back to the plain operator).
Ref<> number_op(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    return vtx::steal(op(a.ptr(), b.ptr()));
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

Ref<> run_qorra(py::handle cell, py::handle ref, py::handle equivalent_ports, py::handle given_engine) {
    // ref and engine must be str or None, and equivalent_ports a dict or None. The true flag is
    // what admits None.
    vtx::check_str(ref, "ref", true);
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);
    vtx::check_str(given_engine, "engine", true);
    Ref<> engine = Ref<>::borrow(given_engine.ptr());
    if (engine.is_none()) {
        // The settings are read only when no engine is given. A missing "qorra" section or
        // "engine" key raises from the item lookup.
        Ref<> get_settings = vtx::from_import("vantorix.settings", "get_settings");
        Ref<> settings = call(get_settings);
        Ref<> section = vtx::item(settings, "qorra");
        Ref<> configured = vtx::item(section, "engine");
        // Not an argument of the call, so the message names none.
        engine = vtx::declared_result(configured, vtx::Exact::Str);
    }
    // Only an engine equal to "morvel" picks the outside engine. Any other name, or None from the
    // settings, goes to the built-in comparison.
    if (!engine.is_none() && vtx::equal(engine, name<"morvel">())) {
        if (ref.is_none()) vtx::raise(PyExc_ValueError, "The 'morvel' engine requires a reference netlist path.");
        // The module's current _run_morvel_qorra is looked up at call time; equivalent_ports is
        // not passed to it.
        return call(vtx::global<"_run_morvel_qorra">(), {cell.ptr(), ref.ptr()}, kwnames<"cell", "ref">());
    }
    return call(vtx::global<"optical_qorra">(), {cell.ptr(), ref.ptr(), equivalent_ports.ptr()},
                kwnames<"cell", "ref", "equivalent_ports">());
}

// ---------------------------------------------------------------------------
// Outside engine
// ---------------------------------------------------------------------------

Ref<> read_yaml_or_empty(py::handle path) {
    Ref<> text = call_method(path, name<"read_text">());
    Ref<> data = call_method(vtx::global<"yaml">(), name<"safe_load">(), {text.ptr()});
    // An empty file or a null document becomes an empty dict. So does any other falsy document,
    // such as an empty list.
    if (!truthy(data)) return Ref<py::dict>();
    return data;
}

// Path(text).absolute().resolve()
Ref<> resolved_path(py::handle text) {
    Ref<> path = call(vtx::global<"Path">(), {text.ptr()});
    Ref<> absolute = call_method(path, name<"absolute">());
    return call_method(absolute, name<"resolve">());
}

Ref<> build_recursive_netlist(py::handle ref) {
    vtx::check_str(ref, "ref");
    Ref<> get_pics_dir = vtx::from_import("vantorix.settings", "get_pics_dir");
    Ref<> ref_path = resolved_path(ref);

    Ref<> top_name = attr<"stem">(ref_path);
    // "mmi.pic.yml" has stem "mmi.pic", giving "mmi". "mmi_frozen.pic.yml" has stem
    // "mmi_frozen.pic", giving "mmi_frozen" and then "mmi".
    top_name = call_method(top_name, name<"removesuffix">(), {name<".pic">()});
    top_name = call_method(top_name, name<"removesuffix">(), {name<"_frozen">()});

    Ref<> pics_dir = call(get_pics_dir);
    Ref<py::dict> pic_index, frozen_index;
    // rglob searches the pictures folder and all its subfolders.
    Ref<> found = call_method(pics_dir, name<"rglob">(), {name<"*.pic.yml">()});
    Ref<> paths = vtx::iterate(found);
    while (Ref<> path = vtx::next_item(paths)) {
        Ref<> file_name = attr<"name">(path);
        // Files ending in "_frozen.pic.yml" are indexed without that suffix in a separate dict, so
        // "x_frozen.pic.yml" and "x.pic.yml" both index as "x".
        bool frozen = truthy(call_method(file_name, name<"endswith">(), {name<"_frozen.pic.yml">()}));
        PyObject* suffix = frozen ? name<"_frozen.pic.yml">() : name<".pic.yml">();
        Ref<> key = call_method(file_name, name<"removesuffix">(), {suffix});
        PyObject* index = frozen ? frozen_index.ptr() : pic_index.ptr();
        // setdefault keeps the first path found for a name; later duplicates in rglob order are
        // ignored. NULL means a dict error that is already set.
        if (!PyDict_SetDefault(index, key.ptr(), path.ptr())) throw py::error_already_set();
    }

    Ref<> top_netlist = read_yaml_or_empty(ref_path);
    Ref<py::dict> recursive;
    vtx::put(recursive, top_name, top_netlist);
    Ref<py::set> visited;
    // The top name is marked visited first, so an instance of the top component is never read a
    // second time.
    if (PySet_Add(visited.ptr(), top_name.ptr()) < 0) throw py::error_already_set();
    // Breadth-first walk: each component name is read at most once, because visited is checked
    // before any file is loaded.
    std::deque<Ref<>> queue{top_netlist};

    while (!queue.empty()) {
        Ref<> netlist = queue.front();
        queue.pop_front();
        Ref<> insts = call_method(netlist, name<"get">(), {name<"instances">()});
        // A netlist without instances, or with an empty or null entry, contributes nothing.
        if (!truthy(insts)) insts = Ref<py::dict>();
        Ref<> values = call_method(insts, name<"values">());
        Ref<> each = vtx::iterate(values);
        while (Ref<> inst = vtx::next_item(each)) {
            Ref<> component = call_method(inst, name<"get">(), {name<"component">()});
            if (!truthy(component) || vtx::contains(visited, component)) continue;
            // The name is marked visited even when no file is found, so an unknown component is
            // not looked up again.
            if (PySet_Add(visited.ptr(), component.ptr()) < 0) throw py::error_already_set();
            PyObject* sub_path = vtx::dict_get(pic_index, component);
            // A plain schematic is preferred; the frozen one is used only when no plain file has
            // that name.
            if (!sub_path) sub_path = vtx::dict_get(frozen_index, component);
            if (!sub_path) continue;
            Ref<> sub_netlist = read_yaml_or_empty(Ref<>::borrow(sub_path));
            vtx::put(recursive, component, sub_netlist);
            queue.push_back(sub_netlist);
        }
    }
    // Keys are the top name and every component name that had a file; values are the parsed YAML
    // documents.
    return recursive;
}

Ref<> run_morvel_qorra(py::handle cell, py::handle ref) {
    vtx::check_str(ref, "ref");
    Ref<> morvel;
    Ref<> missing = vtx::error_from([&] { morvel = vtx::import("morvel"); });
    if (missing) {
        // Only an ImportError is replaced by the install hint, chained from the original; any
        // other error importing the package is raised again.
        if (!vtx::matches(missing, PyExc_ImportError)) vtx::reraise(missing);
        vtx::raise_from_error(missing, PyExc_ImportError,
                              "The 'morvel' QORRA engine is selected but the 'morvel' package is not installed. "
                              "Install it with: pip install morvel");
    }
    // The recursive netlist is built through the module's current _build_recursive_netlist, before
    // any folder is made.
    Ref<> netlist = call(vtx::global<"_build_recursive_netlist">(), {ref.ptr()});

    // The folder is ours alone: it goes as a whole, whatever the engine left in
    // it (even a folder in place of the file). The engine's report or error is
    // what the caller gets; a clean-up that fails only leaves the folder.
    Ref<> tmpdir = call_method(vtx::import("tempfile"), name<"mkdtemp">());
    Ref<> folder = call(vtx::global<"Path">(), {tmpdir.ptr()});
    Ref<> path = vtx::join_path(folder, name<"qorra.gds">());
    // finally runs the body and then the removal whether the body returned or raised. The body's
    // result or error is what the caller receives.
    return vtx::finally(
        [&] {
            Ref<py::str> path_text = str_of(path);
            // The cell is written as GDS into the private folder, and that file's path is what the
            // engine reads.
            call_method(cell, name<"write">(), {path_text.ptr()});
            Ref<> top_cell = attr<"name">(cell);
            return call_method(morvel, name<"qorra_rdb">(), {path_text.ptr(), netlist.ptr(), top_cell.ptr()},
                               kwnames<"top_cell">());
        },
        [&] { vtx::remove_folder(tmpdir); });
}

// ---------------------------------------------------------------------------
// Reference netlist
// ---------------------------------------------------------------------------

// One "instance,port" text of a schematic as a port reference.
Ref<> port_ref(py::handle text) {
    Ref<> parts = call_method(text, name<"split">(), {name<",">()});
    // The text must split into exactly two parts: "mmi1,o2" gives instance "mmi1" and port "o2",
    // while "a,b,c" raises from the unpacking.
    auto [instance, port] = vtx::unpack2(parts);
    return call_method(vtx::global<"nvnet">(), name<"PortRef">(), {instance.ptr(), port.ptr()},
                       kwnames<"instance", "port">());
}

// Store a cell's own groups, or else its factory's, under the cell's name.
void add_hierarchy_groups(py::handle cell, py::handle mapping) {
    Ref<> own_index = call_method(cell, name<"cell_index">());
    Ref<> called = call_method(cell, name<"called_cells">());
    Ref<py::list> indexes = vtx::to_list(called);
    // The cell's own index goes first, then its called cells. Later entries with the same name
    // overwrite earlier ones in the mapping.
    if (PyList_Insert(indexes.ptr(), 0, own_index.ptr()) < 0) throw py::error_already_set();
    for (py::handle idx : indexes) {
        // Each index is resolved through the top cell's library, not through each child's.
        Ref<> c = vtx::item(attr<"celdex">(cell), idx);
        Ref<> groups = attr<"qorra_equivalent_ports">(c);
        // A cell's own groups win. Its factory's groups are consulted only when the cell has none.
        if (!groups.is_none()) {
            set_item(mapping, attr<"name">(c), groups);
            continue;
        }
        if (truthy(call_method(c, name<"has_factory_name">()))) {
            Ref<> factories = attr<"factories">(attr<"celdex">(c));
            Ref<> factory = vtx::item(factories, attr<"factory_name">(c));
            Ref<> factory_groups = attr<"qorra_equivalent_ports">(factory);
            if (!factory_groups.is_none()) set_item(mapping, attr<"name">(c), factory_groups);
        }
    }
}

Ref<> load_ref_netlist(py::handle ref, py::handle cell, py::handle equivalent_ports) {
    vtx::check_str(ref, "ref");
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);

    Ref<> text = call_method(resolved_path(ref), name<"read_text">());
    Ref<> data = call_method(vtx::global<"yaml">(), name<"safe_load">(), {text.ptr()});
    Ref<> dschema = attr<"DSchema">(vtx::global<"nv">());
    // The validated schema object receives the connections below. The raw data is still read for
    // its nets.
    Ref<> schema = call_method(dschema, name<"model_validate">(), {data.ptr()});

    // A schematic without nets gives no connections.
    Ref<> nets = call_method(data, name<"get">(), {name<"nets">(), Ref<py::list>().ptr()});
    Ref<> each = vtx::iterate(nets);
    while (Ref<> net = vtx::next_item(each)) {
        Ref<> p1 = port_ref(vtx::item(net, "p1"));
        Ref<> p2 = port_ref(vtx::item(net, "p2"));
        // Each net adds one connection, from its p1 port to its p2 port.
        call_method(schema, name<"create_connection">(), {p1.ptr(), p2.ptr()});
    }

    Ref<> mapping = Ref<>::borrow(equivalent_ports.ptr());
    // Groups are collected from the hierarchy only for None. An empty dict given by the caller is
    // used as it is.
    if (mapping.is_none()) {
        Ref<py::dict> collected;
        add_hierarchy_groups(cell, collected);
        mapping = collected;
    }
    Ref<> netlist = call_method(schema, name<"netlist">());
    Ref<> cell_name = attr<"name">(cell);
    return call_method(netlist, name<"qorra_equivalent">(), {cell_name.ptr(), mapping.ptr()},
                       kwnames<"equivalent_ports">());
}

// ---------------------------------------------------------------------------
// Built-in comparison
// ---------------------------------------------------------------------------

Ref<> extract_qorra_netlist(py::handle cell, py::handle electrical_layers, py::handle equivalent_ports) {
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);
    Ref<> layers = Ref<>::borrow(electrical_layers.ptr());
    // None or an empty value gives an empty connectivity list.
    if (!truthy(layers)) layers = Ref<py::list>();
    Ref<py::list> connectivity;
    Ref<> bv = vtx::global<"bv">();
    Ref<> entries = vtx::iterate(layers);
    while (Ref<> entry = vtx::next_item(entries)) {
        Ref<py::list> infos;
        Ref<> specs = vtx::iterate(entry);
        while (Ref<> spec = vtx::next_item(specs)) {
            // Each spec becomes a layer index through the library, then that layer's info in the
            // cell's library. Each entry becomes one tuple of those infos.
            Ref<> index = call_method(bv, name<"get_layer">(), {spec.ptr()});
            infos.append(call_method(attr<"celdex">(cell), name<"get_info">(), {index.ptr()}));
        }
        connectivity.append(vtx::to_tuple(infos));
    }
    Ref<> netlists = call_method(cell, name<"netlist">(), {connectivity.ptr(), equivalent_ports.ptr(), Py_True},
                                 kwnames<"connectivity", "equivalent_ports", "ignore_unnamed">());
    // netlist returns one netlist per cell, keyed by cell name; only the top cell's is returned.
    return vtx::item(netlists, attr<"name">(cell));
}

// The copy lives in the global cell library; it must not outlive the run.
void delete_copy(py::handle copy) { call_method(copy, name<"delete">()); }

// The groups of every factory that has some, then those of the copy's hierarchy.
Ref<py::dict> collected_groups(py::handle copy) {
    Ref<py::dict> collected;
    // Factory groups go in first; add_hierarchy_groups then overwrites any name it also finds on
    // the copy's cells.
    Ref<> factories = attr<"factories">(attr<"celdex">(vtx::global<"bv">()));
    Ref<py::list> items = vtx::items_of(factories);
    for (py::handle pair : items) {
        Ref<> factory_name = vtx::item(pair, Py_ssize_t{0});
        Ref<> groups = attr<"qorra_equivalent_ports">(vtx::item(pair, Py_ssize_t{1}));
        if (!groups.is_none()) set_item(collected, factory_name, groups);
    }
    add_hierarchy_groups(copy, collected);
    return collected;
}

Ref<> optical_qorra(py::handle cell, py::handle ref, py::handle equivalent_ports) {
    vtx::check_str(ref, "ref", true);
    vtx::check_dict(equivalent_ports, "equivalent_ports", true);

    Ref<> krdb = vtx::global<"krdb">();
    Ref<py::str> title = concat("QORRA Diff - ", attr<"name">(cell));
    // The report title names the original cell; all later work happens on a duplicate.
    Ref<> rdb = call_method(krdb, name<"ReportDatabase">(), {title.ptr()});
    Ref<> tessaly = call(vtx::global<"get_tessaly">());
    // Everything below reads and changes only the duplicate, which the finally block deletes
    // whether the comparison returns or raises.
    Ref<> copy = call_method(cell, name<"dup">());

    return vtx::finally(
        [&] {
            // Every instance of the copy has its name assigned back through the name attribute
            // before any netlist is built from the copy.
            Ref<> insts = vtx::iterate(attr<"insts">(copy));
            while (Ref<> inst = vtx::next_item(insts)) inst.attr("name") = attr<"name">(inst);

            Ref<> mapping = Ref<>::borrow(equivalent_ports.ptr());
            // The collected groups serve both the reference and the layout netlist, so both sides
            // merge the same ports.
            if (mapping.is_none()) mapping = collected_groups(copy);

            Ref<> ref_netlist;
            // Without a ref, the copy's attached schematic is the reference. A copy without one
            // raises ValueError.
            if (ref.is_none()) {
                Ref<> schematic = attr<"schematic">(copy);
                if (schematic.is_none()) {
                    Ref<py::str> message = concat("Cell used for QORRA cell=", attr<"name">(copy),
                                                  " does not have an attached schematic. Either a reference schematic "
                                                  "must be provided or a schematic must be attached to the cell.");
                    vtx::raise_text(PyExc_ValueError, message);
                }
                Ref<> netlist = call_method(schematic, name<"netlist">());
                Ref<> copy_name = attr<"name">(copy);
                ref_netlist = call_method(netlist, name<"qorra_equivalent">(), {copy_name.ptr(), mapping.ptr()},
                                          kwnames<"equivalent_ports">());
            } else {
                // The module's current load_ref_netlist reads the file, with the copy as the cell.
                ref_netlist = call(vtx::global<"load_ref_netlist">(), {ref.ptr(), copy.ptr(), mapping.ptr()},
                                   kwnames<"equivalent_ports">());
            }

            Ref<> extract = vtx::global<"extract_qorra_netlist">();
            Ref<> connectivity = attr<"connectivity">(tessaly);
            // The connectivity of the object returned by get_tessaly serves as the electrical
            // layers.
            Ref<> layout_netlist = call(extract, {copy.ptr(), connectivity.ptr(), mapping.ptr()},
                                        kwnames<"electrical_layers", "equivalent_ports">());

            // The four passes run in this order, each adding items to the same database. Each is
            // looked up by name at call time.
            for (const char* pass :
                 {"find_unknown_nets", "find_missing_nets", "find_missing_instances", "find_unknown_instances"})
                call(vtx::global(pass), {rdb.ptr(), copy.ptr(), ref_netlist.ptr(), layout_netlist.ptr()});
            // The database is returned after the finally block has deleted the copy.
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
Ref<> category(py::handle rdb, PyObject* key) {
    // key is an attribute name of qorra_categories, for example "unknown_nets", which gives
    // "Unknown Connections or Links", a name with blanks.
    Ref<> category_name = vtx::attr_of(vtx::global<"qorra_categories">(), key);
    Ref<> found = call_method(rdb, name<"category_by_path">(), {category_name.ptr()});
    if (truthy(found)) return found;
    // A snapshot: a KLayout category iterator still alive when the next
    // category is created trips an internal assertion.
    Ref<py::list> each = vtx::to_list(call_method(rdb, name<"each_category">()));
    for (py::handle cat : each)
        if (vtx::equal(call_method(cat, name<"name">()), category_name)) return Ref<>::borrow(cat.ptr());
    return call_method(rdb, name<"create_category">(), {category_name.ptr()});
}

Ref<> db_cell(py::handle rdb, py::handle cell_name) {
    // Reuses the report cell of that name if one exists; otherwise creates it.
    Ref<> found = call_method(rdb, name<"cell_by_qname">(), {cell_name.ptr()});
    if (truthy(found)) return found;
    return call_method(rdb, name<"create_cell">(), {cell_name.ptr()});
}

void instance_pass(py::handle rdb, py::handle cell, py::handle from, py::handle other, bool unknown) {
    // Unknown instances are layout instances absent from the reference; missing ones are reference
    // instances absent from the layout.
    Ref<> cat = category(rdb, unknown ? name<"unknown_instances">() : name<"missing_instances">());
    Ref<> rcell = db_cell(rdb, attr<"name">(cell));
    Ref<> values = call_method(attr<"instances">(from), name<"values">());
    Ref<py::str> head = vtx::text("Instance ");
    Ref<py::str> tail = vtx::text(unknown ? " is not present in the reference netlist" : " not found in the netlist");
    Ref<> insts;  // read once, on the first item that needs it
    Ref<> each = vtx::iterate(values);
    while (Ref<> inst = vtx::next_item(each)) {
        Ref<> inst_name = attr<"name">(inst);
        Ref<> theirs = call_method(attr<"instances">(other), name<"get">(), {inst_name.ptr()});
        // Only names that the other netlist's instances do not give back are reported.
        if (!theirs.is_none()) continue;
        Ref<> item = call_method(rdb, name<"create_item">(), {rcell.ptr(), cat.ptr()});
        if (unknown) {
            // Only unknown instances exist in the layout cell, so only they get a bounding box.
            // The cell's instances are read once, on the first such item.
            if (!insts) insts = attr<"insts">(cell);
            Ref<> box = call_method(vtx::item(insts, inst_name), name<"dbbox">());
            call_method(item, name<"add_value">(), {box.ptr()});
        }
        // For example "Instance 'mmi1' is not present in the reference netlist", with the name in
        // repr form.
        Ref<py::str> text = concat(head, repr_of(inst_name), tail);
        call_method(item, name<"add_value">(), {text.ptr()});
    }
}

void find_unknown_instances(py::handle rdb, py::handle cell, py::handle ref_netlist, py::handle qorra_netlist) {
    // The layout netlist is the one searched, with the reference as the other side.
    instance_pass(rdb, cell, qorra_netlist, ref_netlist, true);
}

void find_missing_instances(py::handle rdb, py::handle cell, py::handle ref_netlist, py::handle qorra_netlist) {
    // The roles are swapped: reference instances are looked up in the layout netlist.
    instance_pass(rdb, cell, ref_netlist, qorra_netlist, false);
}

// set(netlist.nets): always a new plain set (a given set would be kept, and
// with it a subclass's own operators).
Ref<> net_set(py::handle netlist) { return vtx::steal(PySet_New(attr<"nets">(netlist).ptr())); }

// The operands are read in the order written (C++ leaves argument order open).
Ref<> nets_only_in(py::handle netlist, py::handle other) {
    // The layout or reference net set is read first, then the other, before the difference is
    // taken.
    Ref<> mine = net_set(netlist);
    Ref<> theirs = net_set(other);
    // A set difference: the nets of `netlist` that `other` lacks.
    return number_op(PyNumber_Subtract, mine, theirs);
}

void add_nets_pass(py::handle rdb, py::handle cell, PyObject* key, py::handle from, py::handle other, bool missing) {
    Ref<> cat = category(rdb, key);
    Ref<> nets = nets_only_in(from, other);
    // The item writer is the module's current _add_net_items, given the flag as a Python bool.
    call(vtx::global<"_add_net_items">(), {cell.ptr(), rdb.ptr(), nets.ptr(), cat.ptr(), missing ? Py_True : Py_False},
         kwnames<"cell", "rdb", "nets", "cat", "missing">());
}

void find_unknown_nets(py::handle rdb, py::handle cell, py::handle ref_netlist, py::handle qorra_netlist) {
    // Unknown nets are layout nets minus reference nets, written without the missing flag.
    add_nets_pass(rdb, cell, name<"unknown_nets">(), qorra_netlist, ref_netlist, false);
}

void find_missing_nets(py::handle rdb, py::handle cell, py::handle ref_netlist, py::handle qorra_netlist) {
    // Missing nets are reference nets minus layout nets, written with the flag.
    add_nets_pass(rdb, cell, name<"missing_nets">(), ref_netlist, qorra_netlist, true);
}

// ---------------------------------------------------------------------------
// Net items
// ---------------------------------------------------------------------------

// What one call reads of the cell and the framework more than once; each part
// is fetched on first need, inside the member guard, as a plain read would be.
struct NetContext {
    py::handle cell;
    // The cell's instances, read once per call on first need.
    Ref<> insts;
    Ref<> port_ref_cls;
    Ref<> port_array_ref_cls;

    // Returns the cached instances, reading them from the cell on the first call only.
    py::handle get_insts() {
        if (!insts) insts = attr<"insts">(cell);
        return insts;
    }
    // PortRef is stored last. If reading PortArrayRef fails, port_ref_cls stays empty and the next
    // call reads both classes again.
    void classes() {
        if (!port_ref_cls) {
            Ref<> nvnet = vtx::global<"nvnet">();
            Ref<> pr = attr<"PortRef">(nvnet);
            port_array_ref_cls = attr<"PortArrayRef">(nvnet);
            port_ref_cls = pr;
        }
    }
};

// An instance port as the framework writes it; a cell port as cell['name'].
Ref<py::str> member_text(py::handle cell_name, py::handle member, bool is_port_ref) {
    if (is_port_ref) return str_of(member);
    // A cell named "top" with a port "o1" gives "top['o1']".
    return concat(cell_name, "[", repr_of(attr<"name">(member)), "]");
}

// The place of one member: an instance's port (one of an array's by its
// indices), or a port of the cell itself.
Ref<> member_port(NetContext& ctx, py::handle member, bool is_ref) {
    if (!is_ref) {
        Ref<> port_name = attr<"name">(member);
        // A plain member is a port of the cell itself, found by its name.
        return vtx::item(attr<"ports">(ctx.cell), port_name);
    }
    py::handle insts = ctx.get_insts();
    Ref<> inst = vtx::item(insts, attr<"instance">(member));
    // A plain PortRef indexes the instance by port name. A PortArrayRef indexes it by the tuple
    // (port, ia, ib).
    if (!vtx::is_instance(member, ctx.port_array_ref_cls)) return vtx::item(inst, attr<"port">(member));
    Ref<> port = attr<"port">(member);
    Ref<> ia = attr<"ia">(member);
    Ref<> ib = attr<"ib">(member);
    Ref<py::tuple> key = Ref<py::tuple>::steal(PyTuple_Pack(3, port.ptr(), ia.ptr(), ib.ptr()));
    return vtx::item(inst, key);
}

void add_net_items(py::handle cell, py::handle rdb, py::handle nets, py::handle cat, py::handle missing) {
    vtx::check_set(nets, "nets");
    Ref<> cell_name = attr<"name">(cell);
    Ref<> rcell = db_cell(rdb, cell_name);
    Ref<py::str> blank = vtx::text(" ");
    // One context serves every net, so the instances and the two classes are read at most once per
    // call.
    NetContext ctx{cell, {}, {}, {}};

    Ref<> each_net = vtx::iterate(nets);
    while (Ref<> net = vtx::next_item(each_net)) {
        Ref<py::list> ports;
        Ref<py::list> not_existing;
        // `missing` is asked per net, as the text of each net begins.
        Ref<py::str> net_string = vtx::text(truthy(missing) ? "Missing net: " : "Unknown net found: ");
        // Members come from the net's root. The error text further down iterates the net itself.
        Ref<> root = attr<"root">(net);
        Ref<> members = vtx::iterate(root);
        while (Ref<> member = vtx::next_item(members)) {
            // Any exception for one member sends it to not_existing. Its text is already in
            // net_string when only the port lookup fails.
            Ref<> error = vtx::exception_from([&] {
                ctx.classes();
                bool is_ref = vtx::is_instance(member, ctx.port_ref_cls);
                Ref<py::str> text = member_text(cell_name, member, is_ref);
                net_string = concat(net_string, text, blank);
                ports.append(member_port(ctx, member, is_ref));
            });
            if (error) {
                // The text is formed once more; a failure this time ends the call.
                bool is_ref = ctx.port_ref_cls && vtx::is_instance(member, ctx.port_ref_cls);
                not_existing.append(member_text(cell_name, member, is_ref));
            }
        }
        // Drops the trailing blank. "Missing net: a b " becomes "Missing net: a b", and a net with
        // no readable member loses the prefix's own final blank.
        Py_ssize_t len = PyUnicode_GetLength(net_string.ptr());
        net_string = Ref<py::str>::steal(PyUnicode_Substring(net_string.ptr(), 0, len > 0 ? len - 1 : 0));

        Ref<> item = call_method(rdb, name<"create_item">(), {rcell.ptr(), cat.ptr()});
        call_method(item, name<"add_value">(), {net_string.ptr()});

        // One missing member is enough: the item gets the error text instead of arrows, and the
        // next net begins.
        if (!not_existing.empty()) {
            Ref<py::list> all;
            Ref<> each_member = vtx::iterate(net);
            while (Ref<> m = vtx::next_item(each_member)) all.append(str_of(m));
            Ref<py::str> error = concat("ERROR: Could not find all instances or ports for net ", join_texts(", ", all),
                                        ". Unknown layout instance ports: ", join_texts(", ", not_existing));
            call_method(item, name<"add_value">(), {error.ptr()});
            continue;
        }

        // Every member was found here, so there is one port per member.
        Py_ssize_t n = PyObject_Length(root.ptr());
        // The length of root gives the member count; -1 means a Python error is already set.
        if (n < 0) throw py::error_already_set();
        // A net with no members keeps only its text item.
        if (n == 0) continue;
        Ref<> first_trans;
        std::vector<Ref<>> disps;
        disps.reserve(ports.size());
        for (py::handle port : ports) {
            Ref<> trans = attr<"dcplx_trans">(port);
            // The first port's full transformation is kept for the double arrow.
            if (!first_trans) first_trans = trans;
            disps.push_back(attr<"disp">(trans));
        }
        // Two members at the same place get one double arrow at the first port, since arrows
        // towards a shared centre would have no length.
        if (n == 2 && vtx::equal(disps[0], disps[1])) {
            Ref<> marker = call(vtx::global<"double_arrow">());
            Ref<> placed = call_method(marker, name<"transformed">(), {first_trans.ptr()});
            call_method(item, name<"add_value">(), {placed.ptr()});
            continue;
        }

        // The centre, angles and lengths come from KLayout's points and NumPy's
        // arctan2: the host's atan2 and a hand-made hypotenuse differ from them
        // in the last bits, which moves the markers and splits the arrow cache.
        Ref<> kdb = attr<"kdb">(vtx::global<"nv">());
        // The centre is the mean displacement, summed from the origin. Ports at (0, 0) and (10, 0)
        // give (5, 0).
        Ref<> centre = call_method(kdb, name<"DPoint">());
        for (const Ref<>& disp : disps) centre = number_op(PyNumber_InPlaceAdd, centre, disp);
        Ref<> count = vtx::steal(PyLong_FromSsize_t(n));
        centre = number_op(PyNumber_InPlaceTrueDivide, centre, count);
        Ref<> cx = attr<"x">(centre);
        Ref<> cy = attr<"y">(centre);
        // As a vector, the centre becomes the displacement of every arrow's transformation.
        Ref<> centre_v = call_method(centre, name<"to_v">());
        Ref<> np = vtx::global<"np">();
        Ref<> arctan2 = attr<"arctan2">(np);
        Ref<> rad2deg = attr<"rad2deg">(np);
        Ref<> dcplx = attr<"DCplxTrans">(kdb);
        Ref<> standard_arrow = vtx::global<"standard_arrow">();
        Ref<> one = vtx::steal(PyLong_FromLong(1));
        // Each arrow runs from the centre to its port. For centre (5, 0) and port (0, 0),
        // arctan2(0, -5) gives 180 degrees and the length is 5, so the tip lands on the port.
        for (const Ref<>& disp : disps) {
            Ref<> dy = number_op(PyNumber_Subtract, attr<"y">(disp), cy);
            Ref<> dx = number_op(PyNumber_Subtract, attr<"x">(disp), cx);
            Ref<> radians = call(arctan2, {dy.ptr(), dx.ptr()});
            Ref<> angle = call(rad2deg, {radians.ptr()});
            Ref<> tip = call_method(disp, name<"to_p">());
            Ref<> length = call_method(tip, name<"distance">(), {centre.ptr()});
            // Positional: some KLayout builds refuse keywords here.
            Ref<> trans = call(dcplx, {one.ptr(), angle.ptr(), Py_False, centre_v.ptr()});
            // standard_arrow is cached, so equal lengths share one polygon.
            Ref<> arrow = call(standard_arrow, {length.ptr()}, kwnames<"length">());
            Ref<> placed = call_method(arrow, name<"transformed">(), {trans.ptr()});
            call_method(item, name<"add_value">(), {placed.ptr()});
        }
    }
}

// ---------------------------------------------------------------------------
// Markers
// ---------------------------------------------------------------------------

Ref<> polygon(const std::vector<std::pair<double, double>>& points) {
    // DPoint and DPolygon are read from the module's nv at every call.
    Ref<> kdb = attr<"kdb">(vtx::global<"nv">());
    Ref<> dpoint = attr<"DPoint">(kdb);
    Ref<py::list> list;
    for (auto [x, y] : points) {
        Ref<> py_x = vtx::steal(PyFloat_FromDouble(x));
        Ref<> py_y = vtx::steal(PyFloat_FromDouble(y));
        list.append(call(dpoint, {py_x.ptr(), py_y.ptr()}));
    }
    return call_method(kdb, name<"DPolygon">(), {list.ptr()});
}

Ref<> double_arrow() {
    // Two arrows with their tips at the origin. Their shafts run from |x| = 2 to 8 with half-width
    // 1.5, and their heads widen to 2 at |x| = 2.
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

Ref<> standard_arrow(py::handle length) {
    // A length that cannot be made a float raises an error that names "length".
    Ref<> value = vtx::to_float(length, "length");
    double L = PyFloat_AsDouble(value.ptr());
    // With L = 10: head 3, shaft 7, shaft_width 1.5, half_width 0.75. The shaft band is |y| <=
    // 0.75 up to x = 7, then the head flares to |y| = 1.5 and closes at the tip (10, 0).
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

    // These helpers are module attributes, so the globals lookup finds them and a test can replace
    // any of them.
    Ref<> functools = vtx::import("functools");
    m.attr("functools") = functools;
    m.attr("cache") = attr<"cache">(functools);
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    m.attr("IntEnum") = vtx::from_import("enum", "IntEnum");
    m.attr("SimpleNamespace") = vtx::from_import("types", "SimpleNamespace");
    m.attr("Sequence") = vtx::from_import("collections.abc", "Sequence");
    m.attr("Any") = vtx::from_import("typing", "Any");
    // TYPE_CHECKING is False at run time, as in the typing module.
    m.attr("TYPE_CHECKING") = py::handle(Py_False);

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    // Each lazy_import result is stored as a module attribute; what it defers is up to
    // lazy_import.
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("nv") = vtx::lazy_import("norvelt");
    m.attr("nvnet") = vtx::lazy_import("norvelt.netlist");
    m.attr("krdb") = vtx::lazy_import("klayout.rdbcore");
    m.attr("np") = vtx::lazy_import("numpy");
    m.attr("yaml") = vtx::lazy_import("yaml");
    m.attr("get_tessaly") = vtx::lazy_import("vantorix.core.tessaly", "get_tessaly");

    Ref<py::list> members;
    // The functional IntEnum call gives PROPID.NAME == 0 and PROPID.PURPOSE == 1. module and
    // qualname are set to this module and "PROPID".
    members.append(vtx::steal(Py_BuildValue("(si)", "NAME", 0)));
    members.append(vtx::steal(Py_BuildValue("(si)", "PURPOSE", 1)));
    Ref<> module_name = attr<"__name__">(m);
    Ref<py::str> propid_name = vtx::text("PROPID");
    Ref<> propid = call(attr<"IntEnum">(m), {propid_name.ptr(), members.ptr(), module_name.ptr(), propid_name.ptr()},
                        kwnames<"module", "qualname">());
    propid.attr("__doc__") = kPropidDoc;
    m.attr("PROPID") = propid;

    Ref<py::str> unknown_instances = vtx::text("Unknown Instances");
    Ref<py::str> missing_instances = vtx::text("Missing Instances");
    Ref<py::str> missing_nets = vtx::text("Missing Connections or Links");
    Ref<py::str> unknown_nets = vtx::text("Unknown Connections or Links");
    // The attribute names here are the keys that category() reads; the values are the display
    // names of the report categories.
    m.attr("qorra_categories") = call(
        attr<"SimpleNamespace">(m),
        {unknown_instances.ptr(), missing_instances.ptr(), missing_nets.ptr(), unknown_nets.ptr()},
        kwnames<"unknown_instances", "missing_instances", "missing_nets", "unknown_nets">());

    // An empty __all__ exports nothing through a star import.
    m.attr("__all__") = Ref<py::list>();

    vtx::def(m, "run_qorra", "(cell, ref=None, equivalent_ports=None, engine=None)", kRunDoc, &run_qorra,
             py::arg("cell"), py::arg("ref") = vtx::none(), py::arg("equivalent_ports") = vtx::none(),
             py::arg("engine") = vtx::none());
    vtx::def(m, "_run_morvel_qorra", "(cell, ref)", kRunMorvelDoc, &run_morvel_qorra, py::arg("cell"),
             py::arg("ref").none(true));
    vtx::def(m, "_build_recursive_netlist", "(ref)", kRecursiveDoc, &build_recursive_netlist,
             py::arg("ref").none(true));
    vtx::def(m, "load_ref_netlist", "(ref, cell, equivalent_ports=None)", kLoadRefDoc, &load_ref_netlist,
             py::arg("ref").none(true), py::arg("cell"), py::arg("equivalent_ports") = vtx::none());
    vtx::def(m, "optical_qorra", "(cell, ref=None, equivalent_ports=None)", kOpticalDoc, &optical_qorra,
             py::arg("cell"), py::arg("ref") = vtx::none(), py::arg("equivalent_ports") = vtx::none());
    vtx::def(m, "extract_qorra_netlist", "(cell, electrical_layers=None, equivalent_ports=None)", kExtractDoc,
             &extract_qorra_netlist, py::arg("cell"), py::arg("electrical_layers") = vtx::none(),
             py::arg("equivalent_ports") = vtx::none());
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
    // The markers are cached: double_arrow is built once, and standard_arrow once per distinct
    // length.
    vtx::def_cached(m, "double_arrow", "()", kDoubleArrowDoc, std::nullopt, &double_arrow);
    vtx::def_cached(m, "standard_arrow", "(length=1.0)", kStandardArrowDoc, std::nullopt, &standard_arrow,
                    py::arg("length") = 1.0);
}
