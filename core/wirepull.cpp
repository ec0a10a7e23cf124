// vantorix.core.wirepull: the electrical netlist of a GDS file, extracted with
// KLayout's layout-to-netlist machinery and the connectivity of a KLayout
// technology (written from the active fabkit unless the caller names one).
//
// Module-level names are read at call time, so replacing one in a test changes
// what the module does.

#include "support/vtx.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <unordered_map>

namespace {

namespace py = pybind11;

using vtx::attr;
using vtx::concat;
using vtx::items_of;
using vtx::raise_os_error;
using vtx::Ref;
using vtx::truthy;
using vtx::unpack2;

// Makes `path` a folder only this user can use: created with mode 0700, or
// found as a real folder of this user that nobody else can write to. False
// when it is a link, someone else's, or was open to others: not to be used,
// since what is inside may have been planted.
bool claim_private_folder(py::handle path) {
    std::filesystem::path native = vtx::fs_path(path);
    const char* bytes = native.c_str();
    if (mkdir(bytes, 0700) == 0) return true;
    if (errno != EEXIST) raise_os_error(errno, path);
    struct stat st{};
    if (lstat(bytes, &st) != 0) raise_os_error(errno, path);
    if (S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return false;
    if (!S_ISDIR(st.st_mode)) raise_os_error(EEXIST, path);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) && chmod(bytes, 0700) != 0) raise_os_error(errno, path);
    return true;
}

// str(value), a str as it is (what converting to pybind11's str gives).
Ref<> as_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return Ref<>::borrow(value.ptr());
    return vtx::str_of(value);
}

// <temporary area>/<key>/klayout, kept private to this user; a fresh private
// folder when that place cannot be trusted (the second value is then true: the
// caller removes it, or every such call would leave one behind).
std::pair<Ref<>, bool> technology_folder(py::handle key) {
    Ref<> tempfile = vtx::global<"tempfile">();
    Ref<> pathlib = vtx::global<"pathlib">();
    Ref<> temporary_area = vtx::call_method(tempfile, vtx::name<"gettempdir">());
    Ref<> given = vtx::call_method(pathlib, vtx::name<"Path">(), {temporary_area.ptr()});
    Ref<> root = vtx::call_method(given, vtx::name<"resolve">());
    // A temporary area named but not made yet is made, as for any missing parent.
    vtx::call_method(root, vtx::name<"mkdir">(), {Py_True, Py_True}, vtx::kwnames<"parents", "exist_ok">());
    Ref<> shared = vtx::join_path(root, key);
    Ref<> folder = vtx::join_path(shared, vtx::name<"klayout">());
    if (claim_private_folder(shared) && claim_private_folder(folder)) return {folder, false};
    Ref<py::str> prefix = concat(key, "-klayout-");
    Ref<> fresh = vtx::call_method(tempfile, vtx::name<"mkdtemp">(), {prefix.ptr()}, vtx::kwnames<"prefix">());
    return {vtx::call_method(vtx::global<"pathlib">(), vtx::name<"Path">(), {fresh.ptr()}), true};
}

// The technology written from the active fabkit into `folder`, and loaded.
void write_and_load(py::handle tech, py::handle folder) {
    Ref<> tessaly = vtx::call_method(vtx::global<"bv">(), vtx::name<"get_active_tessaly">());
    Ref<> klayout_technology = vtx::attr<"klayout_technology">(tessaly);
    vtx::call_method(klayout_technology, vtx::name<"write_tech">(), {folder.ptr()});
    Ref<> lyt = as_text(vtx::join_path(folder, vtx::name<"tech.lyt">()));
    vtx::call_method(tech, vtx::name<"load">(), {lyt.ptr()});
}

// l2n.make_layer(index, name)
Ref<> make_layer(py::handle l2n, py::handle index, py::handle name) {
    return vtx::call_method(l2n, vtx::name<"make_layer">(), {index.ptr(), name.ptr()});
}

