// vantorix.core.tessaly: the configured fabkit, its frozen base copy, and the
// registration of the project's cells against the fabkit, the factory
// database and the model registry.
//
// Every module-level name (proxies, helpers, the cached accessors) is read
// from the module dict at call time, so replacing one in a test changes what
// the module does.

#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

constexpr const char* kFrozenMessage = "Frozen TESSALY cannot be modified.";

// The class of error cells, made once at import and kept for the process.
PyObject* error_cell_type = nullptr;

using vtx::compare;
using vtx::concat;
using vtx::contains;
using vtx::formatted;
using vtx::global;
using vtx::items_of;
using vtx::raise_text;
using vtx::sorted_list;
using vtx::to_list;
using vtx::truthy;
using vtx::unpack2;

py::object logger() { return global("log")(); }

py::object call_with_list(py::handle fn, const py::list& args) {
    return py::reinterpret_borrow<py::object>(fn)(*py::tuple(args));
}

// ---------------------------------------------------------------------------
// Fabkit access
// ---------------------------------------------------------------------------

py::object get_tessaly() {
    global("get_base_tessaly")();
    py::object tessaly = global("_get_tessaly")();
    tessaly.attr("activate")();
    logger().attr("debug")(concat("Activated TESSALY: ", formatted(tessaly.attr("name"))));
    return tessaly;
}

py::object get_base_tessaly() {
    py::object tessaly = global("_get_tessaly")();
    if (truthy(global("settings").attr("is_a_tessaly")())) return tessaly;

    py::object base = global("_get_tessaly").attr("__wrapped__")();
    if (base.is(tessaly)) base = global("copy")(tessaly);

    // Only the top level is frozen: what lies inside the values stays as it is.
    py::dict attrs = base.attr("__dict__");
    py::dict frozen_attrs;
    for (auto item : items_of(attrs)) {
        auto [key, value] = unpack2(item);
        if (PyDict_Check(value.ptr()))
            frozen_attrs[key] = global("frozendict")(value);
        else if (PyList_Check(value.ptr()))
            frozen_attrs[key] = py::tuple(value);
        else
            frozen_attrs[key] = value;
    }
    // Written straight into the instance dict: no hook of the fabkit class runs.
    attrs.attr("update")(frozen_attrs);
    base.attr("__class__") = global("FrozenTessaly");

    tessaly.attr("activate")();
    logger().attr("debug")(concat("Froze base TESSALY: ", formatted(base.attr("name"))));
    return base;
}

py::object build_tessaly() {
    py::object settings = global("settings");
    py::object import_name = settings.attr("get_tessaly_name")();
    py::object project_name = settings.attr("get_project_name")();
    py::object submod = py::none();

    py::object importlib = global("importlib");
    py::object modules = global("sys").attr("modules");
    py::tuple generic_tessalys = py::make_tuple("generic", "gtessaly");

    py::object lowered = import_name.attr("lower")();
    if (contains(generic_tessalys, lowered) && !contains(generic_tessalys, project_name.attr("lower")())) {
        py::str lib_name = compare(import_name.attr("lower")(), py::str("generic"), Py_EQ)
                               ? py::str("brelvane.generic_tech")
                               : py::str("brelvane.gtessaly");
        bool needs_reload = contains(modules, lib_name);
        py::object module = importlib.attr("import_module")(lib_name);
        if (needs_reload) module = importlib.attr("reload")(module);
        // The undecorated builder: a new generic fabkit on every run.
        return module.attr("get_generic_tessaly").attr("__wrapped__")();
    }

    bool needs_reload = contains(modules, import_name);
    py::object module = importlib.attr("import_module")(import_name);
    if (needs_reload) {
        module = importlib.attr("reload")(module);
        py::object submod_name = import_name + py::str(".tessaly");
        if (contains(modules, submod_name)) submod = importlib.attr("reload")(modules[submod_name]);
    }
    bool module_has = vtx::hasattr(module, "TESSALY");
    bool submod_has = vtx::hasattr(submod, "TESSALY");
    if (!module_has && !submod_has)
        raise_text(PyExc_ImportError,
                   concat("Module '", formatted(import_name), "' does not expose a TESSALY in its __init__.py."));
    return submod_has ? submod.attr("TESSALY") : module.attr("TESSALY");
}

