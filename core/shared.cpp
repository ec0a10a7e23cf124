// vantorix.core.shared: small utilities that the command line and the server
// use around the core's work (output suppression, the command environment,
// failure-tolerant calls, default arguments, report-database merging and the
// null serializer).
//
// The two context managers are contextlib.contextmanager wrappers, as users of
// the module expect; what contextlib drives underneath is a small C++ object
// speaking the generator protocol (next/throw/close), so that the order of
// effects on entry, normal exit and exceptional exit is the one of a
// generator body with a single yield.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/vtx.hpp"

#include <memory>

namespace {

namespace py = pybind11;
using vtx::global;

// ---------------------------------------------------------------------------
// Exception plumbing
// ---------------------------------------------------------------------------

using vtx::Handling;

py::object traceback_of(py::handle exc) {
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    return tb ? py::reinterpret_steal<py::object>(tb) : py::none();
}

// Let an exception object continue unchanged, like a bare `raise`: its
// traceback and chain stay as they are.
[[noreturn]] void reraise(py::handle exc) {
    py::object tb = traceback_of(exc);
    PyErr_Restore(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).inc_ref().ptr(), exc.inc_ref().ptr(),
                  tb.is_none() ? nullptr : tb.release().ptr());
    throw py::error_already_set();
}

bool is_exception_object(py::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0; }

// ---------------------------------------------------------------------------
// with-statement helpers
// ---------------------------------------------------------------------------

// `with cm:` entry: the manager's __exit__ is remembered only once __enter__
// has succeeded.
void enter(py::object cm, std::vector<py::object>& exits) {
    py::object enter_method = cm.attr("__enter__");
    py::object exit_method = cm.attr("__exit__");
    enter_method();
    exits.push_back(std::move(exit_method));
}

// Leaves the managers entered so far, innermost first, as nested with
// statements do: an exception raised by an __exit__ replaces the one in
// flight, a true result swallows it. Returns the exception still propagating,
// or a null object.
py::object unwind(std::vector<py::object>& exits, py::object exc) {
    while (!exits.empty()) {
        py::object exit_method = std::move(exits.back());
        exits.pop_back();
        try {
            Handling handling(exc);
            if (exc) {
                py::object result = exit_method(py::type::handle_of(exc), exc, traceback_of(exc));
                if (vtx::to_bool(result)) exc = py::object();
            } else {
                exit_method(py::none(), py::none(), py::none());
            }
        } catch (py::error_already_set& e) {
            exc = vtx::error_of(e);
        }
    }
    return exc;
}

// ---------------------------------------------------------------------------
// Generator protocol for the context managers
// ---------------------------------------------------------------------------

// One run of a generator body with a single yield, as contextlib drives it.
class Block {
public:
    virtual ~Block() = default;

    VTX_CATCHES_FORCED_UNWIND py::object next() {
        switch (state_) {
            case State::Created: {
                state_ = State::Running;
                bool yielded = false;
                try {
                    yielded = start();
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    state_ = State::Done;
                    throw;
                }
                state_ = yielded ? State::Suspended : State::Done;
                if (!yielded) throw py::stop_iteration();
                return py::none();
            }
            case State::Suspended: resume(py::object()); break;
            case State::Running: running(); break;
            case State::Done: break;
        }
        throw py::stop_iteration();
    }

    // generator.throw(typ[, val[, tb]]), and the one-argument form.
    py::object throw_in(py::object typ, py::object val, py::object tb) {
        py::object exc = normalize(typ, val, tb);
        switch (state_) {
            case State::Suspended: resume(exc); break;
            case State::Running: running(); break;
            case State::Created:
            case State::Done: state_ = State::Done; reraise(exc);
        }
        throw py::stop_iteration();
    }

    void close() {
        switch (state_) {
            case State::Created:
            case State::Done: state_ = State::Done; return;
            case State::Running: running();
            case State::Suspended: break;
        }
        try {
            resume(py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_GeneratorExit)));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return;
            throw;
        }
    }

protected:
    // The body up to its yield; false when it ended without yielding.
    virtual bool start() = 0;
    // The body after the yield, `exc` being what was thrown in there (null on
    // a plain resume). Returning means the body ran to its end.
    virtual void finish(py::object exc) = 0;

    // A suspended body that is dropped is closed, as a generator is when
    // collected, so its clean-up still runs. Called by the final classes'
    // destructors, while their finish() is still reachable.
    void finalize() noexcept {
        if (state_ != State::Suspended) return;
        py::error_scope keep_pending_error;
        PyObject* where = PyUnicode_FromString("closing a context-manager body");
        if (!where) PyErr_Clear();  // then reported without saying where
        if (vtx::guarded(-1, [this] {
                close();
                return 0;
            }) < 0)
            PyErr_WriteUnraisable(where);
        Py_XDECREF(where);
    }

