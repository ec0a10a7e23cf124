// vantorix.core.build: builds the project's cells by factory name into GDS
// files, with the factory's status kept in the factory database, a schema
// file per schematic cell, a stack-trace file per failed cell and reload
// messages to the editor.
//
// Every module-level name (proxies, helpers, the exception classes) is read
// from the module dict at call time, so replacing one in a test changes what
// the module does.

#include "support/vtx.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace {

namespace py = pybind11;

using vtx::steal;

py::object attr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// The vector calls of vtx, as py::object.
py::object call(py::handle fn, std::initializer_list<PyObject*> args = {}) {
    return steal(vtx::vector_call(fn.ptr(), args));
}
py::object call_kw(py::handle fn, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    return steal(vtx::vector_call(fn.ptr(), args, kwnames));
}
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                       PyObject* kwnames = nullptr) {
    return steal(vtx::vector_call_method(obj.ptr(), name, args, kwnames));
}
using vtx::kwnames;

py::object logger() { return call(vtx::global<"log">()); }

py::str repr_of(py::handle value) { return py::repr(value); }

// The caught exception object, with its traceback attached as `except` would.
// support candidate
py::object caught_value(const py::error_already_set& e) {
    py::object value = e.value();
    if (e.trace() && !e.trace().is_none()) {
        PyObject* tb = PyException_GetTraceback(value.ptr());
        if (!tb) PyException_SetTraceback(value.ptr(), e.trace().ptr());
        Py_XDECREF(tb);
    }
    return value;
}

py::str type_name_of(py::handle value) {
    return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__");
}

// str(value); a project's object whose __str__ raises or gives no text gets
// the text the traceback module writes for it ("<exception str() failed>"),
// so that only its own cell fails.
py::str safe_text(py::handle value, const char* what) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text) return py::reinterpret_steal<py::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return vtx::concat(py::str("<"), py::str(what), py::str(" str() failed>"));
}

py::str exception_text(py::handle exception) { return safe_text(exception, "exception"); }

