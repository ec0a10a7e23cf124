// vantorix.core.celdex: the process-wide cell library in its cache file, and
// the pruning of cells from it together with every cell that uses them.
//
// Module-level names (proxies, helpers) are read from the module dict at call
// time, so replacing one in a test changes what the module does.

#include "support/vtx.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace py = pybind11;
namespace fs = std::filesystem;

py::object logger() { return vtx::global<"log">()(); }

// tkcells.pop(index, None)
void drop_record(py::handle tkcells, py::handle index) { tkcells.attr("pop")(index, py::none()); }

// ---------------------------------------------------------------------------
// Pruning
// ---------------------------------------------------------------------------

py::object maybe_get_factory_name(py::object kcell) {
    py::object name;
    try {
        name = kcell.attr("factory_name");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError)) return py::none();
        throw;
    }
    return vtx::declared_result(name, vtx::Exact::Str);
}

py::dict factory_name_to_cell_idxs(py::object celdex) {
    py::object kcells = py::module_::import("builtins").attr("dict")(celdex.attr("kcells"));
    py::object get_name = vtx::global<"_maybe_get_factory_name">();
    py::dict fact2cells;
    for (auto item : vtx::items_of(kcells)) {
        auto [index, cell] = vtx::unpack2(item);
        py::object name = get_name(cell);
        if (name.is_none() || !vtx::truthy(name)) continue;
        PyObject* cells = PyDict_GetItemWithError(fact2cells.ptr(), name.ptr());
        if (!cells) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            fresh.append(index);
            fact2cells[name] = fresh;
        } else if (PyList_Append(cells, index.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return fact2cells;
}

// `celdex.layout.cell(index)`, or None when the cell is gone: missing from
// the layout (RuntimeError) or destroyed.
py::object live_cell(py::handle layout, py::handle index) {
    py::object cell;
    try {
        cell = layout.attr("cell")(index);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_RuntimeError)) return py::none();
        throw;
    }
    if (vtx::truthy(cell.attr("_destroyed")())) return py::none();
    return cell;
}

// Iterative on purpose: a parent chain many thousands of cells deep must
// neither recurse nor cost more than one visit per cell.
py::list all_cell_idxs_to_delete(py::object celdex, py::object cell_idxs) {
    py::object tkcells = celdex.attr("tkcells");
    py::object layout = celdex.attr("layout");
    py::set all;
    py::list stack = vtx::sorted_list(py::set(cell_idxs));
    while (!stack.empty()) {
        Py_ssize_t last = PyList_GET_SIZE(stack.ptr()) - 1;
        py::object index = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), last));
        if (PyList_SetSlice(stack.ptr(), last, last + 1, nullptr) < 0) throw py::error_already_set();
        if (vtx::contains(all, index)) continue;
        py::object cell = live_cell(layout, index);
        if (cell.is_none()) {
            drop_record(tkcells, index);
            continue;
        }
        if (PySet_Add(all.ptr(), index.ptr()) < 0) throw py::error_already_set();
        py::list parents = vtx::to_list(cell.attr("each_parent_cell")());
        for (auto parent : parents) stack.append(parent);
    }
    return vtx::sorted_list(all);
}

py::list delete_cells(py::object celdex, py::object cell_idxs) {
    py::list to_delete = vtx::to_list(vtx::global<"_all_cell_idxs_to_delete">()(celdex, cell_idxs));
    // Nothing to delete: nothing to tell the database either.
    if (to_delete.empty()) return py::list();

    py::object db = vtx::global<"db">();
    py::object records = db.attr("get_factories_by_idxs")(*vtx::to_tuple(to_delete));
    py::list values = vtx::to_list(records.attr("values")());
    py::str unknown("UNKNOWN");
    for (auto record : values) record.attr("status") = unknown;
    db.attr("add_factories")(*vtx::to_tuple(values));
    py::list names;
    for (auto record : values) names.append(record.attr("name"));
    db.attr("remove_components_by_factories")(*vtx::to_tuple(names));

    py::object tkcells = celdex.attr("tkcells");
    py::object layout = celdex.attr("layout");
    py::list deleted;
    for (auto index : to_delete) {
        try {
            py::object cell = layout.attr("cell")(index);
            if (vtx::truthy(cell.attr("_destroyed")())) {
                drop_record(tkcells, index);
                continue;
            }
            cell.attr("locked") = py::bool_(false);
            drop_record(tkcells, index);
            deleted.append(index);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            drop_record(tkcells, index);
        }
    }
    if (!deleted.empty()) layout.attr("delete_cells")(deleted);
    return deleted;
}