py::object activate_tessaly_by_name(py::object name) {
    vtx::check_str(name, "name");
    py::object tessaly_name = global("settings").attr("get_tessaly_name")();
    py::str extra_msg("");
    if (!compare(tessaly_name, name, Py_EQ))
        extra_msg = concat("The given 'name' argument '", formatted(name), "' will be ignored. Using '",
                           formatted(tessaly_name), "' instead (as configured in 'pyproject.toml').");
    vtx::warn(PyExc_DeprecationWarning,
              concat("activate_tessaly_by_name is deprecated, use get_tessaly() instead. ", extra_msg));
    return global("get_tessaly")();
}

// FrozenTessaly's two methods.
void frozen_setattr(py::object /*self*/, py::object name, py::object /*value*/) {
    vtx::check_str(name, "name");
    vtx::raise(PyExc_AttributeError, kFrozenMessage);
}

void frozen_delattr(py::object /*self*/, py::object name) {
    vtx::check_str(name, "name");
    vtx::raise(PyExc_AttributeError, kFrozenMessage);
}

// ---------------------------------------------------------------------------
// Error cells, import failures and cell lookup
// ---------------------------------------------------------------------------

py::object error_cell_call(py::object self, py::args, py::kwargs) { vtx::raise_object(self.attr("_error")); }

py::object error_cell(py::object funcname, py::object modname, py::object error) {
    vtx::check_str(funcname, "funcname");
    vtx::check_str(modname, "modname");
    if (PyUnicode_Check(error.ptr())) error = py::handle(PyExc_RuntimeError)(error);

    py::object cell = py::handle(error_cell_type)();
    py::dict attrs = cell.attr("__dict__");
    attrs["_error"] = error;
    attrs["__name__"] = funcname;
    attrs["__qualname__"] = funcname;
    attrs["__module__"] = modname;
    py::object any = global("Any");
    py::object component = global("bv").attr("Component");
    py::dict annotations;
    annotations["args"] = any;
    annotations["kwargs"] = any;
    annotations["return"] = component;
    attrs["__annotations__"] = annotations;
    // What inspect.signature reports, as for `def f(*args: Any, **kwargs: Any) -> Component`.
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL"), py::arg("annotation") = any));
    parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD"), py::arg("annotation") = any));
    attrs["__signature__"] = inspect.attr("Signature")(parameters, py::arg("return_annotation") = component);
    return cell;
}

py::tuple handle_import_errors(py::object static_records, py::object errors) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_dict(errors, "errors");
    py::dict error_cells;
    py::dict error_records;

    // Only failed files need the records grouped by source; a registration
    // without failures skips the walk over every record.
    py::dict by_source;
    if (py::len(errors) > 0) {
        for (auto record : to_list(static_records.attr("values")())) {
            py::object source = record.attr("absolute_source")();
            py::object group = by_source.attr("setdefault")(source, py::list());
            group.attr("append")(record);
        }
    }

    for (auto item : items_of(errors)) {
        auto [path, pair] = unpack2(item);
        auto [modname, error] = unpack2(pair);
        logger().attr("warning")(concat(formatted(path.attr("name")), ": ", formatted(error)));

        // A file the scan cannot read (or no Python file at all) gives no names.
        py::list names;
        try {
            names = to_list(global("imports").attr("get_cells_from_regex")(path));
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            names = py::list();
        }
        if (by_source.contains(path))
            for (auto record : by_source[path]) names.append(record.attr("name"));

        py::dict seen;
        py::str message = py::str(error);
        for (auto name : names) {
            if (seen.contains(name)) continue;
            seen[name] = py::none();
            error_cells[name] = global("_error_cell")(name, modname, error);
            py::object record;
            if (static_records.contains(name)) {
                record = global("deepcopy")(static_records[name]);
                record.attr("status") = py::str("ERROR");
                record.attr("message") = message;
            } else {
                record = global("m").attr("FactoryRecord")(py::arg("name") = name, py::arg("source") = py::str(path),
                                                           py::arg("status") = "ERROR", py::arg("message") = message);
            }
            error_records[name] = record;
        }
    }
    return py::make_tuple(error_cells, error_records);
}

// Marks a record as failed, logs why and hands back the error cell that takes
// its place.
py::object fail_record(py::handle name, py::handle record, py::handle path, py::str message, PyObject* error_type) {
    record.attr("status") = py::str("ERROR");
    record.attr("message") = message;
    py::object text = record.attr("message");
    logger().attr("warning")(text);
    py::object error = py::handle(error_type)(text);
    return global("_error_cell")(name, path.attr("name"), error);
}

