// vantorix.core.build: builds the project's cells by factory name into GDS
// files, with the factory's status kept in the factory database, a schema
// file per schematic cell, a stack-trace file per failed cell and reload
// messages to the editor.
//
// Every module-level name (proxies, helpers, the exception classes) is read
// from the module dict at call time, so replacing one in a test changes what
// the module does.

#include "support/vtx.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <vector>

namespace {

namespace py = pybind11;

// A thread still building when the interpreter exits is ended where it next
// takes the GIL, and its stack is unwound without the GIL while the
// interpreter tears its objects down. So every object a frame here holds
// across a call into Python is a Ref (released only while the thread holds the
// GIL), calls pass their arguments on the C stack, and no catch block runs
// Python: the error is taken out and acted on after the handler.
using vtx::append;
using vtx::error_from;
using vtx::exception_from;
using vtx::global;
using vtx::is_exception;
using vtx::kwnames;
using vtx::logger;
using vtx::matches;
using vtx::Ref;
using vtx::repr_of;
using vtx::set_attr;
using vtx::str_of;

// One part of a text joined by `joined`: a C string (UTF-8), or an object,
// taken through str() unless it is text already.
struct Part {
    Part(const char* text) : text(text) {}
    Part(PyObject* object) : object(object) {}
    Part(py::handle object) : object(object) {}
    const char* text = nullptr;
    py::handle object;
};

// The parts joined into one text. Names and paths may hold surrogate escapes
// (undecodable file-name bytes), so texts are joined as str objects.
Ref<py::str> joined(std::initializer_list<Part> parts) {
    Ref<> pieces = Ref<>::steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (const Part& part : parts) {
        PyObject* piece = part.text                            ? PyUnicode_FromString(part.text)
                          : PyUnicode_Check(part.object.ptr()) ? Py_NewRef(part.object.ptr())
                                                               : PyObject_Str(part.object.ptr());
        if (!piece) throw py::error_already_set();
        PyList_SET_ITEM(pieces.ptr(), i++, piece);
    }
    return Ref<py::str>::steal(PyUnicode_Join(vtx::name<"">(), pieces.ptr()));
}

Ref<> type_name_of(py::handle value) {
    return vtx::attr_of(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), vtx::name<"__name__">());
}

// str(value); a project's object whose __str__ raises or gives no text gets
// the text the traceback module writes for it ("<exception str() failed>"),
// so that only its own cell fails.
Ref<py::str> safe_text(py::handle value, const char* what) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text) return Ref<py::str>::steal(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return joined({"<", what, " str() failed>"});
}

Ref<py::str> exception_text(py::handle exception) { return safe_text(exception, "exception"); }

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

Ref<py::str> unsafe_name_message(py::handle name) {
    return joined({"Invalid factory name ", repr_of(name),
                   ": a factory name is used as a file name and must not be empty, '.' or '..', "
                   "nor hold a path separator, a NUL character or a character without a UTF-8 form."});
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
    Ref<> filename = Ref<>::steal(fspath);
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
    std::vector<std::pair<Ref<>, Noted>> notes;
    size_t depth = 0;  // batches running on this thread
};

// Holds no reference outside a batch, so a thread's end has nothing to release.
thread_local Journal journal;

void note(py::handle name, Noted what) {
    if (journal.depth == 0) return;  // a build outside any batch
    journal.notes.emplace_back(Ref<>::borrow(name.ptr()), what);
}

// What a batch's journal says: the names settled, and those whose "SUCCESS"
// was stored, since the batch started. Unhashable names cannot be looked up,
// so they count as unsettled.
struct Account {
    Ref<py::set> settled;
    Ref<py::set> stored;
};

class BatchScope {
public:
    BatchScope() : start_(journal.notes.size()) { ++journal.depth; }
    // A thread ended meanwhile holds no GIL: its notes are left unreleased.
    ~BatchScope() {
        if (--journal.depth > 0) return;
        // taken out first: a name's release may run Python code that builds again
        std::vector<std::pair<Ref<>, Noted>> notes;
        notes.swap(journal.notes);
    }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

