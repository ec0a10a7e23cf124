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

// A thread the interpreter ends at exit is unwound without the GIL through
// these frames: every object that lives across a call into Python is held in
// a Ref, calls take their arguments on the C stack, and no Python runs inside
// a catch block.
using vtx::logger;
using vtx::name;
using vtx::Ref;
using vtx::text;

// logger().<level>(message)
void log_message(PyObject* level, py::handle message) {
    Ref<> log = logger();
    vtx::call_method(log, level, {message.ptr()});
}

// tkcells.pop(index, None)
void drop_record(py::handle tkcells, py::handle index) {
    vtx::call_method(tkcells, name<"pop">(), {index.ptr(), Py_None});
}

// ---------------------------------------------------------------------------
// Pruning
// ---------------------------------------------------------------------------

Ref<> maybe_get_factory_name(py::handle kcell) {
    Ref<> factory_name;
    Ref<> missing;
    try {
        factory_name = vtx::attr_of(kcell, name<"factory_name">());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
        missing = vtx::error_of(e);
    }
    if (missing) return vtx::none();
    return vtx::declared_result(factory_name, vtx::Exact::Str);
}

Ref<py::dict> factory_name_to_cell_idxs(py::handle celdex) {
    Ref<> builtins = vtx::import("builtins");
    Ref<> kcells_of = vtx::attr_of(celdex, name<"kcells">());
    Ref<> make_dict = vtx::attr_of(builtins, name<"dict">());
    Ref<> kcells = vtx::call(make_dict, {kcells_of.ptr()});
    Ref<> get_name = vtx::global<"_maybe_get_factory_name">();
    Ref<py::dict> fact2cells = Ref<py::dict>();
    Ref<py::list> items = vtx::items_of(kcells);
    for (auto item : items) {
        auto [index, cell] = vtx::unpack2(item);
        Ref<> factory_name = vtx::call(get_name, {cell.ptr()});
        if (factory_name.is_none() || !vtx::truthy(factory_name)) continue;
        PyObject* cells = PyDict_GetItemWithError(fact2cells.ptr(), factory_name.ptr());
        if (!cells) {
            if (PyErr_Occurred()) throw py::error_already_set();
            Ref<py::list> fresh = Ref<py::list>();
            fresh.append(index);
            vtx::put(fact2cells, factory_name, fresh);
        } else {
            vtx::append(cells, index);
        }
    }
    return fact2cells;
}

// `celdex.layout.cell(index)`, or None when the cell is gone: missing from
// the layout (RuntimeError) or destroyed.
Ref<> live_cell(py::handle layout, py::handle index) {
    Ref<> cell;
    Ref<> missing;
    try {
        cell = vtx::call_method(layout, name<"cell">(), {index.ptr()});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        missing = vtx::error_of(e);
    }
    if (missing) return vtx::none();
    Ref<> destroyed = vtx::call_method(cell, name<"_destroyed">());
    if (vtx::truthy(destroyed)) return vtx::none();
    return cell;
}

// Iterative on purpose: a parent chain many thousands of cells deep must
// neither recurse nor cost more than one visit per cell.
Ref<py::list> all_cell_idxs_to_delete(py::handle celdex, py::handle cell_idxs) {
    Ref<> tkcells = vtx::attr_of(celdex, name<"tkcells">());
    Ref<> layout = vtx::attr_of(celdex, name<"layout">());
    Ref<py::set> all = Ref<py::set>();
    Ref<py::set> given = Ref<py::set>::steal(PySet_New(cell_idxs.ptr()));
    Ref<py::list> stack = vtx::sorted_list(given);
    while (!stack.empty()) {
        Py_ssize_t last = PyList_GET_SIZE(stack.ptr()) - 1;
        Ref<> index = Ref<>::borrow(PyList_GET_ITEM(stack.ptr(), last));
        if (PyList_SetSlice(stack.ptr(), last, last + 1, nullptr) < 0) throw py::error_already_set();
        if (vtx::contains(all, index)) continue;
        Ref<> cell = live_cell(layout, index);
        if (cell.is_none()) {
            drop_record(tkcells, index);
            continue;
        }
        if (PySet_Add(all.ptr(), index.ptr()) < 0) throw py::error_already_set();
        Ref<> each_parent = vtx::call_method(cell, name<"each_parent_cell">());
        Ref<py::list> parents = vtx::to_list(each_parent);
        for (auto parent : parents) stack.append(parent);
    }
    return vtx::sorted_list(all);
}