py::dict find_cells(py::object static_records, py::object modules) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_dict(modules, "modules");
    py::dict new_cells;
    py::str unknown("UNKNOWN");
    for (auto item : items_of(static_records)) {
        auto [name, record] = unpack2(item);
        if (compare(record.attr("status"), unknown, Py_NE)) continue;
        py::object path = record.attr("absolute_source")();
        py::object mod = modules.attr("get")(path);
        if (mod.is_none()) {
            // One more try; later records of the same file find what it imported.
            py::list retry;
            retry.append(path);
            auto [imported, failures] = unpack2(global("imports").attr("import_modules")(
                py::arg("paths") = retry, py::arg("reload") = false, py::arg("from_project") = false));
            (void)failures;
            modules.attr("update")(imported);
            mod = imported.attr("get")(path);
        }
        if (mod.is_none()) {
            py::str message = concat("Module for cell '", formatted(record.attr("name")), "' with path ",
                                     formatted(path), " not found.");
            new_cells[name] = fail_record(name, record, path, message, PyExc_ModuleNotFoundError);
            continue;
        }
        py::object cell = vtx::getattr_or(mod, name, py::none());
        if (cell.is_none()) {
            py::str message = concat("Cell '", formatted(record.attr("name")), "' not found in '", formatted(path),
                                     "'.");
            new_cells[name] = fail_record(name, record, path, message, PyExc_ImportError);
            continue;
        }
        new_cells[name] = cell;
    }
    return new_cells;
}

// ---------------------------------------------------------------------------
// Registration driver and its private steps
// ---------------------------------------------------------------------------

py::list sort_paths(py::object paths) {
    py::object make_path = global("Path");
    struct Entry {
        Py_ssize_t parts;
        Py_ssize_t length;
        py::str text;
        py::object path;
    };
    std::vector<Entry> entries;
    for (auto p : py::iter(paths)) {
        py::object resolved = make_path(p).attr("resolve")();
        py::str text = py::str(resolved);
        entries.push_back({static_cast<Py_ssize_t>(py::len(resolved.attr("parts"))), PyUnicode_GET_LENGTH(text.ptr()),
                           text, resolved});
    }
    // Fewer components first, then shorter texts, then the texts themselves.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.parts != b.parts) return a.parts < b.parts;
        if (a.length != b.length) return a.length < b.length;
        return PyUnicode_Compare(a.text.ptr(), b.text.ptr()) < 0;
    });
    py::list result;
    for (auto& entry : entries) result.append(entry.path);
    return result;
}

py::tuple import_modules(py::object static_records, py::object paths, py::object reload) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_list(paths, "paths");
    bool do_reload = truthy(reload);

    // Each source once, in record order.
    py::dict unique;
    for (auto record : to_list(static_records.attr("values")())) unique[record.attr("absolute_source")()] = py::none();
    py::list sources;
    bool filter = py::len(paths) > 0;
    for (auto source : py::iter(unique)) {
        if (!filter || contains(paths, source)) sources.append(source);
    }

    py::dict module_map;
    py::dict error_map;
    // Nothing left to import: the importer would take an empty list as a
    // request for the whole pics directory, whose results are dropped anyway.
    if (sources.empty()) return py::make_tuple(module_map, error_map);

    auto [imported, failures] = unpack2(
        global("imports").attr("import_modules")(py::arg("paths") = global("_sort_paths")(sources),
                                                 py::arg("reload") = do_reload, py::arg("from_project") = false));
    for (auto source : sources) {
        py::object module = imported.attr("get")(source);
        if (truthy(module)) module_map[source] = module;
    }
    for (auto source : sources) {
        py::object failure = failures.attr("get")(source);
        if (truthy(failure)) error_map[source] = failure;
    }
    return py::make_tuple(module_map, error_map);
}