private:
    enum class State { Created, Running, Suspended, Done };
    State state_ = State::Created;

    VTX_CATCHES_FORCED_UNWIND void resume(py::object exc) {
        state_ = State::Running;
        try {
            finish(std::move(exc));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            state_ = State::Done;
            throw;
        }
        state_ = State::Done;
    }

    [[noreturn]] static void running() { vtx::raise(PyExc_ValueError, "generator already executing"); }

    static py::object normalize(py::object typ, py::object val, py::object tb) {
        py::object exc;
        if (PyExceptionInstance_Check(typ.ptr())) {
            if (!val.is_none()) vtx::raise(PyExc_TypeError, "instance exception may not have a separate value");
            exc = typ;
        } else if (PyExceptionClass_Check(typ.ptr())) {
            int given_instance = PyObject_IsInstance(val.ptr(), typ.ptr());
            if (given_instance < 0) throw py::error_already_set();
            if (given_instance) {
                exc = val;
            } else if (val.is_none()) {
                exc = typ();
            } else if (PyTuple_Check(val.ptr())) {
                exc = py::reinterpret_steal<py::object>(PyObject_Call(typ.ptr(), val.ptr(), nullptr));
                if (!exc) throw py::error_already_set();
            } else {
                exc = typ(val);
            }
        } else {
            vtx::raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                            vtx::type_name(typ));
        }
        if (!tb.is_none() && PyException_SetTraceback(exc.ptr(), tb.ptr()) < 0) throw py::error_already_set();
        return exc;
    }
};

// ignore_prints: swap sys.stdout / sys.stderr for the null device.
class IgnorePrints final : public Block {
public:
    IgnorePrints(py::object stdout_option, py::object stderr_option)
        : stdout_option_(std::move(stdout_option)), stderr_option_(std::move(stderr_option)) {}
    ~IgnorePrints() override { finalize(); }

protected:
    bool start() override {
        devnull_ = global("Path")(global("os").attr("devnull")).attr("open")("w");
        vtx::Ref<> error;
        try {
            if (vtx::to_bool(stdout_option_)) {
                py::object sys = global("sys");
                old_stdout_ = sys.attr("stdout");
                replaced_stdout_ = true;
                sys.attr("stdout") = devnull_;
            }
            if (vtx::to_bool(stderr_option_)) {
                py::object sys = global("sys");
                old_stderr_ = sys.attr("stderr");
                replaced_stderr_ = true;
                sys.attr("stderr") = devnull_;
            }
        } catch (py::error_already_set& e) {
            error = vtx::error_of(e);
        }
        if (error) {
            // Never leave a stream pointing at a file that is about to close.
            {
                Handling handling(error);
                restore();
            }
            vtx::reraise(error);
        }
        return true;
    }

    void finish(py::object exc) override {
        {
            Handling handling(exc);
            restore();
        }
        if (exc) reraise(exc);
    }

private:
    void restore() {
        // A stream that was None on entry is put back as None.
        if (replaced_stdout_) global("sys").attr("stdout") = old_stdout_;
        if (replaced_stderr_) global("sys").attr("stderr") = old_stderr_;
        replaced_stdout_ = replaced_stderr_ = false;
        old_stdout_ = old_stderr_ = py::object();
        py::object devnull = std::move(devnull_);
        devnull.attr("close")();
    }

    py::object stdout_option_, stderr_option_;
    py::object devnull_, old_stdout_, old_stderr_;
    bool replaced_stdout_ = false, replaced_stderr_ = false;
};

// cli_environment: fabkit first, then warnings silenced and output
// optionally suppressed around the command; ordinary failures become the
// command line's exit with code 1.
class CliEnvironment final : public Block {
public:
    CliEnvironment(py::object no_stdout, py::object no_stderr)
        : no_stdout_(std::move(no_stdout)), no_stderr_(std::move(no_stderr)) {}
    ~CliEnvironment() override { finalize(); }

protected:
    bool start() override {
        // Outside every protection: a broken fabkit reaches the caller as is.
        global("get_tessaly")();
        enter(global("warnings").attr("catch_warnings")(), exits_);
        py::object exc;
        try {
            enter(global("ignore_prints")(py::arg("stdout") = no_stdout_, py::arg("stderr") = no_stderr_), exits_);
            global("warnings").attr("filterwarnings")("ignore");
        } catch (py::error_already_set& e) {
            exc = vtx::error_of(e);
        }
        if (!exc) return true;
        exc = unwind(exits_, exc);
        if (exc) reraise(exc);
        return false;  // a manager swallowed the failure: the body ends without yielding
    }