// A factory name becomes a file name in the GDS, schema and log folders; one
// that could lead out of them, or that has no UTF-8 form (a lone surrogate,
// which the factory database cannot hold either), is refused with this
// message.
bool is_safe_name(py::handle name) {
    if (!vtx::is_path_part(name, true)) return false;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(name.ptr(), &size)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::str unsafe_name_message(py::handle name) {
    return vtx::concat(py::str("Invalid factory name "), repr_of(name),
                       py::str(": a factory name is used as a file name and must not be empty, '.' or '..', "
                               "nor hold a path separator, a NUL character or a character without a UTF-8 form."));
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

// Every file the build writes is written in place at its own name, so it
// keeps its mode, owner and hard links, and a writer that puts a file beside
// the path it gets puts it beside the real name. A symbolic link found at that
// name (committed in a shared project, say) is removed first: the file is then
// written where the link was, and the link's target is never followed. Anything
// else there but a regular file (a FIFO, a device, a folder) fails the write at
// once: opening a FIFO would wait for a reader for ever.
void ready_output_name(py::handle dst) {
    PyObject* fspath = PyOS_FSPath(dst.ptr());
    if (!fspath) {
        // a path object without a file-system form is left to its own methods
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object filename = steal(fspath);
    std::filesystem::path native = vtx::fs_path(filename);
    struct stat st{};
    // Absent or unreadable: the write that follows reports what is wrong.
    if (::lstat(native.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    if (!S_ISLNK(st.st_mode)) vtx::raise_not_regular(filename);
    if (::unlink(native.c_str()) == 0) return;
    int err = errno;  // before any Python call can change it
    if (err != ENOENT) vtx::raise_os_error(err, filename);
}

// ---------------------------------------------------------------------------
// What a batch has settled
// ---------------------------------------------------------------------------

// An aborted batch hands back to "UNKNOWN" only the names it marked "BUSY" and
// left unsettled. Settled are the names whose files are all written, those
// whose single build returned after their "SUCCESS" was stored (a failed save
// or schema stage has had its failure handled), and those an error record was
// collected for; the batches running on a thread note them in that thread's
// journal, in order, and also each "SUCCESS" as it is stored, so that a name
// broken off after that, while its files are written, is known as one this
// batch made "SUCCESS" and is unsettled again. A "SUCCESS" store broken off by
// an exception from outside the call (Ctrl-C, a signal handler's SystemExit)
// counts as stored: Python raises it only once the database's statement is
// done, which may be after its commit. A batch reads the part
// written since it started, so what a batch started from inside a factory (on
// the same thread) settles counts for the batches around it too, and batches on
// other threads never mix in. The outermost batch of the thread empties the
// journal. "SUCCESS" is noted by the module's own `_build_by_name`; a
// replacement of that function is known only by the records it returns and by
// the module's own builds it runs on this thread.
enum class Noted { Stored, Settled };

struct Journal {
    std::vector<std::pair<PyObject*, Noted>> notes;  // owned references
    size_t depth = 0;                                // batches running on this thread
};

// Holds no reference outside a batch, so a thread's end has nothing to release.
thread_local Journal journal;

void note(py::handle name, Noted what) {
    if (journal.depth == 0) return;  // a build outside any batch
    journal.notes.emplace_back(name.inc_ref().ptr(), what);
}

// What a batch's journal says: the names settled, and those whose "SUCCESS"
// was stored, since the batch started. Unhashable names cannot be looked up,
// so they count as unsettled.
struct Account {
    py::set settled;
    py::set stored;
};

class BatchScope {
public:
    BatchScope() : start_(journal.notes.size()) { ++journal.depth; }
    ~BatchScope() {
        if (--journal.depth > 0) return;
        std::vector<std::pair<PyObject*, Noted>> notes;
        notes.swap(journal.notes);
        for (auto& noted : notes) Py_DECREF(noted.first);
    }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

    // The thread is ended without the GIL: the journal's references are left
    // as they are, never released.
    static void abandon() {
        std::vector<std::pair<PyObject*, Noted>> leaked;
        leaked.swap(journal.notes);
        new std::vector<std::pair<PyObject*, Noted>>(std::move(leaked));
    }

    Account account() const {
        Account found;
        for (size_t i = start_; i < journal.notes.size(); ++i) {
            auto [name, what] = journal.notes[i];
            if (what == Noted::Settled) {
                set_add(found.settled, name);
            } else {
                // built again: unsettled until this build returns too
                set_add(found.stored, name);
                set_discard(found.settled, name);
            }
        }
        return found;
    }

    // Set operations on names; an unhashable name is never in a set.
    static void set_add(py::handle set, py::handle item) { unless_unhashable(PySet_Add(set.ptr(), item.ptr())); }
    static void set_discard(py::handle set, py::handle item) {
        unless_unhashable(PySet_Discard(set.ptr(), item.ptr()));
    }
    static bool set_has(py::handle set, py::handle item) {
        return unless_unhashable(PySet_Contains(set.ptr(), item.ptr())) == 1;
    }

private:
    // A set call's result; its TypeError for an unhashable item reads as 0.
    static int unless_unhashable(int result) {
        if (result >= 0) return result;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }

    size_t start_;
};

// ---------------------------------------------------------------------------
// Aborted batches
// ---------------------------------------------------------------------------

// A batch broken off by an exception cleans up in two steps that stand on their
// own: it stores the error records it collected, then sets back to "UNKNOWN"
// the names it left "BUSY". A step that fails is logged and the next one still
// runs; the caller gets the exception that ended the batch.

// A database call of the clean-up. A Ctrl-C that breaks it off (pressed again
// while the call waits for another process's lock) runs it again: each call is
// a read, or a write that changes nothing when made twice (a Ctrl-C during the
// commit is raised after it). Only a few times, so that Ctrl-C held down still
// ends the step.
constexpr int kCleanupRedos = 3;

template <typename Call>
py::object redone_if_interrupted(Call&& call) {
    for (int redos = 0;; ++redos) {
        try {
            return call();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt) || redos == kCleanupRedos) throw;
        }
    }
}

// A logger that fails too is reported as Python reports an error it cannot
// raise, so that nothing takes the place of the batch's own exception.
void log_cleanup_failure(const char* what, py::handle error) noexcept {
    int logged = vtx::guarded(-1, [&] {
        call_method(logger(), vtx::name<"error">(),
                    {vtx::concat("Failed to ", what, ": ", type_name_of(error), ": ", exception_text(error)).ptr()});
        return 0;
    });
    if (logged < 0) PyErr_WriteUnraisable(nullptr);
}

// Runs one step of the clean-up; false when it failed.
template <typename Step>
VTX_CATCHES_FORCED_UNWIND bool cleanup_step(const char* what, Step&& step) {
    try {
        step();
        return true;
    } catch (py::error_already_set& e) {
        log_cleanup_failure(what, e.value());
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends the thread, which does not hold the GIL
    } catch (...) {
        vtx::set_error_from_current();
        py::error_already_set e;
        log_cleanup_failure(what, e.value());
    }
    return false;
}

// The names an aborted batch marked "BUSY" and did not settle go back to
// "UNKNOWN", each once, in build order, in one call, if the database still
// holds them as "BUSY", or as the "SUCCESS" this batch stored (each name read
// on its own). Every other name keeps what it has now: its "SUCCESS" or error
// record from this batch, or whatever another batch stored meanwhile. A name
// that cannot be a key (an unhashable one), or whose record cannot be told,
// keeps what it has too, so that it holds no other name "BUSY". A read that
// fails otherwise fails for the database (its lock held past the wait, say),
// as every later read would, each after the same wait: the reading ends
// there. The first failure ends the step once the names found are released,
// so that it is logged.
void release_unsettled(py::handle marked, const Account& account) {
    py::set listed;
    py::list busy;
    std::optional<py::error_already_set> unread;
    auto keep = [&](const py::error_already_set& e) {
        if (!unread) unread.emplace(e);
    };
    for (auto name : marked) {
        try {
            if (PyObject_Hash(name.ptr()) == -1) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            keep(e);
            continue;
        }
        if (BatchScope::set_has(account.settled, name) || BatchScope::set_has(listed, name)) continue;
        BatchScope::set_add(listed, name);
        bool ours = BatchScope::set_has(account.stored, name);
        py::object found;
        try {
            found = redone_if_interrupted(
                [&] { return call_method(vtx::global<"db">(), vtx::name<"get_factories_by_name">(), {name.ptr()}); });
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            keep(e);
            break;
        }
        try {
            py::object record = call_method(found, vtx::name<"get">(), {name.ptr()});
            if (record.is_none()) continue;
            py::object status = attr(record, vtx::name<"status">());
            if (vtx::equal(status, vtx::name<"BUSY">()) || (ours && vtx::equal(status, vtx::name<"SUCCESS">())))
                busy.append(name);
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            keep(e);
        }
    }
    if (!busy.empty()) {
        py::tuple released = vtx::to_tuple(busy);
        redone_if_interrupted([&] {
            py::object set_status = attr(vtx::global<"db">(), vtx::name<"set_factories_status_by_names">());
            return set_status(*released, py::arg("status") = "UNKNOWN");
        });
    }
    if (unread) throw *unread;
}

// ---------------------------------------------------------------------------
// Pre-checks
// ---------------------------------------------------------------------------

py::object check_component_default_args(py::object name, py::object cell_func) {
    vtx::check_str(name, "name");
    py::object tkcell = vtx::from_import(steal(PyImport_Import(vtx::name<"norvelt.kcell">())), "TKCell");
    py::object inspect = vtx::global<"inspect">();

    py::object signature;
    try {
        signature = call_method(inspect, vtx::name<"signature">(), {cell_func.ptr()});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }

    py::object empty = attr(attr(inspect, vtx::name<"Parameter">()), vtx::name<"empty">());
    py::object parameters = call_method(attr(signature, vtx::name<"parameters">()), vtx::name<"values">());
    py::list collected;
    for (auto parameter : parameters) {
        py::object deflt = attr(parameter, vtx::name<"default">());
        if (deflt.is(empty)) continue;
        // plain defaults (numbers, texts) have no `base`: no error is made for them
        py::object base = vtx::getattr_or(deflt, vtx::name<"base">(), py::handle());
        if (base && vtx::is_instance(base, tkcell)) collected.append(attr(parameter, vtx::name<"name">()));
    }
    if (collected.empty()) return py::none();

    py::str suffix("");
    py::object target = vtx::getattr_or(cell_func, "__wrapped__", cell_func);
    try {
        py::object file = inspect.attr("getfile")(target);
        py::object lines = inspect.attr("getsourcelines")(target);
        py::object lineno = lines[py::int_(1)];
        suffix = vtx::concat(py::str(" ("), vtx::global<"Path">()(file).attr("name"), py::str(":"), py::str(lineno),
                             py::str(")"));
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_OSError) || e.matches(PyExc_TypeError))) throw;
        suffix = py::str("");
    }

    py::str listed("");
    bool first = true;
    for (auto item : collected) {
        if (!first) listed = listed + py::str(", ");
        listed = listed + py::str("'") + py::str(item) + py::str("'");
        first = false;
    }
    return vtx::concat(py::str("Cell '"), name, py::str("' has Component instance(s) as default argument(s): "), listed,
                       py::str(". This causes caching issues. Consider passing the cell name as string and calling "
                               "bv.get_component(name) inside the function instead."),
                       suffix);
}