py::object delete_cell(py::object celdex, py::object cell_idx) {
    py::list idxs;
    idxs.append(vtx::to_int(cell_idx, "cell_idx"));
    return vtx::declared_result(vtx::global<"_delete_cells">()(celdex, idxs), vtx::Exact::List);
}

py::list get_top_cell_idxs(py::object celdex) {
    py::list result;
    py::list tops = vtx::to_list(celdex.attr("layout").attr("top_cells")());
    for (auto cell : tops) result.append(cell.attr("cell_index")());
    return result;
}

py::list get_unnamed_top_cell_idxs(py::object celdex) {
    py::object tkcells = celdex.attr("tkcells");
    py::list result;
    py::str unnamed("unnamed");
    for (auto index : vtx::to_list(vtx::global<"_get_top_cell_idxs">()(celdex))) {
        py::object record = tkcells.attr("get")(index, py::none());
        if (record.is_none()) continue;
        if (vtx::contains(record.attr("name").attr("lower")(), unnamed)) result.append(index);
    }
    return result;
}

py::list delete_unnamed_top_cells(py::object celdex) {
    py::list deleted;
    py::list found = vtx::to_list(vtx::global<"_get_unnamed_top_cell_idxs">()(celdex));
    while (!found.empty()) {
        vtx::global<"_delete_cells">()(celdex, found);
        for (auto index : found) deleted.append(index);
        found = vtx::to_list(vtx::global<"_get_unnamed_top_cell_idxs">()(celdex));
    }
    return deleted;
}

py::object clear_cells_from_cache(py::args factory_names, py::object remove_unnamed) {
    for (auto name : factory_names) vtx::check_str(name, "factory_names");
    py::object fact2cells = vtx::global<"_factory_name_to_cell_idxs">()(vtx::global<"bv">().attr("celdex"));
    py::dict cell2idx;
    for (auto item : vtx::items_of(vtx::global<"bv">().attr("celdex").attr("tkcells"))) {
        auto [index, record] = vtx::unpack2(item);
        cell2idx[record.attr("name")] = index;
    }
    py::list idxs;
    for (auto name : factory_names) {
        if (vtx::contains(fact2cells, name)) {
            for (auto index : fact2cells[name]) idxs.append(index);
        } else if (vtx::contains(cell2idx, name)) {
            idxs.append(cell2idx[name]);
        }
    }
    py::object ret = vtx::global<"_delete_cells">()(vtx::global<"bv">().attr("celdex"), idxs);
    // Taken after the deletion: the flag's truth may depend on what is left.
    if (vtx::to_bool(remove_unnamed)) {
        py::object more = vtx::global<"_delete_unnamed_top_cells">()(vtx::global<"bv">().attr("celdex"));
        ret = vtx::steal(PyNumber_InPlaceAdd(ret.ptr(), more.ptr()));  // ret += more
    }
    return vtx::declared_result(ret, vtx::Exact::List);
}

// ---------------------------------------------------------------------------
// Cache file
// ---------------------------------------------------------------------------

py::object celdex_path() {
    return vtx::join_path(vtx::global<"settings">().attr("get_build_dir")(), py::str("celdex.oas"));
}

py::object temp_celdex_path() {
    return vtx::join_path(vtx::global<"settings">().attr("get_build_dir")(), py::str("celdex.temp.gds"));
}