    void finish(py::object exc) override {
        if (exc && is_exception_object(exc)) {
            Handling handling(exc);
            try {
                py::object error = global("log")().attr("error");
                py::str text(exc);
                error(text, py::arg("file") = global("sys").attr("stderr"));
                py::object exit_exc = global("typer").attr("Exit")(1);
                if (!PyExceptionInstance_Check(exit_exc.ptr()))
                    vtx::raise(PyExc_TypeError, "exceptions must derive from BaseException");
                PyException_SetCause(exit_exc.ptr(), exc.inc_ref().ptr());
                PyException_SetContext(exit_exc.ptr(), exc.inc_ref().ptr());
                exc = exit_exc;
            } catch (py::error_already_set& e) {
                exc = vtx::error_of(e);
            }
        }
        exc = unwind(exits_, exc);
        if (exc) reraise(exc);
    }

private:
    py::object no_stdout_, no_stderr_;
    std::vector<py::object> exits_;
};

// What Python holds: a plain (non-polymorphic) owner of one body.
struct Generator {
    std::unique_ptr<Block> body;
};

py::object make_block(Block* block) { return py::cast(Generator{std::unique_ptr<Block>(block)}); }

py::object ignore_prints_body(py::object stdout_option, py::object stderr_option) {
    return make_block(new IgnorePrints(std::move(stdout_option), std::move(stderr_option)));
}

py::object cli_environment_body(py::object no_stdout, py::object no_stderr) {
    return make_block(new CliEnvironment(std::move(no_stdout), std::move(no_stderr)));
}

// ---------------------------------------------------------------------------
// print_to_file
// ---------------------------------------------------------------------------

void print_to_file(py::object path, py::object value) {
    vtx::check_str(path, "path");
    vtx::check_str(value, "value");
    if (PyUnicode_CompareWithASCIIString(path.ptr(), "stdout") == 0) {
        global("sys").attr("stdout").attr("write")(value);
        return;
    }
    if (PyUnicode_CompareWithASCIIString(path.ptr(), "stderr") == 0) {
        global("sys").attr("stderr").attr("write")(value);
        return;
    }
    py::object file = global("Path")(path);
    file.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object handle = file.attr("open")("w");
    std::vector<py::object> exits;
    enter(handle, exits);
    py::object exc;
    try {
        handle.attr("write")(value);
    } catch (py::error_already_set& e) {
        exc = vtx::error_of(e);
    }
    exc = unwind(exits, exc);
    if (exc) reraise(exc);
}

// ---------------------------------------------------------------------------
// try_func and its wrapper type
// ---------------------------------------------------------------------------

// The wrapper try_func returns behaves like a Python function: it has an
// instance __dict__ (functools.wraps fills it), takes weak references, binds
// as a method, pickles by qualified name, and takes part in garbage collection.
struct WrapperFields {
    PyObject* func;
    PyObject* default_value;
    PyObject* default_factory;

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(func);
        Py_VISIT(default_value);
        Py_VISIT(default_factory);
        return 0;
    }
    void clear() {
        Py_CLEAR(func);
        Py_CLEAR(default_value);
        Py_CLEAR(default_factory);
    }
};
using Wrapper = vtx::Instance<WrapperFields>;

PyTypeObject* wrapper_type = nullptr;  // created at import, kept for the process

// The failure path of a wrapper call; the exception is the pending error.
PyObject* wrapper_failed(WrapperFields& w) {
    return vtx::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::error_already_set caught;  // takes the pending error
        py::object exc = caught.value();
        Handling handling(exc);
        py::object debug = global("log")().attr("debug");
        py::object name = py::handle(w.func).attr("__name__");
        PyObject* text = PyUnicode_FromFormat("Error executing %R: %S", name.ptr(), exc.ptr());
        if (!text) throw py::error_already_set();
        debug(py::reinterpret_steal<py::object>(text));
        if (w.default_factory != Py_None) return py::handle(w.default_factory)().release().ptr();
        return py::handle(w.default_value).inc_ref().ptr();
    });
}

PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (vtx::stack_exhausted(" while calling a Python object")) return nullptr;
    WrapperFields& w = Wrapper::of(self)->fields;
    PyObject* result = PyObject_Vectorcall(w.func, args, nargsf, kwnames);
    if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
    return wrapper_failed(w);
}