py::tuple get_database_updates(py::object static_records, py::object present_records, py::object paths) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_dict(present_records, "present_records");
    vtx::check_list(paths, "paths");
    py::object log = logger();
    // Nothing can be among no paths: the source is looked up only when there are some.
    py::list filter_paths = py::reinterpret_borrow<py::list>(paths);

    py::list new_names;
    py::list common_names;
    for (auto name : static_records) {
        if (present_records.contains(name))
            common_names.append(name);
        else
            new_names.append(name);
    }
    log.attr("info")(concat("new factories: ", sorted_list(new_names)));

    py::list to_add;
    for (auto name : new_names) to_add.append(static_records[name]);

    py::list updated_names;
    for (auto name : common_names) {
        py::object record = static_records[name];
        py::object present = present_records[name];
        bool updated;
        if (compare(record.attr("source"), present.attr("source"), Py_NE)) {
            updated = true;
        } else if (!filter_paths.empty() && contains(filter_paths, record.attr("absolute_source")())) {
            updated = true;
        } else {
            // The stored status and message win when nothing else changed.
            record.attr("status") = present.attr("status");
            record.attr("message") = present.attr("message");
            updated = compare(record, present, Py_NE);
        }
        if (updated) {
            to_add.append(record);
            updated_names.append(record.attr("name"));
        }
    }
    log.attr("info")(concat("updated factories: ", sorted_list(updated_names)));

    py::list removed;
    for (auto name : present_records) {
        if (!static_records.contains(name)) removed.append(name);
    }
    py::list removed_sorted = sorted_list(removed);
    log.attr("info")(concat("removed factories: ", removed_sorted));

    py::object by_name = py::module_::import("operator").attr("attrgetter")("name");
    py::object records = py::module_::import("builtins").attr("sorted")(to_add, py::arg("key") = by_name);
    return py::make_tuple(records, removed_sorted);
}

void clean_containers_also_in_cells(py::object tessaly) {
    py::str prefix = concat(formatted(global("settings").attr("get_project_name")()), ".");
    py::list names = to_list(tessaly.attr("containers"));
    for (auto name : names) {
        py::object containers = tessaly.attr("containers");
        py::object cells = tessaly.attr("cells");
        if (!contains(cells, name)) continue;
        py::object container = containers[name];
        py::object cell = cells[name];
        if (container.is(cell)) {
            cells.attr("__delitem__")(name);
            continue;
        }
        py::object container_module = vtx::getattr_or(container, "__module__", py::none());
        py::object cell_module = vtx::getattr_or(cell, "__module__", py::none());
        if (!truthy(container_module)) {
            containers.attr("__delitem__")(name);
        } else if (!truthy(cell_module)) {
            cells.attr("__delitem__")(name);
        } else if (truthy(container_module.attr("startswith")(prefix))) {
            cells.attr("__delitem__")(name);
        } else if (truthy(cell_module.attr("startswith")(prefix))) {
            containers.attr("__delitem__")(name);
        } else if (contains(containers, name) && contains(cells, name)) {
            containers.attr("__delitem__")(name);
        }
    }
}