py::object remove_duplicate_cell_names(py::object celdex) {
    py::dict dupls;
    for (auto item : vtx::items_of(celdex.attr("tkcells"))) {
        auto [index, record] = vtx::unpack2(item);
        py::object name = record.attr("name");
        PyObject* group = PyDict_GetItemWithError(dupls.ptr(), name.ptr());
        if (!group) {
            if (PyErr_Occurred()) throw py::error_already_set();
            dupls[name] = py::set();
            group = PyDict_GetItemWithError(dupls.ptr(), name.ptr());
        }
        if (PySet_Add(group, index.ptr()) < 0) throw py::error_already_set();
    }
    py::set to_delete;
    py::object builtins_max = py::module_::import("builtins").attr("max");
    for (auto group : vtx::to_list(dupls.attr("values")())) {
        if (py::len(group) <= 1) continue;
        py::object keep = builtins_max(group);
        for (auto index : group) {
            if (!vtx::equal(index, keep) && PySet_Add(to_delete.ptr(), index.ptr()) < 0) throw py::error_already_set();
        }
    }
    return vtx::declared_result(vtx::global<"_delete_cells">()(celdex, to_delete), vtx::Exact::List);
}

// The file-type bits of `st_mode`, as Python's `stat` module has them on
// every platform.
constexpr unsigned long kFileTypeMask = 0170000;
constexpr unsigned long kRegularFile = 0100000;

void read_cache(py::handle library, py::handle path) {
    library.attr("read")(path, py::arg("update_celdex_meta_data") = "overwrite", py::arg("register_cells") = true,
                         py::arg("test_merge") = false);
}

// Creates each layer of `indexes` at its index with the info `infos` holds at
// the same place; `strict`, lists of different length raise ValueError.
void insert_layers(py::handle library, py::handle indexes, py::handle infos, bool strict) {
    py::object pairs = py::module_::import("builtins").attr("zip")(indexes, infos, py::arg("strict") = strict);
    py::object insert = library.attr("layout").attr("insert_layer_at");
    for (auto pair : pairs) {
        auto [index, info] = vtx::unpack2(pair);
        insert(index, info);
    }
}

// Reads the cache as the load will, into a scratch library of the same kind
// holding the same layers, so that a file the library cannot take raises
// before the library is touched.
void trial_read(py::handle celdex, py::handle path, py::handle indexes, py::handle infos) {
    py::object scratch = py::type::of(celdex)("CELDEX trial read");
    vtx::finally(
        [&] {
            // not strict: uneven layer lists are the load's own failure,
            // after the clear, as they always were
            insert_layers(scratch, indexes, infos, false);
            read_cache(scratch, path);
        },
        // its records refer back to it: cleared, it goes at once, not at the
        // next full collection
        [&] { scratch.attr("clear")(py::arg("keep_layers") = false); });
}

py::object load_celdex() {
    py::object bv = vtx::global<"bv">();
    py::object path = vtx::global<"_celdex_path">()();
    if (!vtx::truthy(path.attr("exists")())) {
        logger().attr("info")("Creating new CELDEX.");
        return bv.attr("celdex");
    }
    logger().attr("info")("Loading CELDEX from file.");

    // A FIFO or a device under the cache's name would hold the read forever.
    py::object mode = vtx::global<"os">().attr("stat")(path).attr("st_mode");
    if ((mode.cast<unsigned long>() & kFileTypeMask) != kRegularFile) vtx::raise_not_regular(py::str(path));

    py::object celdex = bv.attr("celdex");
    py::object layout = celdex.attr("layout");
    // lists, since both the trial and the load walk them
    py::list indexes = vtx::to_list(layout.attr("layer_indexes")());
    py::list infos = vtx::to_list(layout.attr("layer_infos")());
    // The library is cleared only once the file is known to load: a damaged
    // cache must not cost the cells the library holds. A plain layout read
    // is not enough, since the library's own read also takes each cell's
    // stored factory data and can fail there.
    trial_read(celdex, path, indexes, infos);

    celdex.attr("clear")(py::arg("keep_layers") = false);
    insert_layers(celdex, indexes, infos, true);
    read_cache(celdex, vtx::global<"_celdex_path">()());
    return bv.attr("celdex");
}