PyObject* wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (vtx::stack_exhausted(" while calling a Python object")) return nullptr;
    WrapperFields& w = Wrapper::of(self)->fields;
    PyObject* result = PyObject_Call(w.func, args, kwargs);
    if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
    return wrapper_failed(w);
}

PyObject* wrapper_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* wrapper_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyMethodDef wrapper_methods[] = {
    {"__reduce__", wrapper_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

py::object new_wrapper(py::handle func, py::handle default_value, py::handle default_factory) {
    PyObject* self = wrapper_type->tp_alloc(wrapper_type, 0);
    if (!self) throw py::error_already_set();
    Wrapper* w = Wrapper::of(self);
    w->vectorcall = wrapper_vectorcall;
    w->fields.func = func.inc_ref().ptr();
    w->fields.default_value = default_value.inc_ref().ptr();
    w->fields.default_factory = default_factory.inc_ref().ptr();
    return py::reinterpret_steal<py::object>(self);
}

py::object try_func(py::object func, py::object default_value, py::object default_factory) {
    if (func.is_none())
        return global("partial")(global("try_func"), py::arg("default") = default_value,
                                 py::arg("default_factory") = default_factory);
    py::object decorate = global("wraps")(func);
    return decorate(new_wrapper(func, default_value, default_factory));
}

// ---------------------------------------------------------------------------
// extract_function_arguments
// ---------------------------------------------------------------------------

py::object extract_function_arguments(py::object func) {
    py::object signature = global("inspect").attr("signature")(func);
    py::dict result;
    py::object parameters = signature.attr("parameters").attr("items")();
    for (auto item : parameters) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object param = pair[1];
        py::object kind = param.attr("kind");
        if (kind.equal(param.attr("VAR_POSITIONAL")) || kind.equal(param.attr("VAR_KEYWORD"))) continue;
        py::object default_value = param.attr("default");
        py::object value;
        if (default_value.is(param.attr("empty"))) {
            value = py::none();
        } else {
            value = default_value;
            if (PyCallable_Check(value.ptr())) {
                py::object text = py::repr(value);
                value = vtx::getattr_or(value, "__name__", text);
            }
        }
        py::dict probe;
        probe["test"] = value;
        vtx::Ref<> error;
        try {
            global("json").attr("dumps")(probe);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            error = vtx::error_of(e);
        }
        if (error) {
            Handling handling(error);
            value = py::repr(value);
        }
        result[pair[0]] = value;
    }
    return result;
}

// ---------------------------------------------------------------------------
// merge_rdb_strings
// ---------------------------------------------------------------------------

struct Containers {
    py::object cells, categories, items;
};

Containers extract_elements(py::handle root) {
    return {root.attr("find")(".//cells"), root.attr("find")(".//categories"), root.attr("find")(".//items")};
}

// Adds the children of `source` whose identity (their serialised bytes) is
// not in `seen` to `target`; a missing target only records the identities.
void merge_unique(py::object ET, py::handle source, py::handle target, py::set& seen) {
    if (source.is_none()) return;
    py::object tostring = ET.attr("tostring");
    for (auto child : source) {
        py::object identity = tostring(child);
        if (seen.contains(identity)) continue;
        seen.add(identity);
        if (!target.is_none()) target.attr("append")(child);
    }
}

py::object merge_rdb_strings(py::args xml_strings) {
    if (xml_strings.empty()) vtx::raise(PyExc_IndexError, "tuple index out of range");
    py::object ET = global("ET");
    py::object tree = ET.attr("ElementTree")(ET.attr("fromstring")(xml_strings[0]));
    py::set unique_cells, unique_categories;
    Containers base = extract_elements(tree.attr("getroot")());
    py::object tostring = ET.attr("tostring");
    if (!base.cells.is_none())
        for (auto child : base.cells) unique_cells.add(tostring(child));
    if (!base.categories.is_none())
        for (auto child : base.categories) unique_categories.add(tostring(child));

    for (size_t i = 1; i < xml_strings.size(); ++i) {
        Containers later = extract_elements(ET.attr("fromstring")(xml_strings[i]));
        merge_unique(ET, later.cells, base.cells, unique_cells);
        merge_unique(ET, later.categories, base.categories, unique_categories);
        if (!later.items.is_none() && !base.items.is_none())
            for (auto child : later.items) base.items.attr("append")(child);
    }
    py::object data = ET.attr("tostring")(tree.attr("getroot")(), py::arg("encoding") = "utf-8");
    return data.attr("decode")("utf-8");
}

// ---------------------------------------------------------------------------
// none
// ---------------------------------------------------------------------------

py::object none(py::object) { return py::none(); }

constexpr const char* kTryFuncDoc =
    "Try to execute a function and return the result.\n"
    "\n"
    "Args:\n"
    "    func: The function to execute.\n"
    "    default: The value to return when the function fails.\n"
    "    default_factory: A callable without arguments whose result is returned\n"
    "        when the function fails; it takes precedence over default.\n"
    "\n"
    "Returns:\n"
    "    The wrapped function, or a decorator when no function is given.";

}  // namespace

