// vantorix.core.wirepull: the electrical netlist of a GDS file, extracted with
// KLayout's layout-to-netlist machinery and the connectivity of a KLayout
// technology (written from the active fabkit unless the caller names one).
//
// Module-level names are read at call time, so replacing one in a test changes
// what the module does.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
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

// <temporary area>/<key>/klayout, kept private to this user; a fresh private
// folder when that place cannot be trusted (the second value is then true: the
// caller removes it, or every such call would leave one behind).
std::pair<py::object, bool> technology_folder(py::handle key) {
    py::object tempfile = vtx::global<"tempfile">();
    py::object root = vtx::global<"pathlib">().attr("Path")(tempfile.attr("gettempdir")()).attr("resolve")();
    // A temporary area named but not made yet is made, as for any missing parent.
    root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object shared = vtx::join_path(root, key);
    py::object folder = vtx::join_path(shared, py::str("klayout"));
    if (claim_private_folder(shared) && claim_private_folder(folder)) return {folder, false};
    py::object fresh = tempfile.attr("mkdtemp")(py::arg("prefix") = concat(key, "-klayout-"));
    return {vtx::global<"pathlib">().attr("Path")(fresh), true};
}

// Once the technology is read, a folder of our own is of no further use; failing
// to remove it must not fail the extraction.
void remove_folder(py::handle folder) {
    try {
        py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
    }
}

py::object get_l2n(py::object gdspath, py::object klayout_tech_path, py::object include_labels) {
    py::object path = vtx::global<"pathlib">().attr("Path")(gdspath).attr("resolve")();
    py::str path_text(path);

    py::object nv = vtx::global<"nv">();
    py::object kcl = nv.attr("KCLayout")(path_text);
    py::object kdb = vtx::global<"kdb">();
    py::object tech = kdb.attr("Technology")();

    if (!truthy(klayout_tech_path)) {
        py::object digest = vtx::global<"md5">()(path_text.attr("encode")("utf-8")).attr("hexdigest")();
        py::object key = digest[py::slice(0, 8, 1)];
        std::pair<py::object, bool> place = technology_folder(key);
        py::object tech_dir = place.first;
        auto write_and_load = [&] {
            vtx::global<"bv">().attr("get_active_tessaly")().attr("klayout_technology").attr("write_tech")(tech_dir);
            tech.attr("load")(py::str(vtx::join_path(tech_dir, py::str("tech.lyt"))));
        };
        if (place.second)
            vtx::finally(write_and_load, [&] { remove_folder(tech_dir); });
        else
            write_and_load();
    } else {
        tech.attr("load")(py::str(klayout_tech_path));
    }

    kcl.attr("read")(py::arg("filename") = path_text);
    py::object top = kcl.attr("top_kcell")();
    py::object l2n = nv.attr("kdb").attr("LayoutToNetlist")(top.attr("begin_shapes_rec")(0));
    l2n.attr("threads") = nv.attr("config").attr("n_threads");

    // (layer, datatype) -> the fabkit's names for it, in the fabkit's order.
    py::dict layer_map;
    py::object layers = vtx::global<"bv">().attr("get_active_tessaly")().attr("layers");
    for (auto layer : layers)
        layer_map[layer.attr("name")] = py::make_tuple(layer.attr("layer"), layer.attr("datatype"));
    py::dict reversed_layer_map;
    for (auto entry : items_of(layer_map)) {
        auto [name, pair] = unpack2(entry);
        reversed_layer_map.attr("setdefault")(pair, py::list()).attr("append")(name);
    }

    // Only the first connectivity set counts.
    py::list connectivity;
    py::object component = tech.attr("component")("connectivity");
    py::list stacks = vtx::to_list(component.attr("each")());
    for (auto stack : stacks) {
        py::list triples;
        py::list connections = vtx::to_list(stack.attr("each_connection")());
        for (auto c : connections) {
            py::object layer_a = c.attr("layer_a")();
            py::object via_layer = c.attr("via_layer")();
            py::object layer_b = c.attr("layer_b")();
            triples.append(py::make_tuple(layer_a, via_layer, layer_b));
        }
        connectivity.append(triples);
    }
    py::object first = connectivity.empty() ? py::object(py::list()) : py::object(connectivity[0]);
    py::set connectivity_names;
    for (auto triple : first)
        for (auto name : triple) connectivity_names.add(name);

    // One text collection (layer index 0) serves every label layer.
    py::object labels = kdb.attr("Texts")(top.attr("begin_shapes_rec")(0));

    py::object celdex = top.attr("celdex");
    py::object indexes = celdex.attr("layer_indexes")();
    for (auto l_idx : indexes) {
        py::object info = celdex.attr("get_info")(l_idx);
        py::object key = py::make_tuple(info.attr("layer"), info.attr("datatype"));
        py::list names = vtx::item(reversed_layer_map, key);
        py::object name = names[0];
        for (auto candidate : names) {
            if (vtx::contains(connectivity_names, candidate)) {
                name = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
        py::object layer = l2n.attr("make_layer")(l_idx, name);
        l2n.attr("connect")(layer);
        if (truthy(include_labels)) {
            py::object label_layer = l2n.attr("make_layer")(l_idx, name + py::str("_LABELS"));
            l2n.attr("connect")(label_layer, labels);
        }
    }

    for (auto triple : first) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(triple);
        py::object layer_a = l2n.attr("layer_by_name")(t[0]);
        py::object layer_via = l2n.attr("layer_by_name")(t[1]);
        py::object layer_b = l2n.attr("layer_by_name")(t[2]);
        if (truthy(layer_a) && truthy(layer_via)) l2n.attr("connect")(layer_a, layer_via);
        if (truthy(layer_b) && truthy(layer_via)) l2n.attr("connect")(layer_via, layer_b);
    }

    l2n.attr("extract_netlist")();
    return l2n;
}

// self.M(*args)
template <vtx::literal M>
py::object call(py::handle self, std::initializer_list<PyObject*> args = {}) {
    return vtx::steal(vtx::vector_call_method(self.ptr(), vtx::name<M>(), args));
}

template <vtx::literal A>
void set(py::handle self, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), vtx::name<A>(), value.ptr()) < 0) throw py::error_already_set();
}