using vtx::NameView;
using vtx::NativeName;

// A save writes a fresh "celdex.temp.<16 hex digits>.gds" beside the cache
// file (the name of `_temp_celdex_path` with a random part before its
// suffix) and renames it over the cache. A save killed in between leaves it
// behind, often with the layout writer's "<file>.~backup" beside it.
struct TempNames {
    NativeName prefix;  // "<stem>."
    NativeName suffix;

    explicit TempNames(py::handle model)
        : prefix(vtx::fs_path(vtx::concat(model.attr("stem"), ".")).native()),
          suffix(vtx::fs_path(model.attr("suffix")).native()) {}

    NativeName make(const NativeName& hex) const { return prefix + hex + suffix; }

    // A name `make` gives, or the writer's backup of one.
    bool matches(NameView name) const {
        const NativeName backup = fs::path(".~backup").native();
        if (name.ends_with(backup)) name.remove_suffix(backup.size());
        if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            return false;
        return vtx::is_lower_hex(name.substr(prefix.size(), 16));
    }
};

// A new, empty file in `parent`, created exclusively so that no leftover of
// an earlier save is ever reused.
py::object fresh_temp_file(py::handle parent, const TempNames& names) {
    fs::path path;
    int fd = -1;
    int err = vtx::create_fresh(
        vtx::fs_path(parent), 16, [&](const NativeName& hex) { return names.make(hex); }, path, fd);
    py::object fresh = vtx::join_path(parent, vtx::fs_text(path.filename().native()));
    if (err) vtx::raise_os_error(err, fresh);
    if (::close(fd) != 0) {
        err = errno;
        ::unlink(path.c_str());
        vtx::raise_os_error(err, fresh);
    }
    return fresh;
}

// What the GDSII stream keeps of a cell name: at most 32000 bytes, each
// outside printable ASCII (blank and control characters, every byte of a
// non-ASCII character) written as "$". An empty name does not read back.
constexpr size_t kStreamNameMax = 32000;

std::string stream_name(std::string_view utf8) {
    std::string out(utf8.substr(0, kStreamNameMax));
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7f) c = '$';
    }
    return out;
}

// Refuses a library the cache file could not give back (ValueError naming
// the cell), before anything is written. Returns the names that will read
// back changed, in layout order: those the stream rewrites, and those that
// clash with a rewritten one (the reader renames one of a pair).
py::list names_the_stream_changes(py::handle layout) {
    struct Named {
        py::object name;
        std::string utf8;
        bool changed;
    };
    std::vector<Named> cells;
    std::vector<std::string> rewritten;
    for (auto cell : vtx::to_list(layout.attr("each_cell")())) {
        py::object name = cell.attr("name");
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (!text) throw py::error_already_set();
        std::string_view utf8(text, static_cast<size_t>(size));
        if (utf8.empty() || utf8[0] == '\0')
            vtx::raise_text(PyExc_ValueError,
                            vtx::concat("Cannot save CELDEX: cell ", cell.attr("cell_index")(), " has the name ",
                                        py::repr(name), ", which the cache file cannot hold."));
        std::string kept = stream_name(utf8);
        bool changed = kept != utf8;
        if (changed) rewritten.push_back(std::move(kept));
        cells.push_back({std::move(name), std::string(utf8), changed});
    }
    std::sort(rewritten.begin(), rewritten.end());
    py::list result;
    for (const Named& cell : cells) {
        if (cell.changed || std::binary_search(rewritten.begin(), rewritten.end(), cell.utf8)) result.append(cell.name);
    }
    return result;
}