bool ends_with_picyml(py::handle cell) {
    py::object module = vtx::getattr_or(cell, vtx::name<"__module__">(), py::handle());
    if (!module) return false;  // the empty text
    py::object text = PyUnicode_Check(module.ptr()) ? module : steal(PyObject_Str(module.ptr()));
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), vtx::name<"_picyml">(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return vtx::truthy(call_method(text, vtx::name<"endswith">(), {vtx::name<"_picyml">()}));
}

// tessaly.get_tessaly().cells.get(name)
py::object fabkit_cell(py::handle name) {
    py::object fabkit = call_method(vtx::global<"tessaly">(), vtx::name<"get_tessaly">());
    return call_method(attr(fabkit, vtx::name<"cells">()), vtx::name<"get">(), {name.ptr()});
}

py::object get_schematic_netlist(py::object name) {
    vtx::check_str(name, "name");
    py::object cell = fabkit_cell(name);
    if (!ends_with_picyml(cell)) return py::none();
    py::object record = call_method(
        call_method(vtx::global<"db">(), vtx::name<"get_factories_by_name">(), {name.ptr()}), vtx::name<"get">(),
        {name.ptr()});
    if (record.is_none()) return py::none();
    py::object path = record.attr("absolute_source")();
    if (path.is_none() || !vtx::truthy(path.attr("is_file")())) return py::none();
    py::object netlist;
    try {
        netlist = vtx::global<"yaml">().attr("safe_load")(path.attr("read_text")());
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        return py::none();
    }
    if (!PyDict_Check(netlist.ptr())) return py::none();
    return py::make_tuple(netlist, path);
}