// fn(*args)
Ref<> call_with_tuple(py::handle fn, py::handle args) {
    return Ref<>::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

Ref<py::list> delete_cells(py::handle celdex, py::handle cell_idxs) {
    Ref<> find_all = vtx::global<"_all_cell_idxs_to_delete">();
    Ref<> found = vtx::call(find_all, {celdex.ptr(), cell_idxs.ptr()});
    Ref<py::list> to_delete = vtx::to_list(found);
    // Nothing to delete: nothing to tell the database either.
    if (to_delete.empty()) return Ref<py::list>();

    Ref<> db = vtx::global<"db">();
    Ref<py::tuple> idx_args = vtx::to_tuple(to_delete);
    Ref<> get_by_idxs = vtx::attr_of(db, name<"get_factories_by_idxs">());
    Ref<> records = call_with_tuple(get_by_idxs, idx_args);
    Ref<> record_values = vtx::call_method(records, name<"values">());
    Ref<py::list> values = vtx::to_list(record_values);
    Ref<> unknown = text("UNKNOWN");
    for (auto record : values) {
        if (PyObject_SetAttr(record.ptr(), name<"status">(), unknown.ptr()) < 0) throw py::error_already_set();
    }
    Ref<py::tuple> value_args = vtx::to_tuple(values);
    Ref<> add_factories = vtx::attr_of(db, name<"add_factories">());
    call_with_tuple(add_factories, value_args);
    Ref<py::list> names = Ref<py::list>();
    for (auto record : values) names.append(vtx::attr_of(record, name<"name">()));
    Ref<py::tuple> name_args = vtx::to_tuple(names);
    Ref<> remove_components = vtx::attr_of(db, name<"remove_components_by_factories">());
    call_with_tuple(remove_components, name_args);

    Ref<> tkcells = vtx::attr_of(celdex, name<"tkcells">());
    Ref<> layout = vtx::attr_of(celdex, name<"layout">());
    Ref<py::list> deleted = Ref<py::list>();
    for (auto index : to_delete) {
        Ref<> missing;
        try {
            Ref<> cell = vtx::call_method(layout, name<"cell">(), {index.ptr()});
            Ref<> destroyed = vtx::call_method(cell, name<"_destroyed">());
            if (vtx::truthy(destroyed)) {
                drop_record(tkcells, index);
                continue;
            }
            if (PyObject_SetAttr(cell.ptr(), name<"locked">(), Py_False) < 0) throw py::error_already_set();
            drop_record(tkcells, index);
            deleted.append(index);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            missing = vtx::error_of(e);
        }
        if (missing) drop_record(tkcells, index);
    }
    if (!deleted.empty()) vtx::call_method(layout, name<"delete_cells">(), {deleted.ptr()});
    return deleted;
}

Ref<> delete_cell(py::handle celdex, py::handle cell_idx) {
    Ref<py::list> idxs = Ref<py::list>();
    idxs.append(vtx::to_int(cell_idx, "cell_idx"));
    Ref<> delete_all = vtx::global<"_delete_cells">();
    Ref<> deleted = vtx::call(delete_all, {celdex.ptr(), idxs.ptr()});
    return vtx::declared_result(deleted, vtx::Exact::List);
}

Ref<py::list> get_top_cell_idxs(py::handle celdex) {
    Ref<py::list> result = Ref<py::list>();
    Ref<> layout = vtx::attr_of(celdex, name<"layout">());
    Ref<> top_cells = vtx::call_method(layout, name<"top_cells">());
    Ref<py::list> tops = vtx::to_list(top_cells);
    for (auto cell : tops) result.append(vtx::call_method(cell, name<"cell_index">()));
    return result;
}

Ref<py::list> get_unnamed_top_cell_idxs(py::handle celdex) {
    Ref<> tkcells = vtx::attr_of(celdex, name<"tkcells">());
    Ref<py::list> result = Ref<py::list>();
    Ref<> unnamed = text("unnamed");
    Ref<> get_tops = vtx::global<"_get_top_cell_idxs">();
    Ref<> tops = vtx::call(get_tops, {celdex.ptr()});
    Ref<py::list> indexes = vtx::to_list(tops);
    for (auto index : indexes) {
        Ref<> record = vtx::call_method(tkcells, name<"get">(), {index.ptr(), Py_None});
        if (record.is_none()) continue;
        Ref<> record_name = vtx::attr_of(record, name<"name">());
        Ref<> lowered = vtx::call_method(record_name, name<"lower">());
        if (vtx::contains(lowered, unnamed)) result.append(index);
    }
    return result;
}

// list(<module>.<helper>(celdex))
Ref<py::list> listed(Ref<> helper, py::handle celdex) {
    Ref<> found = vtx::call(helper, {celdex.ptr()});
    return vtx::to_list(found);
}

Ref<py::list> delete_unnamed_top_cells(py::handle celdex) {
    Ref<py::list> deleted = Ref<py::list>();
    Ref<py::list> found = listed(vtx::global<"_get_unnamed_top_cell_idxs">(), celdex);
    while (!found.empty()) {
        Ref<> delete_all = vtx::global<"_delete_cells">();
        vtx::call(delete_all, {celdex.ptr(), found.ptr()});
        for (auto index : found) deleted.append(index);
        found = listed(vtx::global<"_get_unnamed_top_cell_idxs">(), celdex);
    }
    return deleted;
}

// bv.celdex, read through the module's `bv` at each use
Ref<> the_celdex() {
    Ref<> bv = vtx::global<"bv">();
    return vtx::attr_of(bv, name<"celdex">());
}

Ref<> clear_cells_from_cache(const py::args& factory_names, py::handle remove_unnamed) {
    // pybind11's dispatcher made this tuple for the call and releases it when
    // the call ends: held here too, it outlives a thread ended inside the call,
    // whose unwind would otherwise free it there without the GIL.
    Ref<> held_names = Ref<>::borrow(factory_names.ptr());
    for (auto factory_name : factory_names) vtx::check_str(factory_name, "factory_names");
    Ref<> by_factory = vtx::global<"_factory_name_to_cell_idxs">();
    Ref<> fact2cells = vtx::call(by_factory, {the_celdex().ptr()});
    Ref<py::dict> cell2idx = Ref<py::dict>();
    Ref<> tkcells = vtx::attr_of(the_celdex(), name<"tkcells">());
    Ref<py::list> items = vtx::items_of(tkcells);
    for (auto item : items) {
        auto [index, record] = vtx::unpack2(item);
        Ref<> record_name = vtx::attr_of(record, name<"name">());
        if (PyObject_SetItem(cell2idx.ptr(), record_name.ptr(), index.ptr()) < 0) throw py::error_already_set();
    }
    Ref<py::list> idxs = Ref<py::list>();
    for (auto factory_name : factory_names) {
        if (vtx::contains(fact2cells, factory_name)) {
            Ref<> group = vtx::item(fact2cells, factory_name);
            Ref<> indexes = vtx::iterate(group);
            while (Ref<> index = vtx::next_item(indexes)) idxs.append(index);
        } else if (vtx::contains(cell2idx, factory_name)) {
            idxs.append(vtx::item(cell2idx, factory_name));
        }
    }
    Ref<> delete_all = vtx::global<"_delete_cells">();
    Ref<> ret = vtx::call(delete_all, {the_celdex().ptr(), idxs.ptr()});
    // Taken after the deletion: the flag's truth may depend on what is left.
    if (vtx::to_bool(remove_unnamed)) {
        Ref<> delete_unnamed = vtx::global<"_delete_unnamed_top_cells">();
        Ref<> more = vtx::call(delete_unnamed, {the_celdex().ptr()});
        ret = Ref<>::steal(PyNumber_InPlaceAdd(ret.ptr(), more.ptr()));  // ret += more
    }
    return vtx::declared_result(ret, vtx::Exact::List);
}

// ---------------------------------------------------------------------------
// Cache file
// ---------------------------------------------------------------------------

// <settings.get_build_dir()> / file_name
Ref<> in_build_dir(const char* file_name) {
    Ref<> settings = vtx::global<"settings">();
    Ref<> build_dir = vtx::call_method(settings, name<"get_build_dir">());
    Ref<> part = text(file_name);
    return vtx::join_path(build_dir, part);
}

Ref<> celdex_path() { return in_build_dir("celdex.oas"); }

Ref<> temp_celdex_path() { return in_build_dir("celdex.temp.gds"); }

Ref<> remove_duplicate_cell_names(py::handle celdex) {
    Ref<py::dict> dupls = Ref<py::dict>();
    Ref<> tkcells = vtx::attr_of(celdex, name<"tkcells">());
    Ref<py::list> items = vtx::items_of(tkcells);
    for (auto item : items) {
        auto [index, record] = vtx::unpack2(item);
        Ref<> record_name = vtx::attr_of(record, name<"name">());
        PyObject* group = PyDict_GetItemWithError(dupls.ptr(), record_name.ptr());
        if (!group) {
            if (PyErr_Occurred()) throw py::error_already_set();
            Ref<py::set> fresh = Ref<py::set>();
            vtx::put(dupls, record_name, fresh);
            group = PyDict_GetItemWithError(dupls.ptr(), record_name.ptr());
        }
        if (PySet_Add(group, index.ptr()) < 0) throw py::error_already_set();
    }
    Ref<py::set> to_delete = Ref<py::set>();
    Ref<> builtins = vtx::import("builtins");
    Ref<> builtins_max = vtx::attr_of(builtins, name<"max">());
    Ref<> groups = vtx::call_method(dupls, name<"values">());
    Ref<py::list> group_list = vtx::to_list(groups);
    for (auto group : group_list) {
        if (py::len(group) <= 1) continue;
        Ref<> keep = vtx::call(builtins_max, {group.ptr()});
        Ref<> indexes = vtx::iterate(group);
        while (Ref<> index = vtx::next_item(indexes)) {
            if (!vtx::equal(index, keep) && PySet_Add(to_delete.ptr(), index.ptr()) < 0) throw py::error_already_set();
        }
    }
    Ref<> delete_all = vtx::global<"_delete_cells">();
    Ref<> deleted = vtx::call(delete_all, {celdex.ptr(), to_delete.ptr()});
    return vtx::declared_result(deleted, vtx::Exact::List);
}

// The file-type bits of `st_mode`, as Python's `stat` module has them on
// every platform.
constexpr unsigned long kFileTypeMask = 0170000;
constexpr unsigned long kRegularFile = 0100000;

void read_cache(py::handle library, py::handle path) {
    vtx::call_method(library, name<"read">(), {path.ptr(), name<"overwrite">(), Py_True, Py_False},
                     vtx::kwnames<"update_celdex_meta_data", "register_cells", "test_merge">());
}

// Creates each layer of `indexes` at its index with the info `infos` holds at
// the same place; `strict`, lists of different length raise ValueError.
void insert_layers(py::handle library, py::handle indexes, py::handle infos, bool strict) {
    Ref<> builtins = vtx::import("builtins");
    Ref<> zip = vtx::attr_of(builtins, name<"zip">());
    Ref<> pairs = vtx::call(zip, {indexes.ptr(), infos.ptr(), strict ? Py_True : Py_False}, vtx::kwnames<"strict">());
    Ref<> layout = vtx::attr_of(library, name<"layout">());
    Ref<> insert = vtx::attr_of(layout, name<"insert_layer_at">());
    Ref<> each = vtx::iterate(pairs);
    while (Ref<> pair = vtx::next_item(each)) {
        auto [index, info] = vtx::unpack2(pair);
        vtx::call(insert, {index.ptr(), info.ptr()});
    }
}

// Reads the cache as the load will, into a scratch library of the same kind
// holding the same layers, so that a file the library cannot take raises
// before the library is touched.
VTX_CATCHES_FORCED_UNWIND void trial_read(py::handle celdex, py::handle path, py::handle indexes, py::handle infos) {
    Ref<> title = text("CELDEX trial read");
    Ref<> scratch = vtx::call(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(celdex.ptr()))), {title.ptr()});
    // try: ... finally: <clear the scratch library>, the clear made once the
    // handler is left
    Ref<> error;
    bool from_python = false;
    try {
        // not strict: uneven layer lists are the load's own failure, after
        // the clear, as they always were
        insert_layers(scratch, indexes, infos, false);
        read_cache(scratch, path);
    } catch (py::error_already_set& e) {
        error = vtx::error_of(e);
        from_python = true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = vtx::current_error();
    }
    {
        // a clear that fails on the way of a Python error gets it as context
        vtx::Handling handling(from_python ? py::handle(error) : py::handle());
        // its records refer back to it: cleared, it goes at once, not at the
        // next full collection
        vtx::call_method(scratch, name<"clear">(), {Py_False}, vtx::kwnames<"keep_layers">());
    }
    if (error) vtx::reraise(error);
}