Ref<> get_l2n(py::handle gdspath, py::handle klayout_tech_path, py::handle include_labels) {
    Ref<> given = vtx::call_method(vtx::global<"pathlib">(), vtx::name<"Path">(), {gdspath.ptr()});
    Ref<> path = vtx::call_method(given, vtx::name<"resolve">());
    Ref<> path_text = as_text(path);

    Ref<> nv = vtx::global<"nv">();
    Ref<> kcl = vtx::call_method(nv, vtx::name<"KCLayout">(), {path_text.ptr()});
    Ref<> kdb = vtx::global<"kdb">();
    Ref<> tech = vtx::call_method(kdb, vtx::name<"Technology">());

    if (!truthy(klayout_tech_path)) {
        Ref<> md5 = vtx::global<"md5">();
        Ref<> encoded = vtx::call_method(path_text, vtx::name<"encode">(), {vtx::name<"utf-8">()});
        Ref<> hash = vtx::call(md5, {encoded.ptr()});
        Ref<> digest = vtx::call_method(hash, vtx::name<"hexdigest">());
        Ref<> key = vtx::steal(PySequence_GetSlice(digest.ptr(), 0, 8));
        std::pair<Ref<>, bool> place = technology_folder(key);
        const Ref<>& tech_dir = place.first;
        if (place.second)
            vtx::finally([&] { write_and_load(tech, tech_dir); }, [&] { vtx::remove_folder(tech_dir); });
        else
            write_and_load(tech, tech_dir);
    } else {
        Ref<> tech_path = as_text(klayout_tech_path);
        vtx::call_method(tech, vtx::name<"load">(), {tech_path.ptr()});
    }

    vtx::call_method(kcl, vtx::name<"read">(), {path_text.ptr()}, vtx::kwnames<"filename">());
    Ref<> top = vtx::call_method(kcl, vtx::name<"top_kcell">());
    Ref<> zero = vtx::steal(PyLong_FromLong(0));
    Ref<> nv_kdb = vtx::attr<"kdb">(nv);
    Ref<> shapes = vtx::call_method(top, vtx::name<"begin_shapes_rec">(), {zero.ptr()});
    Ref<> l2n = vtx::call_method(nv_kdb, vtx::name<"LayoutToNetlist">(), {shapes.ptr()});
    l2n.attr("threads") = vtx::attr<"n_threads">(vtx::attr<"config">(nv));

    // (layer, datatype) -> the fabkit's names for it, in the fabkit's order.
    Ref<py::dict> layer_map;
    Ref<> tessaly = vtx::call_method(vtx::global<"bv">(), vtx::name<"get_active_tessaly">());
    Ref<> layers = vtx::iterate(vtx::attr<"layers">(tessaly));
    while (Ref<> layer = vtx::next_item(layers)) {
        Ref<> name = vtx::attr<"name">(layer);
        Ref<> number = vtx::attr<"layer">(layer);
        Ref<> datatype = vtx::attr<"datatype">(layer);
        Ref<> pair = vtx::steal(PyTuple_Pack(2, number.ptr(), datatype.ptr()));
        vtx::put(layer_map, name, pair);
    }
    Ref<py::dict> reversed_layer_map;
    Ref<py::list> layer_entries = items_of(layer_map);
    for (py::handle entry : layer_entries) {
        auto [name, pair] = unpack2(entry);
        Ref<py::list> empty;
        Ref<> names = vtx::call_method(reversed_layer_map, vtx::name<"setdefault">(), {pair.ptr(), empty.ptr()});
        vtx::call_method(names, vtx::name<"append">(), {name.ptr()});
    }

    // Only the first connectivity set counts.
    Ref<py::list> connectivity;
    Ref<> component = vtx::call_method(tech, vtx::name<"component">(), {vtx::name<"connectivity">()});
    Ref<py::list> stacks = vtx::to_list(vtx::call_method(component, vtx::name<"each">()));
    for (py::handle stack : stacks) {
        Ref<py::list> triples;
        Ref<py::list> connections = vtx::to_list(vtx::call_method(stack, vtx::name<"each_connection">()));
        for (py::handle c : connections) {
            Ref<> layer_a = vtx::call_method(c, vtx::name<"layer_a">());
            Ref<> via_layer = vtx::call_method(c, vtx::name<"via_layer">());
            Ref<> layer_b = vtx::call_method(c, vtx::name<"layer_b">());
            triples.append(vtx::steal(PyTuple_Pack(3, layer_a.ptr(), via_layer.ptr(), layer_b.ptr())));
        }
        connectivity.append(triples);
    }
    // A list of (layer_a, via_layer, layer_b) tuples.
    Ref<py::list> first;
    if (!connectivity.empty()) first = Ref<py::list>::borrow(PyList_GET_ITEM(connectivity.ptr(), 0));
    Ref<py::set> connectivity_names;
    for (py::handle triple : first)
        for (Py_ssize_t k = 0; k < 3; ++k) connectivity_names.add(PyTuple_GET_ITEM(triple.ptr(), k));

    // One text collection (layer index 0) serves every label layer.
    Ref<> all_shapes = vtx::call_method(top, vtx::name<"begin_shapes_rec">(), {zero.ptr()});
    Ref<> labels = vtx::call_method(kdb, vtx::name<"Texts">(), {all_shapes.ptr()});

    Ref<> celdex = vtx::attr<"celdex">(top);
    Ref<> indexes = vtx::iterate(vtx::call_method(celdex, vtx::name<"layer_indexes">()));
    while (Ref<> l_idx = vtx::next_item(indexes)) {
        Ref<> info = vtx::call_method(celdex, vtx::name<"get_info">(), {l_idx.ptr()});
        Ref<> number = vtx::attr<"layer">(info);
        Ref<> datatype = vtx::attr<"datatype">(info);
        Ref<> key = vtx::steal(PyTuple_Pack(2, number.ptr(), datatype.ptr()));
        Ref<py::list> names(vtx::item(reversed_layer_map, key));
        Ref<> name = vtx::item(names, Py_ssize_t(0));
        for (py::handle candidate : names) {
            if (vtx::contains(connectivity_names, candidate)) {
                name = Ref<>::borrow(candidate.ptr());
                break;
            }
        }
        Ref<> layer = make_layer(l2n, l_idx, name);
        vtx::call_method(l2n, vtx::name<"connect">(), {layer.ptr()});
        if (truthy(include_labels)) {
            Ref<> label_name = vtx::steal(PyNumber_Add(name.ptr(), vtx::name<"_LABELS">()));
            Ref<> label_layer = make_layer(l2n, l_idx, label_name);
            vtx::call_method(l2n, vtx::name<"connect">(), {label_layer.ptr(), labels.ptr()});
        }
    }

    for (py::handle triple : first) {
        Ref<> layer_a = vtx::call_method(l2n, vtx::name<"layer_by_name">(), {PyTuple_GET_ITEM(triple.ptr(), 0)});
        Ref<> layer_via = vtx::call_method(l2n, vtx::name<"layer_by_name">(), {PyTuple_GET_ITEM(triple.ptr(), 1)});
        Ref<> layer_b = vtx::call_method(l2n, vtx::name<"layer_by_name">(), {PyTuple_GET_ITEM(triple.ptr(), 2)});
        if (truthy(layer_a) && truthy(layer_via))
            vtx::call_method(l2n, vtx::name<"connect">(), {layer_a.ptr(), layer_via.ptr()});
        if (truthy(layer_b) && truthy(layer_via))
            vtx::call_method(l2n, vtx::name<"connect">(), {layer_via.ptr(), layer_b.ptr()});
    }

    vtx::call_method(l2n, vtx::name<"extract_netlist">());
    return l2n;
}