// Lexical test: is `path` inside the project package?
bool is_project_source(py::handle path, py::handle project_path) {
    try {
        path.attr("relative_to")(project_path);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

py::dict filter_records_for_non_tessaly_project(py::object static_records, py::object base_tessaly) {
    vtx::check_dict(static_records, "static_records");
    py::object settings = global("settings");
    py::object project_dir = settings.attr("get_project_dir")();
    py::object project_name = settings.attr("get_project_name")();
    py::object project_path = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(project_dir.ptr(), project_name.ptr()));
    if (!project_path) throw py::error_already_set();
    py::object version = global("sys").attr("version_info");
    bool has_walk_up = compare(version, py::make_tuple(3, 12), Py_GE);

    py::dict result;
    for (auto item : items_of(static_records)) {
        auto [name, record] = unpack2(item);
        bool in_project = is_project_source(record.attr("absolute_source")(), project_path);
        bool base_cell = contains(base_tessaly.attr("cells"), name);
        if (in_project || base_cell) {
            result[name] = record;
            continue;
        }
        py::object found = py::none();
        for (auto other : record.attr("absolute_ignored_sources_list")()) {
            if (is_project_source(other, project_path)) {
                found = py::reinterpret_borrow<py::object>(other);
                break;
            }
        }
        if (found.is_none()) continue;

        // Relative to the project directory, so the text starts with the
        // project name. (Before 3.12 relative_to cannot walk up, and a source
        // inside the project package never needs to.)
        py::object relative = has_walk_up ? found.attr("relative_to")(project_dir, py::arg("walk_up") = true)
                                          : found.attr("relative_to")(project_dir);
        py::str new_source = py::str(relative);
        py::list remaining;
        for (auto text : record.attr("ignored_sources_list")()) {
            if (compare(text, new_source, Py_NE)) remaining.append(text);
        }
        py::dict update;
        update["source"] = new_source;
        update["ignored_sources"] = global("json").attr("dumps")(remaining);
        update["tessaly_type"] = py::str("tessaly");
        result[name] = record.attr("model_copy")(py::arg("update") = update);
    }
    return result;
}

py::tuple register_cells(py::object paths, py::object reload) {
    bool do_reload = truthy(reload);
    py::list path_list = to_list(paths);

    py::object tessaly = global("get_tessaly")();
    py::object base_tessaly = global("get_base_tessaly")();

    py::object tm = global("tm");
    py::object graph = tm.attr("create_tracemesh")();
    py::object static_records = tm.attr("get_static_records")(graph, py::arg("paths") = path_list);
    if (!truthy(global("settings").attr("is_a_tessaly")()))
        static_records = global("_filter_records_for_non_tessaly_project")(static_records, base_tessaly);

    auto [modules,
          errors] = unpack2(global("_import_modules")(static_records, path_list, py::arg("reload") = do_reload));
    auto [error_cells, error_records] = unpack2(global("_handle_import_errors")(static_records, errors));
    static_records.attr("update")(error_records);
    py::object cells = global("_find_cells")(static_records, modules);
    // An error cell wins over a function found under the same name.
    cells.attr("update")(error_cells);

    py::dict known;
    for (auto item : items_of(cells)) {
        auto [name, cell] = unpack2(item);
        if (contains(static_records, name)) known[name] = cell;
    }
    tessaly.attr("cells").attr("update")(known);

    py::object db = global("db");
    py::object present;
    if (!path_list.empty()) {
        if (truthy(static_records))
            present = call_with_list(db.attr("get_factories_by_name"), to_list(static_records));
        else
            present = py::dict();
        py::object by_source = call_with_list(db.attr("get_factories_by_source"), path_list);
        py::list missing;
        for (auto names : by_source.attr("values")()) {
            for (auto name : names) {
                if (!contains(present, name)) missing.append(name);
            }
        }
        if (!missing.empty()) present.attr("update")(call_with_list(db.attr("get_factories_by_name"), missing));
    } else {
        present = db.attr("get_all_factories")();
    }

    auto [to_add, to_remove] = unpack2(global("_get_database_updates")(static_records, present, path_list));
    db.attr("update_factories")(py::arg("add") = to_add, py::arg("remove") = to_remove);
    py::object fabkit_cells = tessaly.attr("cells");
    for (auto name : to_remove) {
        if (contains(fabkit_cells, name)) fabkit_cells.attr("__delitem__")(name);
    }

    py::list added_names;
    for (auto record : to_add) added_names.append(record.attr("name"));

    if (do_reload) global("register_models")(graph, py::arg("reload") = true);
    global("_clean_containers_also_in_cells")(tessaly);
    return py::make_tuple(added_names, to_remove);
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kModuleDoc = "The configured TESSALY, its frozen base copy and the registration of cells.";

constexpr const char* kGetTessalyDoc =
    "Import a TESSALY by name.\n"
    "\n"
    "Returns:\n"
    "    The configured TESSALY, activated.\n"
    "\n"
    "Raises:\n"
    "    ImportError: If the specified TESSALY cannot be found.";

constexpr const char* kGetBaseTessalyDoc =
    "Get the base TESSALY, which is the generic TESSALY.\n"
    "\n"
    "Returns:\n"
    "    A second, frozen build of the configured TESSALY; the configured TESSALY\n"
    "    itself when the project is a TESSALY.";

constexpr const char* kRegisterCellsDoc =
    "Register TESSALY cells.\n"
    "\n"
    "Args:\n"
    "    paths: Paths to Python modules containing TESSALY cells.\n"
    "        If empty, it will import all modules.\n"
    "    reload: Whether to reload the modules we're importing from.\n"
    "\n"
    "Returns:\n"
    "    The names of the factories added or updated in the database, and the\n"
    "    names of the factories removed from it.";

constexpr const char* kActivateDoc =
    "Activate a TESSALY by name (deprecated).\n"
    "\n"
    "Args:\n"
    "    name: Name of the TESSALY to activate. (deprecated, will be ignored)\n"
    "\n"
    "Returns:\n"
    "    The configured TESSALY.";

constexpr const char* kErrorCellDoc = "A cell that raises the error that kept it from being imported.";

constexpr const char* kFrozenDoc = "A frozen TESSALY that prevents modification of its attributes.";

constexpr const char* kFilterDoc =
    "Keep the records of a project that is not a TESSALY.\n"
    "\n"
    "A record stays when its source lies in the project package or when its name\n"
    "is a cell of the base TESSALY. Any other record stays only when one of its\n"
    "ignored sources lies in the project package: it is then re-pointed to the\n"
    "first such source, relative to the project directory, with that source\n"
    "taken out of its ignored sources and its TESSALY type set to \"tessaly\".";

}  // namespace

VTX_MODULE(tessaly, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;

    m.attr("importlib") = py::module_::import("importlib");
    m.attr("json") = py::module_::import("json");
    m.attr("sys") = py::module_::import("sys");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    py::module_ abc = py::module_::import("collections.abc");
    m.attr("Callable") = abc.attr("Callable");
    m.attr("Iterable") = abc.attr("Iterable");
    py::module_ copy = py::module_::import("copy");
    m.attr("copy") = copy.attr("copy");
    m.attr("deepcopy") = copy.attr("deepcopy");
    m.attr("cache") = py::module_::import("functools").attr("cache");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("ModuleType") = py::module_::import("types").attr("ModuleType");
    py::module_ typing = py::module_::import("typing");
    m.attr("TYPE_CHECKING") = py::bool_(false);
    m.attr("Any") = typing.attr("Any");
    m.attr("cast") = typing.attr("cast");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("m") = lazy_import("vantorix.models");
    m.attr("tm") = lazy_import("vantorix.core.tracemesh");
    m.attr("bv") = lazy_import("brelvane");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = lazy_import("vantorix.settings");
    m.attr("frozendict") = lazy_import("frozendict", "frozendict");
    m.attr("imports") = lazy_import("vantorix.core.imports");
    m.attr("db") = lazy_import("vantorix.core.database");
    m.attr("register_models") = lazy_import("vantorix.core.models", "register_models");

    vtx::def(m, "get_tessaly", "()", kGetTessalyDoc, &get_tessaly);
    vtx::def_cached(m, "get_base_tessaly", "()", kGetBaseTessalyDoc, std::nullopt, &get_base_tessaly);
    vtx::def(m, "register_cells", "(*, paths=(), reload=True)", kRegisterCellsDoc, &register_cells, py::kw_only(),
             py::arg("paths") = py::tuple(), py::arg("reload") = true);
    vtx::def(m, "activate_tessaly_by_name", "(name)", kActivateDoc, &activate_tessaly_by_name, py::arg("name"));

    // Reading bv.Tessaly imports the component-layout library now.
    py::object frozen = vtx::make_class("FrozenTessaly", py::make_tuple(global("bv").attr("Tessaly")), kFrozenDoc);
    vtx::add_method(frozen, "__setattr__", "(self, name, value)", &frozen_setattr, "", py::arg("name"),
                    py::arg("value"));
    vtx::add_method(frozen, "__delattr__", "(self, name)", &frozen_delattr, "", py::arg("name"));
    m.attr("FrozenTessaly") = frozen;

    vtx::def_cached(m, "_get_tessaly", "()", nullptr, std::nullopt, &build_tessaly);
    vtx::def(m, "_sort_paths", "(paths)", nullptr, &sort_paths, py::arg("paths"));
    vtx::def(m, "_error_cell", "(funcname, modname, error)", nullptr, &error_cell, py::arg("funcname"),
             py::arg("modname"), py::arg("error"));
    vtx::def(m, "_import_modules", "(static_records, paths, *, reload=True)", nullptr, &import_modules,
             py::arg("static_records"), py::arg("paths"), py::kw_only(), py::arg("reload") = true);
    vtx::def(m, "_handle_import_errors", "(static_records, errors)", nullptr, &handle_import_errors,
             py::arg("static_records"), py::arg("errors"));
    vtx::def(m, "_find_cells", "(static_records, modules)", nullptr, &find_cells, py::arg("static_records"),
             py::arg("modules"));
    vtx::def(m, "_get_database_updates", "(static_records, present_records, paths)", nullptr, &get_database_updates,
             py::arg("static_records"), py::arg("present_records"), py::arg("paths"));
    vtx::def(m, "_clean_containers_also_in_cells", "(tessaly)", nullptr, &clean_containers_also_in_cells,
             py::arg("tessaly"));
    vtx::def(m, "_filter_records_for_non_tessaly_project", "(static_records, base_tessaly)", kFilterDoc,
             &filter_records_for_non_tessaly_project, py::arg("static_records"), py::arg("base_tessaly"));

    // Error cells: instances carry their own name, module and annotations.
    py::object cell_class = vtx::make_class("ErrorCell", py::tuple(), kErrorCellDoc);
    vtx::add_method(cell_class, "__call__", "(self, /, *args, **kwargs)", &error_cell_call);
    error_cell_type = cell_class.release().ptr();
}