Ref<> load_celdex() {
    Ref<> bv = vtx::global<"bv">();
    Ref<> make_path = vtx::global<"_celdex_path">();
    Ref<> path = vtx::call(make_path);
    Ref<> exists = vtx::call_method(path, name<"exists">());
    if (!vtx::truthy(exists)) {
        Ref<> message = text("Creating new CELDEX.");
        log_message(name<"info">(), message);
        return vtx::attr_of(bv, name<"celdex">());
    }
    Ref<> message = text("Loading CELDEX from file.");
    log_message(name<"info">(), message);

    // A FIFO or a device under the cache's name would hold the read forever.
    Ref<> os = vtx::global<"os">();
    Ref<> stat = vtx::call_method(os, name<"stat">(), {path.ptr()});
    Ref<> mode = vtx::attr_of(stat, name<"st_mode">());
    if ((mode.cast<unsigned long>() & kFileTypeMask) != kRegularFile) {
        Ref<> shown = Ref<>::steal(PyObject_Str(path.ptr()));
        vtx::raise_not_regular(shown);
    }

    Ref<> celdex = vtx::attr_of(bv, name<"celdex">());
    Ref<> layout = vtx::attr_of(celdex, name<"layout">());
    // lists, since both the trial and the load walk them
    Ref<> layer_indexes = vtx::call_method(layout, name<"layer_indexes">());
    Ref<py::list> indexes = vtx::to_list(layer_indexes);
    Ref<> layer_infos = vtx::call_method(layout, name<"layer_infos">());
    Ref<py::list> infos = vtx::to_list(layer_infos);
    // The library is cleared only once the file is known to load: a damaged
    // cache must not cost the cells the library holds. A plain layout read
    // is not enough, since the library's own read also takes each cell's
    // stored factory data and can fail there.
    trial_read(celdex, path, indexes, infos);

    vtx::call_method(celdex, name<"clear">(), {Py_False}, vtx::kwnames<"keep_layers">());
    insert_layers(celdex, indexes, infos, true);
    Ref<> make_path_again = vtx::global<"_celdex_path">();
    Ref<> path_again = vtx::call(make_path_again);
    read_cache(celdex, path_again);
    return vtx::attr_of(bv, name<"celdex">());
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

    TempNames(py::handle stem, py::handle suffix_text)
        : prefix(vtx::fs_path(vtx::concat(stem, ".")).native()), suffix(vtx::fs_path(suffix_text).native()) {}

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

// The names of `model`'s temporary files: its stem and suffix are read (and
// made text) before they are put together.
TempNames temp_names(py::handle model) {
    Ref<> stem_of = vtx::attr_of(model, name<"stem">());
    Ref<> stem = Ref<>::steal(PyObject_Str(stem_of.ptr()));
    Ref<> suffix = vtx::attr_of(model, name<"suffix">());
    return TempNames(stem, suffix);
}

// A new, empty file in `parent`, created exclusively so that no leftover of
// an earlier save is ever reused.
Ref<> fresh_temp_file(py::handle parent, const TempNames& names) {
    fs::path path;
    int fd = -1;
    fs::path dir = vtx::fs_path(parent);
    int err = vtx::create_fresh(dir, 16, [&](const NativeName& hex) { return names.make(hex); }, path, fd);
    Ref<> file_name = vtx::fs_text(path.filename().native());
    Ref<> fresh = vtx::join_path(parent, file_name);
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
Ref<py::list> names_the_stream_changes(py::handle layout) {
    struct Named {
        Ref<> name;
        std::string utf8;
        bool changed;
    };
    std::vector<Named> cells;
    std::vector<std::string> rewritten;
    Ref<> each_cell = vtx::call_method(layout, name<"each_cell">());
    Ref<py::list> all_cells = vtx::to_list(each_cell);
    for (auto cell : all_cells) {
        Ref<> cell_name = vtx::attr_of(cell, name<"name">());
        Py_ssize_t size = 0;
        const char* utf8_text = PyUnicode_AsUTF8AndSize(cell_name.ptr(), &size);
        if (!utf8_text) throw py::error_already_set();
        std::string_view utf8(utf8_text, static_cast<size_t>(size));
        if (utf8.empty() || utf8[0] == '\0') {
            Ref<> index = vtx::call_method(cell, name<"cell_index">());
            Ref<> index_text = Ref<>::steal(PyObject_Str(index.ptr()));
            Ref<> shown = Ref<>::steal(PyObject_Repr(cell_name.ptr()));
            Ref<> message = vtx::concat("Cannot save CELDEX: cell ", index_text, " has the name ", shown,
                                        ", which the cache file cannot hold.");
            vtx::raise_text(PyExc_ValueError, message);
        }
        std::string kept = stream_name(utf8);
        bool changed = kept != utf8;
        if (changed) rewritten.push_back(std::move(kept));
        cells.push_back({std::move(cell_name), std::string(utf8), changed});
    }
    std::sort(rewritten.begin(), rewritten.end());
    Ref<py::list> result = Ref<py::list>();
    for (const Named& cell : cells) {
        if (cell.changed || std::binary_search(rewritten.begin(), rewritten.end(), cell.utf8)) result.append(cell.name);
    }
    return result;
}

// <module>.<helper>().resolve()
Ref<> resolved(Ref<> helper) {
    Ref<> path = vtx::call(helper);
    return vtx::call_method(path, name<"resolve">());
}

Ref<> save_celdex() {
    Ref<> bv = vtx::global<"bv">();
    Ref<> remove_duplicates = vtx::global<"_remove_duplicate_cell_names">();
    vtx::call(remove_duplicates, {vtx::attr_of(bv, name<"celdex">()).ptr()});
    Ref<> celdex = vtx::attr_of(bv, name<"celdex">());
    Ref<> celdex_layout = vtx::attr_of(celdex, name<"layout">());
    Ref<py::list> changed = names_the_stream_changes(celdex_layout);
    Ref<> path = resolved(vtx::global<"_celdex_path">());
    Ref<> temp = resolved(vtx::global<"_temp_celdex_path">());
    Ref<> temp_parent = vtx::attr_of(temp, name<"parent">());
    vtx::call_method(temp_parent, name<"mkdir">(), {Py_True, Py_True}, vtx::kwnames<"parents", "exist_ok">());

    // A fresh temporary file per save, moved over the cache file in one step:
    // readers see the old file or the new one, never a part of either.
    TempNames names = temp_names(temp);
    Ref<> parent = vtx::attr_of(temp, name<"parent">());
    Ref<> fresh = fresh_temp_file(parent, names);
    Ref<> os = vtx::global<"os">();
    vtx::write_then_rename(os, fresh, path, [&] {
        Ref<> library = vtx::attr_of(bv, name<"celdex">());
        vtx::call_method(library, name<"write">(), {fresh.ptr(), Py_True}, vtx::kwnames<"convert_external_cells">());
    });
    {
        fs::path dir = vtx::fs_path(parent);
        vtx::without_gil([&] { vtx::remove_abandoned_in(dir, [&](NameView name) { return names.matches(name); }); });
    }
    if (!changed.empty()) {
        Ref<py::list> shown = Ref<py::list>();
        for (auto changed_name : changed) shown.append(Ref<>::steal(PyObject_Repr(changed_name.ptr())));
        Ref<> separator = text(", ");
        Ref<> joined = vtx::call_method(separator, name<"join">(), {shown.ptr()});
        Ref<> message = vtx::concat(
            "CELDEX: the cache file cannot keep these cell names; they will read back changed: ", joined);
        log_message(name<"warning">(), message);
    }
    return vtx::attr_of(bv, name<"celdex">());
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

    m.attr("os") = vtx::import("os");
    m.attr("shutil") = vtx::import("shutil");
    m.attr("defaultdict") = vtx::from_import("collections", "defaultdict");
    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = vtx::lazy_import("vantorix.settings");
    m.attr("db") = vtx::lazy_import("vantorix.core.database");
    m.attr("__all__") = vtx::texts({"clear_cells_from_cache"});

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