py::object check_self_referencing_schematic(py::object name) {
    vtx::check_str(name, "name");
    py::object result = call(vtx::global<"_get_schematic_netlist">(), {name.ptr()});
    if (result.is_none()) return py::none();
    auto [netlist, path] = vtx::unpack2(result);
    py::object instances = netlist.attr("get")("instances", py::dict());
    if (!PyDict_Check(instances.ptr())) return py::none();
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(instances.attr("items")().ptr()));
    if (!items) throw py::error_already_set();
    for (auto item : items) {
        py::object instance = item[py::int_(0)];
        py::object entry = item[py::int_(1)];
        py::object component = PyUnicode_Check(entry.ptr()) ? entry : entry.attr("get")("component", "");
        if (vtx::equal(component, name))
            return vtx::concat(
                py::str("Schematic '"), name, py::str("' references itself as instance '"), py::str(instance),
                py::str("'. This would cause infinite recursion. Remove the self-referencing instance from "),
                vtx::global<"Path">()(path).attr("name"), py::str("."));
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Failure handling
// ---------------------------------------------------------------------------

void check_exception_arg(py::handle exception) {
    if (!PyObject_TypeCheck(exception.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        vtx::bad_argument("exception", "Exception", exception);
}

py::object format_error_with_location(py::object exception) {
    check_exception_arg(exception);
    py::object tb = exception.attr("__traceback__");
    if (tb.is_none()) return exception_text(exception);
    for (;;) {
        py::object next = tb.attr("tb_next");
        if (next.is_none()) break;
        tb = next;
    }
    py::object filename = tb.attr("tb_frame").attr("f_code").attr("co_filename");
    py::object lineno = tb.attr("tb_lineno");
    return vtx::concat(exception_text(exception), py::str(" ("), vtx::global<"Path">()(filename).attr("name"),
                       py::str(":"), py::str(lineno), py::str(")"));
}

// comms.send_message(m.ReloadLayoutMessage(cell=name)): the callee is looked
// up before the message is made, as Python evaluates the call, which decides
// when each lazy proxy imports its module.
void send_reload_layout(py::handle name) {
    py::object send = attr(vtx::global<"comms">(), vtx::name<"send_message">());
    py::object message = call_kw(attr(vtx::global<"m">(), vtx::name<"ReloadLayoutMessage">()), {name.ptr()},
                                 kwnames<"cell">());
    call(send, {message.ptr()});
}

void send_reload_factories() {
    py::object send = attr(vtx::global<"comms">(), vtx::name<"send_message">());
    py::object message = call(attr(vtx::global<"m">(), vtx::name<"ReloadFactoriesMessage">()));
    call(send, {message.ptr()});
}

py::object update_factory_error_status(py::object factory_name, py::object error_message) {
    vtx::check_str(factory_name, "factory_name");
    vtx::check_str(error_message, "error_message");
    py::object existing = vtx::global<"db">().attr("get_factories_by_name")(factory_name);
    if (!vtx::contains(existing, factory_name)) existing = vtx::global<"tm">().attr("get_static_records")();
    if (!vtx::contains(existing, factory_name)) return py::none();
    py::object updated = existing[factory_name].attr("model_copy")();
    updated.attr("name") = factory_name;
    updated.attr("status") = py::str("ERROR");
    updated.attr("message") = error_message;
    send_reload_layout(factory_name);
    return updated;
}

constexpr const char* kRule = "==================================================\n";

py::object handle_build_error(py::object factory_name, py::object error_message, py::object exception) {
    vtx::check_str(factory_name, "factory_name");
    vtx::check_str(error_message, "error_message");
    check_exception_arg(exception);

    logger().attr("error")(error_message);
    py::object trace = vtx::global<"traceback">().attr("format_exc")(py::arg("limit") = py::none());
    py::object log_file = vtx::join_path(vtx::global<"get_log_dir">()(), factory_name + py::str(".log"));

    try {
        // Nothing is written outside the log folder.
        if (!is_safe_name(factory_name)) vtx::raise_text(PyExc_ValueError, unsafe_name_message(factory_name));
        ready_output_name(log_file);
        py::object f = log_file.attr("open")("w");
        vtx::finally(
            [&] {
                py::object write = f.attr("write");
                write(vtx::concat(py::str("Build Error for "), factory_name, py::str("\n")));
                write(py::str(kRule));
                write(vtx::concat(py::str("Error Message: "), error_message, py::str("\n")));
                write(vtx::concat(type_name_of(exception), py::str(": "), exception_text(exception), py::str("\n")));
                write(py::str(kRule));
                write(py::str("Full Stack Trace:\n"));
                write(trace);
            },
            [&] { f.attr("close")(); });
        logger().attr("debug")(vtx::concat(py::str("Stack trace written to "), py::str(log_file)));
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        py::object value = e.value();
        vtx::Handling handling(value);
        logger().attr("warning")(vtx::concat(py::str("Failed to write stack trace to "), py::str(log_file),
                                             py::str(": "), exception_text(value)));
    }

    py::object error_with_location = vtx::global<"_format_error_with_location">()(exception);
    return vtx::global<"_update_factory_error_status">()(factory_name, error_with_location);
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

py::object handle_build_success(py::object factory_name) {
    vtx::check_str(factory_name, "factory_name");
    call_method(logger(), vtx::name<"info">(),
                {vtx::concat(vtx::name<"Successfully built factory ">(), factory_name).ptr()});
    send_reload_layout(factory_name);
    return py::none();
}

// Hands a failure of a guarded stage to the failure handling, with the
// caught exception as the one being handled.
py::object fail_stage(py::object name, py::str message, const py::error_already_set& e) {
    py::object value = caught_value(e);
    vtx::Handling handling(value);
    return vtx::global<"_handle_build_error">()(name, message, value);
}

// How far one cell's build came: its "SUCCESS" stored, its files all written.
enum class Reached { Start, Stored, Settled };

// The five stages of one cell's build.
py::object build_stages(py::object name, py::object with_metadata, Reached& reached) {
    vtx::check_str(name, "name");

    if (!is_safe_name(name)) {
        py::str message = unsafe_name_message(name);
        return vtx::global<"_handle_build_error">()(name, message, py::handle(PyExc_ValueError)(message));
    }

    // Pre-checks: not guarded, a failure here ends the batch.
    py::object cell_func = fabkit_cell(name);
    if (!cell_func.is_none()) {
        py::object error = call(vtx::global<"_check_component_default_args">(), {name.ptr(), cell_func.ptr()});
        if (!error.is_none()) {
            py::object exception = call(vtx::global<"ComponentAsDefaultArgError">(), {error.ptr()});
            return call(vtx::global<"_handle_build_error">(), {name.ptr(), error.ptr(), exception.ptr()});
        }
    }
    py::object error = call(vtx::global<"_check_self_referencing_schematic">(), {name.ptr()});
    if (!error.is_none()) {
        py::object exception = call(vtx::global<"SelfReferenceError">(), {error.ptr()});
        return call(vtx::global<"_handle_build_error">(), {name.ptr(), error.ptr(), exception.ptr()});
    }

    py::object component;
    try {
        py::object fabkit = call_method(vtx::global<"tessaly">(), vtx::name<"get_tessaly">());
        component = call_method(fabkit, vtx::name<"get_component">(), {name.ptr()});
        py::object set_status = attr(vtx::global<"db">(), vtx::name<"set_factories_status_by_names">());
        try {
            call_kw(set_status, {name.ptr(), vtx::name<"SUCCESS">()}, kwnames<"status">());
        } catch (py::error_already_set& e) {
            // a Ctrl-C, or a signal handler's SystemExit, may have come after the
            // store was written
            if (!vtx::is_exception(e)) note(name, Noted::Stored);
            throw;
        }
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        py::object value = e.value();
        py::str message = vtx::concat(py::str("Failed to build component "), name, py::str(": "), type_name_of(value),
                                      py::str(": "), exception_text(value));
        return fail_stage(name, message, e);
    }
    reached = Reached::Stored;
    note(name, Noted::Stored);

    // The flag's truth is taken where the GDS folder is chosen: a flag that
    // cannot say fails this cell's save, not the batch.
    std::optional<bool> meta;
    try {
        meta = vtx::to_bool(with_metadata);
        py::object dst_dir = call(vtx::global<"get_gds_dir">());
        if (!*meta) dst_dir = vtx::join_path(dst_dir, vtx::name<"no-meta">());
        call_method(dst_dir, vtx::name<"mkdir">(), {Py_True, Py_True}, kwnames<"parents", "exist_ok">());
        py::object dst = vtx::join_path(dst_dir, vtx::concat(name, vtx::name<".gds">()));
        ready_output_name(dst);
        call_method(component, vtx::name<"write_gds">(), {dst.ptr(), *meta ? Py_True : Py_False},
                    kwnames<"with_metadata">());
        py::object where = steal(PyObject_Str(dst.ptr()));
        call_method(logger(), vtx::name<"info">(),
                    {vtx::concat("Successfully built component ", name, " to ", where).ptr()});
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        py::str flag = !meta ? safe_text(with_metadata, "object") : py::str(*meta ? "True" : "False");
        py::str message = vtx::concat(py::str("Failed to save component "), name, py::str(": "),
                                      exception_text(e.value()), py::str(" [with_metadata="), flag, py::str("]"));
        return fail_stage(name, message, e);
    }

    try {
        py::object cell = fabkit_cell(name);
        if (ends_with_picyml(cell)) {
            py::object record = vtx::global<"db">().attr("get_factories_by_name")(name).attr("get")(name);
            py::object path = record.is_none() ? py::none() : record.attr("absolute_source")();
            if (!path.is_none()) {
                py::object netlist = vtx::global<"yaml">().attr("safe_load")(path.attr("read_text")());
                py::object schema = vtx::global<"wirepull_schema">()(netlist);
                py::object dst = vtx::join_path(vtx::join_path(vtx::global<"get_build_dir">()(), py::str("schemas")),
                                                name + py::str(".json"));
                dst.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                py::object orjson = vtx::global<"orjson">();
                // orjson knows its keyword names by identity with interned texts
                py::dict options;
                options[py::handle(vtx::name<"option">())] = orjson.attr("OPT_INDENT_2");
                options[py::handle(vtx::name<"default">())] = vtx::global<"shared">().attr("none");
                py::object data = orjson.attr("dumps")(schema, **options);
                ready_output_name(dst);
                dst.attr("write_bytes")(data);
            }
        }
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        py::str message = vtx::concat(py::str("Failed to write schema for component "), name, py::str(": "),
                                      exception_text(e.value()));
        return fail_stage(name, message, e);
    }

    // Its last file is written: an abort from here on keeps its "SUCCESS".
    reached = Reached::Settled;
    note(name, Noted::Settled);

    // Every built cell gets its success line and reload message, whether or
    // not it has a schema file.
    call(vtx::global<"_handle_build_success">(), {name.ptr()});
    return py::none();
}

// A name whose "SUCCESS" was stored is settled once its files are all written,
// or once its build returned from a failed save or schema stage; one broken
// off while its files are written is not.
py::object build_by_name(py::object name, py::object with_metadata) {
    Reached reached = Reached::Start;
    py::object result = build_stages(name, with_metadata, reached);
    if (reached == Reached::Stored) note(name, Noted::Settled);
    return result;
}

py::object call_with(py::handle fn, py::handle args) {
    return py::reinterpret_borrow<py::object>(fn)(*vtx::to_tuple(args));
}

VTX_CATCHES_FORCED_UNWIND py::object build_by_names(py::args names, py::object with_metadata) {
    BatchScope scope;
    bool busy_marked = false;
    py::object order;    // the names in build order, once known
    py::list collected;  // error records gathered so far
    py::list recorded;   // the names they were collected for

    bool marking_interrupted = false;
    std::exception_ptr pending;
    py::object pending_value;
    // Held out here, so that a thread ended meanwhile can leave them unreleased.
    py::object mark, sorted, build_one;
    try {
        mark = vtx::global<"db">().attr("set_factories_status_by_names");
        try {
            mark(*names, py::arg("status") = "BUSY");
        } catch (py::error_already_set& e) {
            // The database's call is one transaction, so a marking that raised
            // wrote nothing, unless the exception came from outside the call (a
            // Ctrl-C, a signal handler's SystemExit), which Python raises only
            // once the statement is done, perhaps after its commit.
            marking_interrupted = !vtx::is_exception(e);
            throw;
        }
        busy_marked = true;
        sorted = vtx::global<"natsorted">()(names);
        order = steal(PySequence_List(sorted.ptr()));
        build_one = vtx::global<"_build_by_name">();
        // by index: the list is the batch's own, so its items stay alive
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.ptr()); ++i) {
            py::handle name = PyList_GET_ITEM(order.ptr(), i);
            py::object result = call_kw(build_one, {name.ptr(), with_metadata.ptr()}, kwnames<"with_metadata">());
            if (!result.is_none()) {
                collected.append(result);
                recorded.append(name);
                note(name, Noted::Settled);
            }
        }
        vtx::global<"db">().attr("sync_from_celdex")();
        logger().attr("debug")(
            vtx::concat(py::str("Updated factories "), py::str(collected), py::str(" status to ERROR in database")));
        call_with(vtx::global<"db">().attr("add_factories"), collected);
    } catch (py::error_already_set& e) {
        pending_value = e.value();
        pending = std::current_exception();
    } catch (abi::__forced_unwind&) {
        // The interpreter ends the thread at its exit, and the thread does not
        // hold the GIL: releasing the batch's objects then (its own lists, the
        // call's argument tuple once pybind11 lets go of it) would free them
        // while the interpreter runs, so they are left unreleased.
        for (py::object* held :
             {&order, &pending_value, &mark, &sorted, &build_one, &with_metadata, static_cast<py::object*>(&names),
              static_cast<py::object*>(&collected), static_cast<py::object*>(&recorded)})
            held->release();
        BatchScope::abandon();
        throw;
    } catch (...) {
        pending = std::current_exception();
    }

    if (pending) {
        vtx::Handling handling(pending_value);
        // Stored again if the closing store was cut short: storing a record
        // twice changes nothing.
        bool stored = collected.empty() || cleanup_step("store the error records of an aborted batch", [&] {
                          redone_if_interrupted(
                              [&] { return call_with(vtx::global<"db">().attr("add_factories"), collected); });
                      });
        // After a marking broken off, the names are read back in the order given
        // and those still "BUSY" released: one that another process holds
        // "BUSY" at that moment too, which that process's own store settles.
        if (busy_marked || marking_interrupted)
            cleanup_step("set the factories an aborted batch left BUSY back to UNKNOWN", [&] {
                Account account = scope.account();
                // a name whose record is lost must not stay "BUSY"
                if (!stored)
                    for (auto name : recorded) BatchScope::set_discard(account.settled, name);
                release_unsettled(order ? order : names, account);
            });
        send_reload_factories();
        std::rethrow_exception(pending);
    }
    send_reload_factories();
    return py::none();
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kModuleDoc = "Build cells by name into GDS files, with status, schema files and error logs.";

constexpr const char* kBuildByNamesDoc =
    "Build cells by name into GDS files.\n"
    "\n"
    "Args:\n"
    "    names: Names of the factories to build.\n"
    "    with_metadata: Whether to write the component library's metadata into\n"
    "        the GDS files; without it they go into the \"no-meta\" folder.";

constexpr const char* kBuildByNameDoc =
    "Build one cell by name.\n"
    "\n"
    "Returns:\n"
    "    None when the cell was built, else the ERROR record of the factory (or\n"
    "    None when no record of it is found).";

constexpr const char* kSuccessDoc = "Log a built factory and tell the editor to reload its layout.";

constexpr const char* kCheckDefaultsDoc =
    "Check if a cell function has Component instances as default arguments.\n"
    "\n"
    "Such defaults are built when the function is defined; when the cache is\n"
    "cleared, these pre-built components become invalid and later builds fail.\n"
    "\n"
    "Returns:\n"
    "    The error message, or None when the cell passes.";

constexpr const char* kSchematicNetlistDoc =
    "Read a schematic's netlist if the cell is a .pic.yml schematic.\n"
    "\n"
    "Returns:\n"
    "    (netlist, path of the schematic file), or None.";

constexpr const char* kSelfReferenceDoc =
    "Check if a schematic (.pic.yml) references itself as an instance.\n"
    "\n"
    "Returns:\n"
    "    The error message, or None when the schematic passes.";

constexpr const char* kHandleErrorDoc =
    "Handle build errors by updating database and logging stack trace.\n"
    "\n"
    "Args:\n"
    "    factory_name: Name of the factory that failed to build\n"
    "    error_message: Human-readable error message\n"
    "    exception: The exception that was raised\n"
    "\n"
    "Returns:\n"
    "    The factory's ERROR record, or None when no record of it is found.";

constexpr const char* kFormatErrorDoc =
    "Format an exception message with file and line number information.\n"
    "\n"
    "Returns:\n"
    "    The message with its location, e.g. \"Error message (file.py:123)\".";

constexpr const char* kUpdateStatusDoc =
    "Update a single factory's status to ERROR in the database.\n"
    "\n"
    "Returns:\n"
    "    A copy of the factory's record with status ERROR and the message, or\n"
    "    None when no record of it is found.";

constexpr const char* kDefaultArgErrorDoc =
    "Raised when a cell function has a Component instance as a default argument.";
constexpr const char* kSelfReferenceErrorDoc = "Raised when a schematic references itself as an instance.";

}  // namespace

VTX_MODULE(build, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;

    m.attr("inspect") = py::module_::import("inspect");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("Callable") = py::module_::import("collections.abc").attr("Callable");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("TYPE_CHECKING") = py::bool_(false);
    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("get_build_dir") = py::module_::import("vantorix.settings").attr("get_build_dir");

    m.attr("m") = lazy_import("vantorix.models");
    m.attr("comms") = lazy_import("vantorix.core.communication");
    m.attr("natsorted") = lazy_import("natsort", "natsorted");
    m.attr("yaml") = lazy_import("yaml");
    m.attr("orjson") = lazy_import("orjson");
    m.attr("tm") = lazy_import("vantorix.core.tracemesh");
    m.attr("tessaly") = lazy_import("vantorix.core.tessaly");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("get_gds_dir") = lazy_import("vantorix.settings", "get_gds_dir");
    m.attr("get_log_dir") = lazy_import("vantorix.settings", "get_log_dir");
    m.attr("db") = lazy_import("vantorix.core.database");
    m.attr("wirepull_schema") = lazy_import("vantorix.core.schema", "wirepull_schema");
    m.attr("shared") = lazy_import("vantorix.core.shared");

    vtx::make_exception(m, "ComponentAsDefaultArgError", kDefaultArgErrorDoc);
    vtx::make_exception(m, "SelfReferenceError", kSelfReferenceErrorDoc);

    vtx::def(m, "_check_component_default_args", "(name, cell_func)", kCheckDefaultsDoc, &check_component_default_args,
             py::arg("name"), py::arg("cell_func"));
    vtx::def(m, "_get_schematic_netlist", "(name)", kSchematicNetlistDoc, &get_schematic_netlist, py::arg("name"));
    vtx::def(m, "_check_self_referencing_schematic", "(name)", kSelfReferenceDoc, &check_self_referencing_schematic,
             py::arg("name"));
    vtx::def(m, "build_by_names", "(*names, with_metadata=True)", kBuildByNamesDoc, &build_by_names, py::kw_only(),
             py::arg("with_metadata") = true);
    vtx::def(m, "_build_by_name", "(name, *, with_metadata=True)", kBuildByNameDoc, &build_by_name, py::arg("name"),
             py::kw_only(), py::arg("with_metadata") = true);
    vtx::def(m, "_format_error_with_location", "(exception)", kFormatErrorDoc, &format_error_with_location,
             py::arg("exception"));
    vtx::def(m, "_handle_build_success", "(factory_name)", kSuccessDoc, &handle_build_success, py::arg("factory_name"));
    vtx::def(m, "_handle_build_error", "(factory_name, error_message, exception)", kHandleErrorDoc, &handle_build_error,
             py::arg("factory_name"), py::arg("error_message"), py::arg("exception"));
    vtx::def(m, "_update_factory_error_status", "(factory_name, error_message)", kUpdateStatusDoc,
             &update_factory_error_status, py::arg("factory_name"), py::arg("error_message"));
}