long long id_of(py::handle object) { return call<"id">(object).cast<long long>(); }

void copy_properties(py::handle from, py::handle to) {
    py::list keys = vtx::to_list(call<"property_keys">(from));
    for (py::handle key : keys) call<"set_property">(to, {key.ptr(), call<"property">(from, {key.ptr()}).ptr()});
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
py::object rebuild_netlist(py::handle netlist, py::handle kdb) {
    if (!vtx::to_list(call<"each_device_class">(netlist)).empty()) return {};
    py::object copy = kdb.attr("Netlist")();
    set<"case_sensitive">(copy, call<"is_case_sensitive">(netlist));

    py::list circuits = vtx::to_list(call<"each_circuit">(netlist));
    py::list copies;
    std::unordered_map<PyObject*, PyObject*> copy_of;
    py::object circuit_type = kdb.attr("Circuit");
    for (py::handle circuit : circuits) {
        py::object twin = circuit_type();
        set<"name">(twin, attr<"name">(circuit));
        set<"cell_index">(twin, attr<"cell_index">(circuit));
        set<"boundary">(twin, attr<"boundary">(circuit));
        set<"dont_purge">(twin, attr<"dont_purge">(circuit));
        copy_properties(circuit, twin);
        call<"add">(copy, {twin.ptr()});
        py::list pins = vtx::to_list(call<"each_pin">(circuit));
        for (py::handle pin : pins) {
            py::object made = call<"create_pin">(twin, {call<"name">(pin).ptr()});
            if (id_of(made) != id_of(pin)) return {};
            copy_properties(pin, made);
        }
        copies.append(twin);
        copy_of.emplace(circuit.ptr(), twin.ptr());
    }

    for (size_t i = 0; i < circuits.size(); ++i) {
        py::handle circuit = circuits[i];
        py::handle twin = copies[i];
        py::list subcircuits = vtx::to_list(call<"each_subcircuit">(circuit));
        std::unordered_map<long long, py::object> made_for;
        made_for.reserve(subcircuits.size());
        for (py::handle subcircuit : subcircuits) {
            auto ref = copy_of.find(call<"circuit_ref">(subcircuit).ptr());
            if (ref == copy_of.end()) return {};
            py::object made = call<"create_subcircuit">(twin, {ref->second, attr<"name">(subcircuit).ptr()});
            set<"trans">(made, attr<"trans">(subcircuit));
            copy_properties(subcircuit, made);
            made_for.emplace(id_of(subcircuit), std::move(made));
        }
        // Each net's pins and subcircuit pins are joined in the net's own order.
        py::list nets = vtx::to_list(call<"each_net">(circuit));
        for (py::handle net : nets) {
            py::object made = call<"create_net">(twin, {attr<"name">(net).ptr()});
            set<"cluster_id">(made, attr<"cluster_id">(net));
            py::list pins = vtx::to_list(call<"each_pin">(net));
            for (py::handle pin : pins) call<"connect_pin">(twin, {call<"pin_id">(pin).ptr(), made.ptr()});
            py::list subcircuit_pins = vtx::to_list(call<"each_subcircuit_pin">(net));
            for (py::handle pin : subcircuit_pins) {
                auto target = made_for.find(id_of(call<"subcircuit">(pin)));
                if (target == made_for.end()) return {};
                call<"connect_pin">(target->second, {call<"pin_id">(pin).ptr(), made.ptr()});
            }
        }
    }
    return copy;
}

// An independent copy of an extracted netlist, equal to its dup().
py::object copy_netlist(py::handle netlist) {
    py::object kdb = vtx::global<"kdb">();
    if (vtx::is_instance(netlist, kdb.attr("Netlist"))) {
        py::object copy = rebuild_netlist(netlist, kdb);
        if (copy) return copy;
    }
    return netlist.attr("dup")();
}

py::object wirepull(py::object gdspath, py::kwargs kwargs) {
    py::dict arguments;
    arguments["gdspath"] = gdspath;
    if (PyDict_Update(arguments.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    // The extractor owns the netlist: it stays alive here until the copy is made.
    py::object l2n = vtx::steal(PyObject_Call(vtx::global<"get_l2n">().ptr(), py::tuple().ptr(), arguments.ptr()));
    py::object netlist = l2n.attr("netlist")();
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
    m.attr("__all__") = py::list();

    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("md5") = py::module_::import("hashlib").attr("md5");
    py::module_ typing = py::module_::import("typing");
    m.attr("TYPE_CHECKING") = py::bool_(false);
    m.attr("Any") = typing.attr("Any");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("nv") = lazy_import("norvelt");
    m.attr("kdb") = lazy_import("klayout.db");
    m.attr("bv") = lazy_import("brelvane");
    m.attr("bvt") = lazy_import("brelvane.typings");

    vtx::def(m, "get_l2n", "(gdspath, klayout_tech_path=None, *, include_labels=True)", kGetL2nDoc, &get_l2n,
             py::arg("gdspath"), py::arg("klayout_tech_path") = py::none(), py::kw_only(),
             py::arg("include_labels") = true);
    vtx::def(m, "wirepull", "(gdspath, **kwargs)", kWirepullDoc, &wirepull, py::arg("gdspath"));
}