long long id_of(py::handle object) { return vtx::call_method(object, vtx::name<"id">()).cast<long long>(); }

void copy_properties(py::handle from, py::handle to) {
    Ref<py::list> keys = vtx::to_list(vtx::call_method(from, vtx::name<"property_keys">()));
    for (py::handle key : keys) {
        Ref<> value = vtx::call_method(from, vtx::name<"property">(), {key.ptr()});
        vtx::call_method(to, vtx::name<"set_property">(), {key.ptr(), value.ptr()});
    }
}

// KLayout's Netlist.dup() slows down far faster than the number of subcircuits
// grows (minutes for one cell placed 100,000 times), so the copy is rebuilt
// here in one pass, object for object as dup() makes it: circuits with cell
// index, boundary, purge flag and properties; pins with ids, names and
// properties; nets with names and cluster ids (dup() leaves net properties
// behind); subcircuits with names, transformations and properties, numbered
// afresh in order. Null when the public API cannot give what dup() gives:
// devices (their abstracts cannot be made), pin ids with gaps, an object not
// found again.
//
// KLayout hands out one Python object per circuit while that circuit is
// referenced, so the listed circuits, kept alive here, stand for themselves
// when a subcircuit points at them. Not so for subcircuits seen from a net:
// those are found again by id.
Ref<> rebuild_netlist(py::handle netlist, py::handle kdb) {
    if (!vtx::to_list(vtx::call_method(netlist, vtx::name<"each_device_class">())).empty()) return {};
    Ref<> copy = vtx::call_method(kdb, vtx::name<"Netlist">());
    vtx::set_attr<"case_sensitive">(copy, vtx::call_method(netlist, vtx::name<"is_case_sensitive">()));

    Ref<py::list> circuits = vtx::to_list(vtx::call_method(netlist, vtx::name<"each_circuit">()));
    Ref<py::list> copies;
    std::unordered_map<PyObject*, PyObject*> copy_of;
    Ref<> circuit_type = vtx::attr<"Circuit">(kdb);
    for (py::handle circuit : circuits) {
        Ref<> twin = vtx::call(circuit_type);
        vtx::set_attr<"name">(twin, attr<"name">(circuit));
        vtx::set_attr<"cell_index">(twin, attr<"cell_index">(circuit));
        vtx::set_attr<"boundary">(twin, attr<"boundary">(circuit));
        vtx::set_attr<"dont_purge">(twin, attr<"dont_purge">(circuit));
        copy_properties(circuit, twin);
        vtx::call_method(copy, vtx::name<"add">(), {twin.ptr()});
        Ref<py::list> pins = vtx::to_list(vtx::call_method(circuit, vtx::name<"each_pin">()));
        for (py::handle pin : pins) {
            Ref<> pin_name = vtx::call_method(pin, vtx::name<"name">());
            Ref<> made = vtx::call_method(twin, vtx::name<"create_pin">(), {pin_name.ptr()});
            if (id_of(made) != id_of(pin)) return {};
            copy_properties(pin, made);
        }
        copies.append(twin);
        copy_of.emplace(circuit.ptr(), twin.ptr());
    }

    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(circuits.ptr()); i < n; ++i) {
        py::handle circuit = PyList_GET_ITEM(circuits.ptr(), i);
        py::handle twin = PyList_GET_ITEM(copies.ptr(), i);
        Ref<py::list> subcircuits = vtx::to_list(vtx::call_method(circuit, vtx::name<"each_subcircuit">()));
        std::unordered_map<long long, Ref<>> made_for;
        made_for.reserve(subcircuits.size());
        for (py::handle subcircuit : subcircuits) {
            Ref<> target_circuit = vtx::call_method(subcircuit, vtx::name<"circuit_ref">());
            auto ref = copy_of.find(target_circuit.ptr());
            if (ref == copy_of.end()) return {};
            Ref<> name = attr<"name">(subcircuit);
            Ref<> made = vtx::call_method(twin, vtx::name<"create_subcircuit">(), {ref->second, name.ptr()});
            vtx::set_attr<"trans">(made, attr<"trans">(subcircuit));
            copy_properties(subcircuit, made);
            made_for.emplace(id_of(subcircuit), std::move(made));
        }
        // Each net's pins and subcircuit pins are joined in the net's own order.
        Ref<py::list> nets = vtx::to_list(vtx::call_method(circuit, vtx::name<"each_net">()));
        for (py::handle net : nets) {
            Ref<> made = vtx::call_method(twin, vtx::name<"create_net">(), {attr<"name">(net).ptr()});
            vtx::set_attr<"cluster_id">(made, attr<"cluster_id">(net));
            Ref<py::list> pins = vtx::to_list(vtx::call_method(net, vtx::name<"each_pin">()));
            for (py::handle pin : pins) {
                Ref<> pin_id = vtx::call_method(pin, vtx::name<"pin_id">());
                vtx::call_method(twin, vtx::name<"connect_pin">(), {pin_id.ptr(), made.ptr()});
            }
            Ref<py::list> subcircuit_pins = vtx::to_list(vtx::call_method(net, vtx::name<"each_subcircuit_pin">()));
            for (py::handle pin : subcircuit_pins) {
                Ref<> subcircuit = vtx::call_method(pin, vtx::name<"subcircuit">());
                auto target = made_for.find(id_of(subcircuit));
                if (target == made_for.end()) return {};
                Ref<> pin_id = vtx::call_method(pin, vtx::name<"pin_id">());
                vtx::call_method(target->second, vtx::name<"connect_pin">(), {pin_id.ptr(), made.ptr()});
            }
        }
    }
    return copy;
}