py::object save_celdex() {
    py::object bv = vtx::global<"bv">();
    vtx::global<"_remove_duplicate_cell_names">()(bv.attr("celdex"));
    py::list changed = names_the_stream_changes(bv.attr("celdex").attr("layout"));
    py::object path = vtx::global<"_celdex_path">()().attr("resolve")();
    py::object temp = vtx::global<"_temp_celdex_path">()().attr("resolve")();
    temp.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    // A fresh temporary file per save, moved over the cache file in one step:
    // readers see the old file or the new one, never a part of either.
    TempNames names(temp);
    py::object parent = temp.attr("parent");
    py::object fresh = fresh_temp_file(parent, names);
    vtx::write_then_rename(vtx::global<"os">(), fresh, path,
                           [&] { bv.attr("celdex").attr("write")(fresh, py::arg("convert_external_cells") = true); });
    {
        fs::path dir = vtx::fs_path(parent);
        vtx::without_gil([&] { vtx::remove_abandoned_in(dir, [&](NameView name) { return names.matches(name); }); });
    }
    if (!changed.empty()) {
        py::list shown;
        for (auto name : changed) shown.append(py::repr(name));
        logger().attr("warning")(
            vtx::concat("CELDEX: the cache file cannot keep these cell names; they will read back changed: ",
                        py::str(", ").attr("join")(shown)));
    }
    return bv.attr("celdex");
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kModuleDoc = "The cell library's cache file, and pruning cells from the library.";

constexpr const char* kClearDoc = "Clear cells from cache by factory names.";
constexpr const char* kLoadDoc = "Load CELDEX file.";
constexpr const char* kSaveDoc = "Save CELDEX file.";
constexpr const char* kDuplicatesDoc = "Remove duplicate cell names in CELDEX.";
constexpr const char* kTopCellsDoc = "Return the top KCells.";
constexpr const char* kDeleteCellsDoc =
    "Delete cells and every cell that instantiates one of them.\n"
    "\n"
    "Returns:\n"
    "    The indexes deleted, ascending.";
constexpr const char* kAllToDeleteDoc =
    "The given cells and all cells that instantiate them, directly or not, ascending.";

}  // namespace

VTX_MODULE(celdex, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;

    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("bv") = lazy_import("brelvane");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = lazy_import("vantorix.settings");
    m.attr("db") = lazy_import("vantorix.core.database");
    m.attr("__all__") = py::list(py::make_tuple("clear_cells_from_cache"));

    vtx::def(m, "load_celdex", "()", kLoadDoc, &load_celdex);
    vtx::def(m, "save_celdex", "()", kSaveDoc, &save_celdex);
    vtx::def(m, "_celdex_path", "()", nullptr, &celdex_path);
    vtx::def(m, "_temp_celdex_path", "()", nullptr, &temp_celdex_path);
    vtx::def(m, "_remove_duplicate_cell_names", "(celdex)", kDuplicatesDoc, &remove_duplicate_cell_names,
             py::arg("celdex"));

    vtx::def(m, "clear_cells_from_cache", "(*factory_names, remove_unnamed=True)", kClearDoc, &clear_cells_from_cache,
             py::kw_only(), py::arg("remove_unnamed") = true);
    vtx::def(m, "_delete_cells", "(celdex, cell_idxs)", kDeleteCellsDoc, &delete_cells, py::arg("celdex"),
             py::arg("cell_idxs"));
    vtx::def(m, "_delete_cell", "(celdex, cell_idx)", nullptr, &delete_cell, py::arg("celdex"), py::arg("cell_idx"));
    vtx::def(m, "_all_cell_idxs_to_delete", "(celdex, cell_idxs)", kAllToDeleteDoc, &all_cell_idxs_to_delete,
             py::arg("celdex"), py::arg("cell_idxs"));
    vtx::def(m, "_factory_name_to_cell_idxs", "(celdex)", nullptr, &factory_name_to_cell_idxs, py::arg("celdex"));
    vtx::def(m, "_maybe_get_factory_name", "(kcell)", nullptr, &maybe_get_factory_name, py::arg("kcell"));
    vtx::def(m, "_get_top_cell_idxs", "(celdex)", kTopCellsDoc, &get_top_cell_idxs, py::arg("celdex"));
    vtx::def(m, "_get_unnamed_top_cell_idxs", "(celdex)", nullptr, &get_unnamed_top_cell_idxs, py::arg("celdex"));
    vtx::def(m, "_delete_unnamed_top_cells", "(celdex)", nullptr, &delete_unnamed_top_cells, py::arg("celdex"));
}