VTX_MODULE(shared, m) {
    vtx::bind_module(m);

    auto from = [](const char* module, const char* name) { return py::module_::import(module).attr(name); };
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("json") = py::module_::import("json");
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("ET") = py::module_::import("xml.etree.ElementTree");
    m.attr("Callable") = from("collections.abc", "Callable");
    m.attr("Iterator") = from("collections.abc", "Iterator");
    m.attr("contextmanager") = from("contextlib", "contextmanager");
    m.attr("partial") = from("functools", "partial");
    m.attr("wraps") = from("functools", "wraps");
    m.attr("Path") = from("pathlib", "Path");
    m.attr("TYPE_CHECKING") = from("typing", "TYPE_CHECKING");
    m.attr("Any") = from("typing", "Any");
    m.attr("TypeVar") = from("typing", "TypeVar");
    m.attr("cast") = from("typing", "cast");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("typer") = lazy_import("typer");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("get_tessaly") = lazy_import("vantorix.core.tessaly", "get_tessaly");

    m.attr("F") = m.attr("TypeVar")("F", py::arg("bound") = m.attr("Callable"));

    // The generator-like bodies of the two context managers; the class is not
    // a module attribute.
    py::class_<Generator> generator(m, "generator", py::module_local());
    vtx::add_method(generator, "__iter__", "(self, /)", [](py::object self) { return self; });
    vtx::add_method(generator, "__next__", "(self, /)", [](Generator& g) { return g.body->next(); });
    vtx::add_method(
        generator, "throw", "(self, typ, val=None, tb=None)",
        [](Generator& g, py::object typ, py::object val, py::object tb) {
            return g.body->throw_in(std::move(typ), std::move(val), std::move(tb));
        },
        "", py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    vtx::add_method(generator, "close", "(self)", [](Generator& g) { g.body->close(); });
    generator.inc_ref();  // kept for the process: the module no longer holds it
    py::delattr(m, "generator");

    wrapper_type = vtx::make_type<WrapperFields>("vantorix.core.shared.function",
                                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                                 {{Py_tp_call, reinterpret_cast<void*>(wrapper_call)},
                                                  {Py_tp_descr_get, reinterpret_cast<void*>(wrapper_descr_get)},
                                                  {Py_tp_methods, wrapper_methods}});

    // Wrappers copy the qualified name of what they wrap; these are module-level
    // functions, named as such.
    auto bind_wrapped = [&m](const char* name, py::object wrapped) {
        wrapped.attr("__qualname__") = name;
        m.attr(name) = wrapped;
    };
    py::object contextmanager = m.attr("contextmanager");
    bind_wrapped("ignore_prints", contextmanager(vtx::function(
                                      m, "ignore_prints", "(*, stdout=True, stderr=False)",
                                      "Ignore any output to stdout or stderr.", &ignore_prints_body, py::kw_only(),
                                      py::arg("stdout") = py::bool_(true), py::arg("stderr") = py::bool_(false))));
    bind_wrapped("cli_environment",
                 contextmanager(vtx::function(m, "cli_environment", "(*, no_stdout, no_stderr)",
                                              "Get a CLI environment.", &cli_environment_body, py::kw_only(),
                                              py::arg("no_stdout"), py::arg("no_stderr"))));
    vtx::def(m, "print_to_file", "(path, value)", "Print content to a file.", &print_to_file, py::arg("path"),
             py::arg("value"));
    vtx::def(m, "try_func", "(func=None, /, *, default=None, default_factory=None)", kTryFuncDoc, &try_func,
             py::arg("func") = py::none(), py::pos_only(), py::kw_only(), py::arg("default") = py::none(),
             py::arg("default_factory") = py::none());
    py::object decorator = m.attr("try_func")(
        py::arg("default_factory") = py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)));
    bind_wrapped("extract_function_arguments",
                 decorator(vtx::function(m, "extract_function_arguments", "(func)",
                                         "Extract function arguments and serialize them as JSON.",
                                         &extract_function_arguments, py::arg("func"))));
    vtx::def(m, "merge_rdb_strings", "(*xml_strings)", "Merge RDB Strings.", &merge_rdb_strings);
    vtx::def(m, "none", "(_)", "Serialize as None.", &none, py::arg("_"));
}