// An independent copy of an extracted netlist, equal to its dup().
Ref<> copy_netlist(py::handle netlist) {
    Ref<> kdb = vtx::global<"kdb">();
    if (vtx::is_instance(netlist, vtx::attr<"Netlist">(kdb))) {
        Ref<> copy = rebuild_netlist(netlist, kdb);
        if (copy) return copy;
    }
    return vtx::call_method(netlist, vtx::name<"dup">());
}

Ref<> wirepull(py::handle gdspath, const py::kwargs& kwargs) {
    Ref<py::dict> arguments;
    vtx::put(arguments, vtx::name<"gdspath">(), gdspath);
    if (PyDict_Update(arguments.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    // The extractor owns the netlist: it stays alive here until the copy is made.
    Ref<> get_l2n = vtx::global<"get_l2n">();
    Ref<> l2n = vtx::call_with_kwargs(get_l2n, {}, arguments.ptr());
    Ref<> netlist = vtx::call_method(l2n, vtx::name<"netlist">());
    return copy_netlist(netlist);
}

constexpr const char* kModuleDoc = "Extract the electrical netlist of a GDS file through a KLayout technology.";

constexpr const char* kGetL2nDoc =
    "Get the layout to netlist object from a given GDS and klayout technology file.\n"
    "\n"
    "Args:\n"
    "    gdspath: Path to the GDS file.\n"
    "    klayout_tech_path: Path to the KLayout technology file; written from the active\n"
    "        TESSALY when not given.\n"
    "    include_labels: Whether to include labels in the netlist connected as nets.\n"
    "\n"
    "Returns:\n"
    "    The LayoutToNetlist object after extraction.";

constexpr const char* kWirepullDoc =
    "Returns the SPICE netlist from a given GDS and klayout technology file.\n"
    "\n"
    "Args:\n"
    "    gdspath: Path to the GDS file.\n"
    "    kwargs: kwargs for get_l2n\n"
    "\n"
    "Returns:\n"
    "    A copy of the extracted netlist.";

}  // namespace

VTX_MODULE(wirepull, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;
    m.attr("__all__") = vtx::texts({});

    m.attr("pathlib") = vtx::import("pathlib");
    m.attr("tempfile") = vtx::import("tempfile");
    m.attr("md5") = vtx::attr<"md5">(vtx::import("hashlib"));
    Ref<> typing = vtx::import("typing");
    m.attr("TYPE_CHECKING") = py::handle(Py_False);
    m.attr("Any") = vtx::attr<"Any">(typing);

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("nv") = vtx::lazy_import("norvelt");
    m.attr("kdb") = vtx::lazy_import("klayout.db");
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("bvt") = vtx::lazy_import("brelvane.typings");

    vtx::def(m, "get_l2n", "(gdspath, klayout_tech_path=None, *, include_labels=True)", kGetL2nDoc, &get_l2n,
             py::arg("gdspath"), py::arg("klayout_tech_path") = py::handle(Py_None), py::kw_only(),
             py::arg("include_labels") = true);
    vtx::def(m, "wirepull", "(gdspath, **kwargs)", kWirepullDoc, &wirepull, py::arg("gdspath"));
}