    Account account() const {
        Account found;
        for (size_t i = start_; i < journal.notes.size(); ++i) {
            // held: the set calls may run a name's own __hash__ and __eq__
            Ref<> name = journal.notes[i].first;
            if (journal.notes[i].second == Noted::Settled) {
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
// Database calls
// ---------------------------------------------------------------------------

// db.set_factories_status_by_names, looked up at each use.
Ref<> status_setter() { return vtx::attr_of(global<"db">(), vtx::name<"set_factories_status_by_names">()); }

// fn(*names, status=status), for a tuple of names.
Ref<> set_status(py::handle fn, py::handle names, PyObject* status) {
    Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    std::vector<PyObject*> stack(static_cast<size_t>(count) + 1);
    for (Py_ssize_t i = 0; i < count; ++i) stack[static_cast<size_t>(i)] = PyTuple_GET_ITEM(names.ptr(), i);
    stack.back() = status;
    return Ref<>::steal(PyObject_Vectorcall(fn.ptr(), stack.data(), static_cast<size_t>(count), kwnames<"status">()));
}

// db.add_factories(*records)
Ref<> add_factories(py::handle records) {
    Ref<> fn = vtx::attr_of(global<"db">(), vtx::name<"add_factories">());
    Ref<> args = Ref<>::steal(PySequence_Tuple(records.ptr()));
    return Ref<>::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

// ---------------------------------------------------------------------------
// Aborted batches
// ---------------------------------------------------------------------------

// A batch broken off by an exception cleans up in two steps that stand on their
// own: it stores the error records it collected, then sets back to "UNKNOWN"
// the names it left "BUSY". A step that fails is logged and the next one still
// runs; the caller gets the exception that ended the batch, or the newest one
// from outside (a Ctrl-C, a signal handler's SystemExit) that broke off the
// clean-up, which holds the ones before it as its context: a request to stop
// or to exit that comes during the clean-up is never lost.

// A database call of the clean-up broken off from outside (pressed again while
// the call waits for another process's lock, a signal handler's sys.exit) is
// run again: each call is a read, or a write that changes nothing when made
// twice (an exception from outside during the commit is raised after it). Only
// a few times, so that Ctrl-C held down still ends the step.
constexpr int kCleanupRedos = 3;

class Cleanup {
public:
    explicit Cleanup(Ref<> error) : newest_(std::move(error)) {}

    // The exception the caller gets.
    const Ref<>& newest() const { return newest_; }

    // One database call, redone after an exception from outside.
    template <typename Call>
    Ref<> redone(Call&& call) {
        for (int redos = 0;; ++redos) {
            Ref<> result;
            Ref<> failure = error_from([&] {
                vtx::Handling handling(newest_);
                result = call();
            });
            if (!failure) return result;
            if (is_exception(failure) || redos == kCleanupRedos) vtx::reraise(failure);
            newest_ = std::move(failure);
        }
    }

    // Runs one step of the clean-up; false when it failed.
    template <typename Step>
    bool step(const char* what, Step&& work) {
        Ref<> failure = error_from([&] {
            vtx::Handling handling(newest_);
            work();
        });
        if (!failure) return true;
        if (!is_exception(failure)) newest_ = failure;
        log_failure(what, failure);
        return false;
    }

private:
    // A logger that fails too is reported as Python reports an error it cannot
    // raise, so that nothing takes the place of the batch's own exception but
    // one from outside.
    void log_failure(const char* what, py::handle error) {
        Ref<> failure = error_from([&] {
            vtx::Handling handling(newest_);
            Ref<> log = logger();
            Ref<> message = joined({"Failed to ", what, ": ", type_name_of(error), ": ", exception_text(error)});
            vtx::call_method(log, vtx::name<"error">(), {message.ptr()});
        });
        if (!failure) return;
        if (!is_exception(failure)) {
            newest_ = std::move(failure);
            return;
        }
        // Python reports the error being raised: the logger's, raised again
        try {
            vtx::reraise(failure);
        } catch (py::error_already_set& e) {
            e.restore();
        }
        PyErr_WriteUnraisable(nullptr);
    }

    Ref<> newest_;
};

// Whether what a read `found` holds `name` as an aborted batch left it: "BUSY",
// or the "SUCCESS" this batch stored (`ours`).
bool left_busy(py::handle found, py::handle name, bool ours) {
    Ref<> record = vtx::call_method(found, vtx::name<"get">(), {name.ptr()});
    if (record.is_none()) return false;
    Ref<> status = vtx::attr_of(record, vtx::name<"status">());
    return vtx::equal(status, vtx::name<"BUSY">()) || (ours && vtx::equal(status, vtx::name<"SUCCESS">()));
}

// A failure of a name's read-back: one from outside ends the step, and the
// first of the others is kept, to end it once the names found are released.
void keep_failure(Ref<>& unread, Ref<> failure) {
    if (!is_exception(failure)) vtx::reraise(failure);
    if (!unread) unread = std::move(failure);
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
void release_unsettled(py::handle marked, const Account& account, Cleanup& cleanup) {
    Ref<> items = Ref<>::steal(PySequence_Fast(marked.ptr(), "the names of a batch"));
    Ref<py::set> listed;
    Ref<py::list> busy;
    Ref<> unread;  // the first failure of a name
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        py::handle name = PySequence_Fast_GET_ITEM(items.ptr(), i);  // the batch's own sequence keeps it
        // After a read made again, the exception from outside that broke it off
        // is the one handled, so that one coming later has it as context.
        vtx::Handling handling(cleanup.newest());
        if (PyObject_Hash(name.ptr()) == -1) {
            keep_failure(unread, vtx::fetch_error());
            continue;
        }
        if (BatchScope::set_has(account.settled, name) || BatchScope::set_has(listed, name)) continue;
        BatchScope::set_add(listed, name);
        bool ours = BatchScope::set_has(account.stored, name);
        Ref<> found, unreadable;
        try {
            found = cleanup.redone(
                [&] { return vtx::call_method(global<"db">(), vtx::name<"get_factories_by_name">(), {name.ptr()}); });
        } catch (py::error_already_set& e) {
            unreadable = vtx::error_of(e);
        }
        if (unreadable) {
            keep_failure(unread, unreadable);
            break;
        }
        Ref<> untold;
        try {
            vtx::Handling handling(cleanup.newest());
            if (left_busy(found, name, ours)) append(busy, name);
        } catch (py::error_already_set& e) {
            untold = vtx::error_of(e);
        }
        if (untold) keep_failure(unread, untold);
    }
    if (!busy.empty()) {
        Ref<> released = Ref<>::steal(PyList_AsTuple(busy.ptr()));
        cleanup.redone([&] { return set_status(status_setter(), released, vtx::name<"UNKNOWN">()); });
    }
    if (unread) vtx::reraise(unread);
}

// ---------------------------------------------------------------------------
// Pre-checks
// ---------------------------------------------------------------------------

// " (file.py:12)": where `function` is defined.
Ref<py::str> location_suffix(py::handle inspect, py::handle function) {
    Ref<> file = vtx::call_method(inspect, vtx::name<"getfile">(), {function.ptr()});
    Ref<> lines = vtx::call_method(inspect, vtx::name<"getsourcelines">(), {function.ptr()});
    Ref<> lineno = vtx::item(lines, 1);
    Ref<> path = vtx::call(global<"Path">(), {file.ptr()});
    return joined({" (", vtx::attr_of(path, vtx::name<"name">()), ":", lineno, ")"});
}

Ref<> check_component_default_args(py::handle name, py::handle cell_func) {
    vtx::check_str(name, "name");
    Ref<> kcell_module = Ref<>::steal(PyImport_Import(vtx::name<"norvelt.kcell">()));
    Ref<> tkcell = vtx::from_import(kcell_module, "TKCell");
    Ref<> inspect = global<"inspect">();

    Ref<> signature, no_signature;
    try {
        signature = vtx::call_method(inspect, vtx::name<"signature">(), {cell_func.ptr()});
    } catch (py::error_already_set& e) {
        no_signature = vtx::error_of(e);
    }
    if (no_signature) {
        if (matches(no_signature, PyExc_ValueError) || matches(no_signature, PyExc_TypeError)) return vtx::none();
        vtx::reraise(no_signature);
    }

    Ref<> empty = vtx::attr_of(vtx::attr_of(inspect, vtx::name<"Parameter">()), vtx::name<"empty">());
    Ref<> parameters = vtx::call_method(vtx::attr_of(signature, vtx::name<"parameters">()), vtx::name<"values">());
    Ref<> iterator = vtx::iterate(parameters);
    Ref<py::list> collected;
    while (Ref<> parameter = vtx::next_item(iterator)) {
        Ref<> deflt = vtx::attr_of(parameter, vtx::name<"default">());
        if (deflt.is(empty)) continue;
        // plain defaults (numbers, texts) have no `base`: no error is made for them
        Ref<> base = vtx::getattr_or(deflt, vtx::name<"base">(), py::handle());
        if (base && vtx::is_instance(base, tkcell)) append(collected, vtx::attr_of(parameter, vtx::name<"name">()));
    }
    if (collected.empty()) return vtx::none();

    Ref<> target = vtx::getattr_or(cell_func, vtx::name<"__wrapped__">(), cell_func);
    Ref<py::str> suffix = vtx::text("");
    Ref<> no_location;
    try {
        suffix = location_suffix(inspect, target);
    } catch (py::error_already_set& e) {
        no_location = vtx::error_of(e);
    }
    if (no_location && !(matches(no_location, PyExc_OSError) || matches(no_location, PyExc_TypeError)))
        vtx::reraise(no_location);

    // 'a', 'b'
    Ref<py::list> quoted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(collected.ptr()); ++i)
        append(quoted, joined({"'", PyList_GET_ITEM(collected.ptr(), i), "'"}));
    Ref<> listed = Ref<>::steal(PyUnicode_Join(joined({", "}).ptr(), quoted.ptr()));
    return joined({"Cell '", name, "' has Component instance(s) as default argument(s): ", listed,
                   ". This causes caching issues. Consider passing the cell name as string and calling "
                   "bv.get_component(name) inside the function instead.",
                   suffix});
}

bool ends_with_picyml(py::handle cell) {
    Ref<> module = vtx::getattr_or(cell, vtx::name<"__module__">(), py::handle());
    if (!module) return false;  // the empty text
    Ref<> text = PyUnicode_Check(module.ptr()) ? module : str_of(module);
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), vtx::name<"_picyml">(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return vtx::truthy(vtx::call_method(text, vtx::name<"endswith">(), {vtx::name<"_picyml">()}));
}

// tessaly.get_tessaly().cells.get(name)
Ref<> fabkit_cell(py::handle name) {
    Ref<> fabkit = vtx::call_method(global<"tessaly">(), vtx::name<"get_tessaly">());
    return vtx::call_method(vtx::attr_of(fabkit, vtx::name<"cells">()), vtx::name<"get">(), {name.ptr()});
}

// db.get_factories_by_name(name).get(name)
Ref<> factory_record(py::handle name) {
    Ref<> found = vtx::call_method(global<"db">(), vtx::name<"get_factories_by_name">(), {name.ptr()});
    return vtx::call_method(found, vtx::name<"get">(), {name.ptr()});
}

Ref<> get_schematic_netlist(py::handle name) {
    vtx::check_str(name, "name");
    Ref<> cell = fabkit_cell(name);
    if (!ends_with_picyml(cell)) return vtx::none();
    Ref<> record = factory_record(name);
    if (record.is_none()) return vtx::none();
    Ref<> path = vtx::call_method(record, vtx::name<"absolute_source">());
    if (path.is_none() || !vtx::truthy(vtx::call_method(path, vtx::name<"is_file">()))) return vtx::none();
    Ref<> netlist;
    Ref<> failure = exception_from([&] {
        Ref<> text = vtx::call_method(path, vtx::name<"read_text">());
        netlist = vtx::call_method(global<"yaml">(), vtx::name<"safe_load">(), {text.ptr()});
    });
    if (failure || !PyDict_Check(netlist.ptr())) return vtx::none();
    return Ref<>::steal(PyTuple_Pack(2, netlist.ptr(), path.ptr()));
}

Ref<> check_self_referencing_schematic(py::handle name) {
    vtx::check_str(name, "name");
    Ref<> result = vtx::call(global<"_get_schematic_netlist">(), {name.ptr()});
    if (result.is_none()) return vtx::none();
    auto [found_netlist, found_path] = vtx::unpack2(result);
    Ref<> netlist = std::move(found_netlist), path = std::move(found_path);
    Ref<> no_instances = py::dict();
    Ref<> instances = vtx::call_method(netlist, vtx::name<"get">(), {vtx::name<"instances">(), no_instances.ptr()});
    if (!PyDict_Check(instances.ptr())) return vtx::none();
    Ref<> items = Ref<>::steal(PySequence_List(vtx::call_method(instances, vtx::name<"items">()).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        Ref<> item = Ref<>::borrow(PyList_GET_ITEM(items.ptr(), i));
        Ref<> instance = Ref<>::steal(PySequence_GetItem(item.ptr(), 0));
        Ref<> entry = Ref<>::steal(PySequence_GetItem(item.ptr(), 1));
        Ref<> component = PyUnicode_Check(entry.ptr()) ? entry
                                                       : vtx::call_method(entry, vtx::name<"get">(),
                                                                          {vtx::name<"component">(), vtx::name<"">()});
        if (vtx::equal(component, name)) {
            Ref<> instance_text = str_of(instance);
            Ref<> file = vtx::call(global<"Path">(), {path.ptr()});
            return joined({"Schematic '", name, "' references itself as instance '", instance_text,
                           "'. This would cause infinite recursion. Remove the self-referencing instance from ",
                           vtx::attr_of(file, vtx::name<"name">()), "."});
        }
    }
    return vtx::none();
}

// ---------------------------------------------------------------------------
// Failure handling
// ---------------------------------------------------------------------------

void check_exception_arg(py::handle exception) {
    if (!PyObject_TypeCheck(exception.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        vtx::bad_argument("exception", "Exception", exception);
}

Ref<> format_error_with_location(py::handle exception) {
    check_exception_arg(exception);
    Ref<> tb = vtx::attr_of(exception, vtx::name<"__traceback__">());
    if (tb.is_none()) return exception_text(exception);
    for (;;) {
        Ref<> next = vtx::attr_of(tb, vtx::name<"tb_next">());
        if (next.is_none()) break;
        tb = std::move(next);
    }
    Ref<> frame = vtx::attr_of(tb, vtx::name<"tb_frame">());
    Ref<> filename = vtx::attr_of(vtx::attr_of(frame, vtx::name<"f_code">()), vtx::name<"co_filename">());
    Ref<> lineno = vtx::attr_of(tb, vtx::name<"tb_lineno">());
    Ref<> text = exception_text(exception);
    Ref<> path = vtx::call(global<"Path">(), {filename.ptr()});
    return joined({text, " (", vtx::attr_of(path, vtx::name<"name">()), ":", lineno, ")"});
}

// comms.send_message(m.ReloadLayoutMessage(cell=name)): the callee is looked
// up before the message is made, as Python evaluates the call, which decides
// when each lazy proxy imports its module.
void send_reload_layout(py::handle name) {
    Ref<> send = vtx::attr_of(global<"comms">(), vtx::name<"send_message">());
    Ref<> message = vtx::call(vtx::attr_of(global<"m">(), vtx::name<"ReloadLayoutMessage">()), {name.ptr()},
                              kwnames<"cell">());
    vtx::call(send, {message.ptr()});
}

void send_reload_factories() {
    Ref<> send = vtx::attr_of(global<"comms">(), vtx::name<"send_message">());
    Ref<> message = vtx::call(vtx::attr_of(global<"m">(), vtx::name<"ReloadFactoriesMessage">()));
    vtx::call(send, {message.ptr()});
}

Ref<> update_factory_error_status(py::handle factory_name, py::handle error_message) {
    vtx::check_str(factory_name, "factory_name");
    vtx::check_str(error_message, "error_message");
    Ref<> existing = vtx::call_method(global<"db">(), vtx::name<"get_factories_by_name">(), {factory_name.ptr()});
    if (!vtx::contains(existing, factory_name))
        existing = vtx::call_method(global<"tm">(), vtx::name<"get_static_records">());
    if (!vtx::contains(existing, factory_name)) return vtx::none();
    Ref<> record = vtx::item(existing, factory_name);
    Ref<> updated = vtx::call_method(record, vtx::name<"model_copy">());
    set_attr(updated, vtx::name<"name">(), factory_name);
    set_attr(updated, vtx::name<"status">(), vtx::name<"ERROR">());
    set_attr(updated, vtx::name<"message">(), error_message);
    send_reload_layout(factory_name);
    return updated;
}

constexpr const char* kRule = "==================================================\n";

Ref<> handle_build_error(py::handle factory_name, py::handle error_message, py::handle exception) {
    vtx::check_str(factory_name, "factory_name");
    vtx::check_str(error_message, "error_message");
    check_exception_arg(exception);

    vtx::call_method(logger(), vtx::name<"error">(), {error_message.ptr()});
    Ref<> trace = vtx::call_method(global<"traceback">(), vtx::name<"format_exc">(), {Py_None}, kwnames<"limit">());
    Ref<> log_file = vtx::join_path(vtx::call(global<"get_log_dir">()), joined({factory_name, ".log"}));

    Ref<> failure = exception_from([&] {
        // Nothing is written outside the log folder.
        if (!is_safe_name(factory_name)) vtx::raise_text(PyExc_ValueError, unsafe_name_message(factory_name));
        ready_output_name(log_file);
        Ref<> f = vtx::call_method(log_file, vtx::name<"open">(), {vtx::name<"w">()});
        vtx::finally(
            [&] {
                Ref<> write = vtx::attr_of(f, vtx::name<"write">());
                auto line = [&](std::initializer_list<Part> parts) { vtx::call(write, {joined(parts).ptr()}); };
                line({"Build Error for ", factory_name, "\n"});
                line({kRule});
                line({"Error Message: ", error_message, "\n"});
                line({type_name_of(exception), ": ", exception_text(exception), "\n"});
                line({kRule});
                line({"Full Stack Trace:\n"});
                vtx::call(write, {trace.ptr()});
            },
            [&] { vtx::call_method(f, vtx::name<"close">()); });
        Ref<> log = logger();
        Ref<> message = joined({"Stack trace written to ", str_of(log_file)});
        vtx::call_method(log, vtx::name<"debug">(), {message.ptr()});
    });
    if (failure) {
        vtx::Handling handling(failure);
        Ref<> log = logger();
        Ref<> message = joined({"Failed to write stack trace to ", str_of(log_file), ": ", exception_text(failure)});
        vtx::call_method(log, vtx::name<"warning">(), {message.ptr()});
    }

    Ref<> error_with_location = vtx::call(global<"_format_error_with_location">(), {exception.ptr()});
    return vtx::call(global<"_update_factory_error_status">(), {factory_name.ptr(), error_with_location.ptr()});
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

Ref<> handle_build_success(py::handle factory_name) {
    vtx::check_str(factory_name, "factory_name");
    Ref<> message = joined({vtx::name<"Successfully built factory ">(), factory_name});
    vtx::call_method(logger(), vtx::name<"info">(), {message.ptr()});
    send_reload_layout(factory_name);
    return vtx::none();
}

// Hands a failure of a guarded stage to the failure handling, with the
// failure as the exception being handled.
Ref<> fail_stage(py::handle name, py::handle message, py::handle error) {
    vtx::Handling handling(error);
    return vtx::call(global<"_handle_build_error">(), {name.ptr(), message.ptr(), error.ptr()});
}

// How far one cell's build came: its "SUCCESS" stored, its files all written.
enum class Reached { Start, Stored, Settled };

// The five stages of one cell's build.
Ref<> build_stages(py::handle name, py::handle with_metadata, Reached& reached) {
    vtx::check_str(name, "name");

    if (!is_safe_name(name)) {
        Ref<> message = unsafe_name_message(name);
        Ref<> handle_error = global<"_handle_build_error">();
        Ref<> exception = vtx::call(PyExc_ValueError, {message.ptr()});
        return vtx::call(handle_error, {name.ptr(), message.ptr(), exception.ptr()});
    }

    // Pre-checks: not guarded, a failure here ends the batch.
    Ref<> cell_func = fabkit_cell(name);
    if (!cell_func.is_none()) {
        Ref<> error = vtx::call(global<"_check_component_default_args">(), {name.ptr(), cell_func.ptr()});
        if (!error.is_none()) {
            Ref<> exception = vtx::call(global<"ComponentAsDefaultArgError">(), {error.ptr()});
            return vtx::call(global<"_handle_build_error">(), {name.ptr(), error.ptr(), exception.ptr()});
        }
    }
    Ref<> error = vtx::call(global<"_check_self_referencing_schematic">(), {name.ptr()});
    if (!error.is_none()) {
        Ref<> exception = vtx::call(global<"SelfReferenceError">(), {error.ptr()});
        return vtx::call(global<"_handle_build_error">(), {name.ptr(), error.ptr(), exception.ptr()});
    }

    Ref<> component;
    bool storing = false;
    Ref<> failure = error_from([&] {
        Ref<> fabkit = vtx::call_method(global<"tessaly">(), vtx::name<"get_tessaly">());
        component = vtx::call_method(fabkit, vtx::name<"get_component">(), {name.ptr()});
        Ref<> store = vtx::attr_of(global<"db">(), vtx::name<"set_factories_status_by_names">());
        storing = true;
        vtx::call(store, {name.ptr(), vtx::name<"SUCCESS">()}, kwnames<"status">());
        storing = false;
    });
    if (failure) {
        if (!is_exception(failure)) {
            // a Ctrl-C, or a signal handler's SystemExit, may have come after the
            // store was written
            if (storing) note(name, Noted::Stored);
            vtx::reraise(failure);
        }
        Ref<> message = joined(
            {"Failed to build component ", name, ": ", type_name_of(failure), ": ", exception_text(failure)});
        return fail_stage(name, message, failure);
    }
    reached = Reached::Stored;
    note(name, Noted::Stored);

    // The flag's truth is taken where the GDS folder is chosen: a flag that
    // cannot say fails this cell's save, not the batch.
    std::optional<bool> meta;
    failure = exception_from([&] {
        meta = vtx::to_bool(with_metadata);
        Ref<> dst_dir = vtx::call(global<"get_gds_dir">());
        if (!*meta) dst_dir = vtx::join_path(dst_dir, vtx::name<"no-meta">());
        vtx::call_method(dst_dir, vtx::name<"mkdir">(), {Py_True, Py_True}, kwnames<"parents", "exist_ok">());
        Ref<> dst = vtx::join_path(dst_dir, joined({name, vtx::name<".gds">()}));
        ready_output_name(dst);
        vtx::call_method(component, vtx::name<"write_gds">(), {dst.ptr(), *meta ? Py_True : Py_False},
                         kwnames<"with_metadata">());
        Ref<> message = joined({"Successfully built component ", name, " to ", str_of(dst)});
        vtx::call_method(logger(), vtx::name<"info">(), {message.ptr()});
    });
    if (failure) {
        Ref<> flag = !meta ? safe_text(with_metadata, "object") : vtx::text(*meta ? "True" : "False");
        Ref<> message = joined(
            {"Failed to save component ", name, ": ", exception_text(failure), " [with_metadata=", flag, "]"});
        return fail_stage(name, message, failure);
    }

    failure = exception_from([&] {
        Ref<> cell = fabkit_cell(name);
        if (!ends_with_picyml(cell)) return;
        Ref<> record = factory_record(name);
        Ref<> path = record.is_none() ? vtx::none() : vtx::call_method(record, vtx::name<"absolute_source">());
        if (path.is_none()) return;
        Ref<> text = vtx::call_method(path, vtx::name<"read_text">());
        Ref<> netlist = vtx::call_method(global<"yaml">(), vtx::name<"safe_load">(), {text.ptr()});
        Ref<> schema = vtx::call(global<"wirepull_schema">(), {netlist.ptr()});
        Ref<> schemas = vtx::join_path(vtx::call(global<"get_build_dir">()), vtx::name<"schemas">());
        Ref<> dst = vtx::join_path(schemas, joined({name, ".json"}));
        vtx::call_method(vtx::attr_of(dst, vtx::name<"parent">()), vtx::name<"mkdir">(), {Py_True, Py_True},
                         kwnames<"parents", "exist_ok">());
        Ref<> orjson = global<"orjson">();
        // orjson knows its keyword names by identity with interned texts
        Ref<> indent = vtx::attr_of(orjson, vtx::name<"OPT_INDENT_2">());
        Ref<> none = vtx::attr_of(global<"shared">(), vtx::name<"none">());
        Ref<> data = vtx::call_method(orjson, vtx::name<"dumps">(), {schema.ptr(), indent.ptr(), none.ptr()},
                                      kwnames<"option", "default">());
        ready_output_name(dst);
        vtx::call_method(dst, vtx::name<"write_bytes">(), {data.ptr()});
    });
    if (failure) {
        Ref<> message = joined({"Failed to write schema for component ", name, ": ", exception_text(failure)});
        return fail_stage(name, message, failure);
    }

    // Its last file is written: an abort from here on keeps its "SUCCESS".
    reached = Reached::Settled;
    note(name, Noted::Settled);

    // Every built cell gets its success line and reload message, whether or
    // not it has a schema file.
    vtx::call(global<"_handle_build_success">(), {name.ptr()});
    return vtx::none();
}

// A name whose "SUCCESS" was stored is settled once its files are all written,
// or once its build returned from a failed save or schema stage; one broken
// off while its files are written is not.
Ref<> build_by_name(py::handle name, py::handle with_metadata) {
    Reached reached = Reached::Start;
    Ref<> result = build_stages(name, with_metadata, reached);
    if (reached == Reached::Stored) note(name, Noted::Settled);
    return result;
}

Ref<> build_by_names(const py::args& names, py::handle with_metadata) {
    BatchScope scope;
    bool marking = false, busy_marked = false;
    Ref<> order;              // the names in build order, once known
    Ref<py::list> collected;  // error records gathered so far
    Ref<py::list> recorded;   // the names they were collected for
    // What ended the batch. A thread the interpreter ends at its exit goes on
    // unwinding without the GIL: the batch stores nothing, and its Refs let go
    // of nothing.
    Ref<> error = error_from([&] {
        Ref<> mark = status_setter();
        marking = true;
        set_status(mark, names, vtx::name<"BUSY">());
        marking = false;
        busy_marked = true;
        Ref<> sorted = vtx::call(global<"natsorted">(), {names.ptr()});
        order = Ref<>::steal(PySequence_List(sorted.ptr()));
        Ref<> build_one = global<"_build_by_name">();
        // by index: the list is the batch's own, so its items stay alive
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.ptr()); ++i) {
            py::handle name = PyList_GET_ITEM(order.ptr(), i);
            Ref<> result = vtx::call(build_one, {name.ptr(), with_metadata.ptr()}, kwnames<"with_metadata">());
            if (!result.is_none()) {
                append(collected, result);
                append(recorded, name);
                note(name, Noted::Settled);
            }
        }
        vtx::call_method(global<"db">(), vtx::name<"sync_from_celdex">());
        Ref<> log = logger();
        Ref<> message = joined({"Updated factories ", str_of(collected), " status to ERROR in database"});
        vtx::call_method(log, vtx::name<"debug">(), {message.ptr()});
        add_factories(collected);
    });

    if (!error) {
        send_reload_factories();
        return vtx::none();
    }
    // The database's call is one transaction, so a marking that raised wrote
    // nothing, unless the exception came from outside the call (a Ctrl-C, a
    // signal handler's SystemExit), which Python raises only once the statement
    // is done, perhaps after its commit.
    bool marking_interrupted = marking && !is_exception(error);
    Cleanup cleanup(error);
    // Stored again if the closing store was cut short: storing a record twice
    // changes nothing.
    bool stored = collected.empty() || cleanup.step("store the error records of an aborted batch",
                                                    [&] { cleanup.redone([&] { return add_factories(collected); }); });
    // After a marking broken off, the names are read back in the order given
    // and those still "BUSY" released: one that another process holds "BUSY"
    // at that moment too, which that process's own store settles.
    if (busy_marked || marking_interrupted)
        cleanup.step("set the factories an aborted batch left BUSY back to UNKNOWN", [&] {
            Account account = scope.account();
            // a name whose record is lost must not stay "BUSY"
            if (!stored)
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recorded.ptr()); ++i)
                    BatchScope::set_discard(account.settled, PyList_GET_ITEM(recorded.ptr(), i));
            release_unsettled(order ? py::handle(order) : py::handle(names), account, cleanup);
        });
    {
        vtx::Handling handling(cleanup.newest());
        send_reload_factories();
    }
    vtx::reraise(cleanup.newest());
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

    m.attr("inspect") = vtx::import("inspect");
    m.attr("traceback") = vtx::import("traceback");
    m.attr("Callable") = vtx::from_import("collections.abc", "Callable");
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    m.attr("TYPE_CHECKING") = py::handle(Py_False);
    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("get_build_dir") = vtx::from_import("vantorix.settings", "get_build_dir");

    m.attr("m") = vtx::lazy_import("vantorix.models");
    m.attr("comms") = vtx::lazy_import("vantorix.core.communication");
    m.attr("natsorted") = vtx::lazy_import("natsort", "natsorted");
    m.attr("yaml") = vtx::lazy_import("yaml");
    m.attr("orjson") = vtx::lazy_import("orjson");
    m.attr("tm") = vtx::lazy_import("vantorix.core.tracemesh");
    m.attr("tessaly") = vtx::lazy_import("vantorix.core.tessaly");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");
    m.attr("get_gds_dir") = vtx::lazy_import("vantorix.settings", "get_gds_dir");
    m.attr("get_log_dir") = vtx::lazy_import("vantorix.settings", "get_log_dir");
    m.attr("db") = vtx::lazy_import("vantorix.core.database");
    m.attr("wirepull_schema") = vtx::lazy_import("vantorix.core.schema", "wirepull_schema");
    m.attr("shared") = vtx::lazy_import("vantorix.core.shared");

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
