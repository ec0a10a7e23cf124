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

#include "support/vtx.hpp"

#include <memory>

namespace {

namespace py = pybind11;
using vtx::global;
using vtx::Ref;

// ---------------------------------------------------------------------------
// Exception plumbing
// ---------------------------------------------------------------------------

using vtx::Handling;

// Gives the third argument for __exit__: the exception's __traceback__ as a new reference, or None
// when it has none yet.
Ref<> traceback_of(py::handle exc) {
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    return tb ? Ref<>::steal(tb) : vtx::none();
}

// ---------------------------------------------------------------------------
// with-statement helpers
// ---------------------------------------------------------------------------

// `with cm:` entry: the manager's __exit__ is remembered only once __enter__
// has succeeded.
void enter(py::handle cm, std::vector<Ref<>>& exits) {
    // Both methods are looked up before __enter__ runs, as a with statement does, so a manager
    // lacking __exit__ fails before it is entered; if __enter__ raises, its __exit__ is never
    // recorded and unwind() will not call it.
    Ref<> enter_method = vtx::attr<"__enter__">(cm);
    Ref<> exit_method = vtx::attr<"__exit__">(cm);
    vtx::call(enter_method);
    exits.push_back(std::move(exit_method));
}

// Leaves the managers entered so far, innermost first, as nested with
// statements do: an exception raised by an __exit__ replaces the one in
// flight, a true result swallows it. Returns the exception still propagating,
// or a null object.
Ref<> unwind(std::vector<Ref<>>& exits, Ref<> exc) {
    // Example: with exits [outer, inner] and a ValueError in flight, inner.__exit__ returning True
    // clears exc, so outer.__exit__ then gets (None, None, None) and the result is null.
    while (!exits.empty()) {
        Ref<> exit_method = std::move(exits.back());
        exits.pop_back();
        bool swallowed = false;
        // error_from hands back whatever the call raised, so a failing __exit__ becomes the new
        // exception instead of escaping the loop while outer managers are still entered.
        Ref<> error = vtx::error_from([&] {
            Handling handling(exc);
            if (exc) {
                Ref<> tb = traceback_of(exc);
                Ref<> result = vtx::call(exit_method,
                                         {reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr(), tb.ptr()});
                // The result is only examined when an exception was passed in; after the (None,
                // None, None) call any return value is ignored.
                swallowed = vtx::to_bool(result);
            } else {
                vtx::call(exit_method, {Py_None, Py_None, Py_None});
            }
        });
        if (error) {
            exc = std::move(error);
        } else if (swallowed) {
            exc = Ref<>();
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
    // Virtual so that the unique_ptr<Block> in Generator runs the final class's destructor, which
    // is where finalize() is called.
    virtual ~Block() = default;

    // Forced-unwind exceptions (thread cancellation) are rethrown untouched; any other failure of
    // start() marks the body Done, so later next() calls end with StopIteration.
    VTX_CATCHES_FORCED_UNWIND Ref<> next() {
        switch (state_) {
            case State::Created: {
                // Marked Running before start(), so a re-entrant next(), throw() or close() from
                // inside the body reaches running() and gets ValueError.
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
                // No yield means the generator ended on its first next(), which contextlib reports
                // as a body that did not yield.
                if (!yielded) throw py::stop_iteration();
                // The yielded value is None, so `with ignore_prints() as x` binds None to x.
                return vtx::none();
            }
            // A plain resume runs the rest of the body; when it returns, the StopIteration below
            // is what contextlib expects after a with block ends normally.
            case State::Suspended: resume(Ref<>()); break;
            case State::Running: running(); break;
            case State::Done: break;
        }
        throw py::stop_iteration();
    }

    // generator.throw(typ[, val[, tb]]), and the one-argument form.
    Ref<> throw_in(py::handle typ, py::handle val, py::handle tb) {
        // Normalized first, so a malformed throw() argument raises TypeError without changing the
        // state.
        Ref<> exc = normalize(typ, val, tb);
        switch (state_) {
            // If finish() returns instead of re-raising, the StopIteration below tells contextlib
            // the exception was suppressed; re-raising the same object tells it the exception
            // passes through.
            case State::Suspended: resume(exc); break;
            case State::Running: running(); break;
            case State::Created:
            // A body that never started or has already ended just raises the thrown exception, as
            // a generator does.
            case State::Done: state_ = State::Done; vtx::reraise(exc);
        }
        throw py::stop_iteration();
    }

    void close() {
        switch (state_) {
            case State::Created:
            case State::Done: state_ = State::Done; return;
            // running() never returns, so this case does not fall through into Suspended.
            case State::Running: running();
            case State::Suspended: break;
        }
        // GeneratorExit is thrown into the body so its clean-up after the yield runs; a
        // GeneratorExit or StopIteration coming back, or a normal return, all count as a
        // successful close.
        Ref<> error = vtx::error_from([&] { resume(vtx::steal(PyObject_CallNoArgs(PyExc_GeneratorExit))); });
        if (!error || vtx::matches(error, PyExc_GeneratorExit) || vtx::matches(error, PyExc_StopIteration)) return;
        vtx::reraise(error);
    }

protected:
    // The body up to its yield; false when it ended without yielding.
    virtual bool start() = 0;
    // The body after the yield, `exc` being what was thrown in there (null on
    // a plain resume). Returning means the body ran to its end.
    virtual void finish(Ref<> exc) = 0;

    // A suspended body that is dropped is closed, as a generator is when
    // collected, so its clean-up still runs. Called by the final classes'
    // destructors, while their finish() is still reachable.
    void finalize() noexcept {
        // Only a suspended body still has clean-up to run.
        if (state_ != State::Suspended) return;
        // Keeps any exception already pending in the interpreter, since finalize() can run from a
        // destructor during error handling.
        py::error_scope keep_pending_error;
        PyObject* where = PyUnicode_FromString("closing a context-manager body");
        if (!where) PyErr_Clear();  // then reported without saying where
        // guarded turns a C++ failure of close() into a -1 result with the error set, which is
        // reported as unraisable instead of leaving a noexcept destructor.
        if (vtx::guarded(-1, [this] {
                close();
                return 0;
            }) < 0)
            PyErr_WriteUnraisable(where);
        Py_XDECREF(where);
    }

private:
    // Created until the first next(), Running while start() or finish() executes, Suspended at the
    // yield, Done afterwards.
    enum class State { Created, Running, Suspended, Done };
    State state_ = State::Created;

    // A normal return and a failure both leave the body Done, so it cannot be resumed twice;
    // forced unwinding passes through without changing the state.
    VTX_CATCHES_FORCED_UNWIND void resume(Ref<> exc) {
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

    // Accepts the throw() forms: throw(ValueError, (1, 2)) builds ValueError(1, 2),
    // throw(ValueError, "x") builds ValueError("x"), throw(ValueError) builds ValueError(); an
    // instance passed as typ must come with val None.
    static Ref<> normalize(py::handle typ, py::handle val, py::handle tb) {
        Ref<> exc;
        if (PyExceptionInstance_Check(typ.ptr())) {
            if (!val.is_none()) vtx::raise(PyExc_TypeError, "instance exception may not have a separate value");
            exc = Ref<>::borrow(typ.ptr());
        } else if (PyExceptionClass_Check(typ.ptr())) {
            // A val that is already an instance of typ is used as is.
            int given_instance = PyObject_IsInstance(val.ptr(), typ.ptr());
            if (given_instance < 0) throw py::error_already_set();
            if (given_instance) {
                exc = Ref<>::borrow(val.ptr());
            } else if (val.is_none()) {
                exc = vtx::call(typ);
            } else if (PyTuple_Check(val.ptr())) {
                exc = vtx::steal(PyObject_Call(typ.ptr(), val.ptr(), nullptr));
            } else {
                exc = vtx::call(typ, {val.ptr()});
            }
        } else {
            vtx::raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                            vtx::type_name(typ));
        }
        // A given traceback is set on the exception object itself, replacing any it had.
        if (!tb.is_none() && PyException_SetTraceback(exc.ptr(), tb.ptr()) < 0) throw py::error_already_set();
        return exc;
    }
};

// ignore_prints: swap sys.stdout / sys.stderr for the null device.
class IgnorePrints final : public Block {
public:
    // The options are kept as objects and only tested for truth when the body starts.
    IgnorePrints(py::handle stdout_option, py::handle stderr_option)
        : stdout_option_(Ref<>::borrow(stdout_option.ptr())), stderr_option_(Ref<>::borrow(stderr_option.ptr())) {}
    ~IgnorePrints() override { finalize(); }

protected:
    // The null device is opened before any stream is touched, so if opening fails nothing has
    // changed and the exception simply propagates.
    bool start() override {
        {
            Ref<> path_type = global("Path");
            Ref<> os = global("os");
            Ref<> devnull = vtx::attr<"devnull">(os);
            Ref<> path = vtx::call(path_type, {devnull.ptr()});
            devnull_ = vtx::call_method(path, vtx::name<"open">(), {vtx::name<"w">()});
        }
        Ref<> error = vtx::error_from([&] {
            if (vtx::to_bool(stdout_option_)) {
                Ref<> sys = global("sys");
                old_stdout_ = vtx::attr<"stdout">(sys);
                // The flag is set before the swap, so if replacing stderr fails afterwards,
                // restore() still puts stdout back.
                replaced_stdout_ = true;
                set_stream(sys, vtx::name<"stdout">(), devnull_);
            }
            if (vtx::to_bool(stderr_option_)) {
                Ref<> sys = global("sys");
                old_stderr_ = vtx::attr<"stderr">(sys);
                replaced_stderr_ = true;
                set_stream(sys, vtx::name<"stderr">(), devnull_);
            }
        });
        if (error) {
            // Never leave a stream pointing at a file that is about to close.
            {
                Handling handling(error);
                // restore() also closes the null device.
                restore();
            }
            vtx::reraise(error);
        }
        // Always yields once, so the with block runs with the streams swapped.
        return true;
    }

    // Runs on normal exit and when an exception is thrown in; either way the streams are restored
    // and the device closed, then a thrown exception is re-raised so contextlib does not treat it
    // as suppressed.
    void finish(Ref<> exc) override {
        {
            Handling handling(exc);
            restore();
        }
        if (exc) vtx::reraise(exc);
    }

private:
    static void set_stream(py::handle sys, PyObject* name, py::handle stream) {
        if (PyObject_SetAttr(sys.ptr(), name, stream.ptr()) < 0) throw py::error_already_set();
    }

    void restore() {
        // A stream that was None on entry is put back as None.
        if (replaced_stdout_) set_stream(global("sys"), vtx::name<"stdout">(), old_stdout_);
        if (replaced_stderr_) set_stream(global("sys"), vtx::name<"stderr">(), old_stderr_);
        replaced_stdout_ = replaced_stderr_ = false;
        old_stdout_ = old_stderr_ = Ref<>();
        Ref<> devnull = std::move(devnull_);
        vtx::call_method(devnull, vtx::name<"close">());
    }

    Ref<> stdout_option_, stderr_option_;
    Ref<> devnull_, old_stdout_, old_stderr_;
    // These flags, not the saved streams, decide what restore() writes back, because a saved
    // stream may be None.
    bool replaced_stdout_ = false, replaced_stderr_ = false;
};

// cli_environment: fabkit first, then warnings silenced and output
// optionally suppressed around the command; ordinary failures become the
// command line's exit with code 1.
class CliEnvironment final : public Block {
public:
    CliEnvironment(py::handle no_stdout, py::handle no_stderr)
        : no_stdout_(Ref<>::borrow(no_stdout.ptr())), no_stderr_(Ref<>::borrow(no_stderr.ptr())) {}
    ~CliEnvironment() override { finalize(); }

protected:
    // Order: get_tessaly(), then warnings.catch_warnings() entered, then ignore_prints entered,
    // then filterwarnings("ignore"); exits_ records the managers so they are left in reverse
    // order.
    bool start() override {
        // Outside every protection: a broken fabkit reaches the caller as is.
        vtx::call(global("get_tessaly"));
        {
            Ref<> warnings = global("warnings");
            Ref<> catching = vtx::call_method(warnings, vtx::name<"catch_warnings">());
            // catch_warnings is entered first so the filterwarnings call below changes filters
            // that are restored when this manager exits.
            enter(catching, exits_);
        }
        Ref<> exc = vtx::error_from([&] {
            Ref<> ignore_prints = global("ignore_prints");
            // no_stdout and no_stderr are passed as the stdout and stderr switches of
            // ignore_prints, so a true no_stdout silences stdout.
            Ref<> ignoring = vtx::call(ignore_prints, {no_stdout_.ptr(), no_stderr_.ptr()},
                                       vtx::kwnames<"stdout", "stderr">());
            enter(ignoring, exits_);
            Ref<> warnings = global("warnings");
            vtx::call_method(warnings, vtx::name<"filterwarnings">(), {vtx::name<"ignore">()});
        });
        if (!exc) return true;
        // A failure here leaves the managers already entered, innermost first, as nested with
        // statements would.
        exc = unwind(exits_, exc);
        if (exc) vtx::reraise(exc);
        return false;  // a manager swallowed the failure: the body ends without yielding
    }

    void finish(Ref<> exc) override {
        // Only exceptions that vtx::is_exception accepts are converted; anything else, and a null
        // exc on normal exit, reaches the managers unchanged.
        if (exc && vtx::is_exception(exc)) {
            Handling handling(exc);
            Ref<> exit_exc;
            Ref<> error = vtx::error_from([&] {
                Ref<> log = vtx::logger();
                Ref<> text = vtx::str_of(exc);
                Ref<> sys = global("sys");
                Ref<> stderr_stream = vtx::attr<"stderr">(sys);
                // sys.stderr is read here, while the managers entered in start() are still active.
                vtx::call_method(log, vtx::name<"error">(), {text.ptr(), stderr_stream.ptr()}, vtx::kwnames<"file">());
                Ref<> typer = global("typer");
                Ref<> exit_type = vtx::attr<"Exit">(typer);
                Ref<> one = vtx::steal(PyLong_FromLong(1));
                // typer.Exit(1) ends the command with exit code 1.
                exit_exc = vtx::call(exit_type, {one.ptr()});
                // Exit is looked up through typer at run time, so its result is checked before
                // being used as an exception.
                if (!PyExceptionInstance_Check(exit_exc.ptr()))
                    vtx::raise(PyExc_TypeError, "exceptions must derive from BaseException");
                // PyException_SetCause and PyException_SetContext each steal a reference, hence
                // inc_ref; setting the cause also sets __suppress_context__, so the original shows
                // as the direct cause.
                PyException_SetCause(exit_exc.ptr(), exc.inc_ref().ptr());
                PyException_SetContext(exit_exc.ptr(), exc.inc_ref().ptr());
            });
            // If logging or building the exit exception failed, that failure propagates instead of
            // typer.Exit.
            exc = error ? std::move(error) : std::move(exit_exc);
        }
        // The managers then see typer.Exit or the untouched exception; ignore_prints restores the
        // streams before catch_warnings restores the filters.
        exc = unwind(exits_, exc);
        if (exc) vtx::reraise(exc);
    }

private:
    Ref<> no_stdout_, no_stderr_;
    // The __exit__ methods of the managers entered in start(), innermost last; unwind() empties
    // it.
    std::vector<Ref<>> exits_;
};

// What Python holds: a plain (non-polymorphic) owner of one body.
struct Generator {
    // Destroying a Generator destroys the body and so runs finalize() on a suspended one.
    std::unique_ptr<Block> body;
};

// The raw pointer goes into a unique_ptr at once, so the body is freed if conversion to Python
// throws.
Ref<> make_block(Block* block) { return vtx::to_python(Generator{std::unique_ptr<Block>(block)}); }

// Called each time a with block starts, so every block gets a fresh body.
Ref<> ignore_prints_body(py::handle stdout_option, py::handle stderr_option) {
    return make_block(new IgnorePrints(stdout_option, stderr_option));
}

Ref<> cli_environment_body(py::handle no_stdout, py::handle no_stderr) {
    return make_block(new CliEnvironment(no_stdout, no_stderr));
}

// ---------------------------------------------------------------------------
// print_to_file
// ---------------------------------------------------------------------------

void print_to_file(py::handle path, py::handle value) {
    // The ASCII comparisons below need str objects, so both arguments are checked first.
    vtx::check_str(path, "path");
    vtx::check_str(value, "value");
    // The exact strings "stdout" and "stderr" mean the current sys streams; any other string is a
    // file path.
    bool to_stdout = PyUnicode_CompareWithASCIIString(path.ptr(), "stdout") == 0;
    if (to_stdout || PyUnicode_CompareWithASCIIString(path.ptr(), "stderr") == 0) {
        Ref<> sys = global("sys");
        Ref<> stream = to_stdout ? vtx::attr<"stdout">(sys) : vtx::attr<"stderr">(sys);
        vtx::call_method(stream, vtx::name<"write">(), {value.ptr()});
        return;
    }
    Ref<> path_type = global("Path");
    Ref<> file = vtx::call(path_type, {path.ptr()});
    Ref<> parent = vtx::attr<"parent">(file);
    // Missing directories are created first: path "out/sub/report.txt" creates out/sub, and
    // existing ones are not an error.
    vtx::call_method(parent, vtx::name<"mkdir">(), {Py_True, Py_True}, vtx::kwnames<"parents", "exist_ok">());
    // The file is truncated on open and used as a context manager, so it is closed whether or not
    // write raises; a failure while closing replaces a write failure.
    Ref<> handle = vtx::call_method(file, vtx::name<"open">(), {vtx::name<"w">()});
    std::vector<Ref<>> exits;
    enter(handle, exits);
    Ref<> exc = vtx::error_from([&] { vtx::call_method(handle, vtx::name<"write">(), {value.ptr()}); });
    exc = unwind(exits, exc);
    if (exc) vtx::reraise(exc);
}

// ---------------------------------------------------------------------------
// try_func and its wrapper type
// ---------------------------------------------------------------------------

// The wrapper try_func returns behaves like a Python function: it has an
// instance __dict__ (functools.wraps fills it), takes weak references, binds
// as a method, pickles by qualified name, and takes part in garbage collection.
struct WrapperFields {
    // Each field holds a strong reference set in new_wrapper; traverse and clear expose them to
    // the cycle collector.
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

// Set once in the module init; new_wrapper relies on it.
PyTypeObject* wrapper_type = nullptr;  // created at import, kept for the process

// The failure path of a wrapper call; the exception is the pending error.
PyObject* wrapper_failed(WrapperFields& w) {
    // guarded returns nullptr with the Python error set if anything here fails, including the
    // default factory.
    return vtx::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The pending error is taken out first so the logging and factory calls run without an
        // error set.
        Ref<> exc = vtx::fetch_error();
        Handling handling(exc);
        Ref<> log = vtx::logger();
        Ref<> name = vtx::attr<"__name__">(w.func);
        // %R gives the repr of the name, so a function f logs as "Error executing 'f': <message>".
        Ref<> text = vtx::steal(PyUnicode_FromFormat("Error executing %R: %S", name.ptr(), exc.ptr()));
        vtx::call_method(log, vtx::name<"debug">(), {text.ptr()});
        // default_factory wins whenever it is not None and is called anew on each failure;
        // otherwise default is returned with a new reference.
        if (w.default_factory != Py_None) return vtx::call(w.default_factory).release().ptr();
        return py::handle(w.default_value).inc_ref().ptr();
    });
}

PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Checks the stack depth before delegating, as a Python-level call would.
    if (vtx::stack_exhausted(" while calling a Python object")) return nullptr;
    WrapperFields& w = Wrapper::of(self)->fields;
    PyObject* result = PyObject_Vectorcall(w.func, args, nargsf, kwnames);
    // Only subclasses of Exception fall back to the default; KeyboardInterrupt, SystemExit and
    // other BaseException errors propagate.
    if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
    return wrapper_failed(w);
}

// The tp_call path for callers that do not use vectorcall; it behaves the same way.
PyObject* wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (vtx::stack_exhausted(" while calling a Python object")) return nullptr;
    WrapperFields& w = Wrapper::of(self)->fields;
    PyObject* result = PyObject_Call(w.func, args, kwargs);
    if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
    return wrapper_failed(w);
}

PyObject* wrapper_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class (obj null or None) gives the wrapper itself; on an instance it binds
    // that instance as the first argument, like a function.
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// A string from __reduce__ makes pickle store a reference to the global of that name in the
// object's __module__, which is why bind_wrapped sets __qualname__ to the module attribute name.
PyObject* wrapper_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyMethodDef wrapper_methods[] = {
    {"__reduce__", wrapper_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> new_wrapper(py::handle func, py::handle default_value, py::handle default_factory) {
    // tp_alloc zero-fills the object, so the fields are null until set below.
    PyObject* self = wrapper_type->tp_alloc(wrapper_type, 0);
    if (!self) throw py::error_already_set();
    Wrapper* w = Wrapper::of(self);
    // Calls through the vectorcall protocol reach wrapper_vectorcall through this pointer.
    w->vectorcall = wrapper_vectorcall;
    w->fields.func = func.inc_ref().ptr();
    w->fields.default_value = default_value.inc_ref().ptr();
    w->fields.default_factory = default_factory.inc_ref().ptr();
    return Ref<>::steal(self);
}

Ref<> try_func(py::handle func, py::handle default_value, py::handle default_factory) {
    // With no func, try_func is a decorator factory: try_func(default=0) returns partial(try_func,
    // default=0, default_factory=None), which is then applied to the function.
    if (func.is_none()) {
        Ref<> partial = global("partial");
        Ref<> itself = global("try_func");
        return vtx::call(partial, {itself.ptr(), default_value.ptr(), default_factory.ptr()},
                         vtx::kwnames<"default", "default_factory">());
    }
    Ref<> wraps = global("wraps");
    // wraps copies __module__, __name__, __qualname__, __doc__ and __annotations__ onto the
    // wrapper, merges its __dict__ and sets __wrapped__.
    Ref<> decorate = vtx::call(wraps, {func.ptr()});
    Ref<> wrapper = new_wrapper(func, default_value, default_factory);
    return vtx::call(decorate, {wrapper.ptr()});
}

// ---------------------------------------------------------------------------
// extract_function_arguments
// ---------------------------------------------------------------------------

Ref<> extract_function_arguments(py::handle func) {
    // Example: def f(a, b=3, c=print, *args, d=object(), **kw) gives {"a": None, "b": 3, "c":
    // "print", "d": "<object object at ...>"}.
    Ref<> inspect = global("inspect");
    Ref<> signature = vtx::call_method(inspect, vtx::name<"signature">(), {func.ptr()});
    Ref<py::dict> result;
    Ref<> parameters = vtx::attr<"parameters">(signature);
    Ref<py::list> items = vtx::items_of(parameters);
    for (py::handle pair : items) {
        py::handle name = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle param = PyTuple_GET_ITEM(pair.ptr(), 1);
        Ref<> kind = vtx::attr<"kind">(param);
        Ref<> var_positional = vtx::attr<"VAR_POSITIONAL">(param);
        // *args and **kwargs parameters are left out entirely.
        if (vtx::equal(kind, var_positional)) continue;
        Ref<> var_keyword = vtx::attr<"VAR_KEYWORD">(param);
        if (vtx::equal(kind, var_keyword)) continue;
        Ref<> value = vtx::attr<"default">(param);
        Ref<> empty = vtx::attr<"empty">(param);
        // A parameter without a default maps to None.
        if (value.is(empty)) {
            value = vtx::none();
        } else if (PyCallable_Check(value.ptr())) {
            Ref<> text = vtx::repr_of(value);
            value = vtx::getattr_or(value, "__name__", text);
        }
        // Each value is probed on its own by dumping {"test": value}; only TypeError and
        // ValueError make it fall back to its repr, other errors propagate.
        Ref<py::dict> probe;
        vtx::put<"test">(probe, value);
        Ref<> json = global("json");
        Ref<> error = vtx::error_from([&] { vtx::call_method(json, vtx::name<"dumps">(), {probe.ptr()}); });
        if (error) {
            if (!vtx::matches(error, PyExc_TypeError) && !vtx::matches(error, PyExc_ValueError)) vtx::reraise(error);
            Handling handling(error);
            value = vtx::repr_of(value);
        }
        // Keys follow the order of the signature.
        if (PyObject_SetItem(result.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// ---------------------------------------------------------------------------
// merge_rdb_strings
// ---------------------------------------------------------------------------

struct Containers {
    Ref<> cells, categories, items;
};

// find(".//name") returns the first descendant with that tag anywhere below root, or None when
// there is none.
Containers extract_elements(py::handle root) {
    return {vtx::call_method(root, vtx::name<"find">(), {vtx::name<".//cells">()}),
            vtx::call_method(root, vtx::name<"find">(), {vtx::name<".//categories">()}),
            vtx::call_method(root, vtx::name<"find">(), {vtx::name<".//items">()})};
}

// Adds the children of `source` whose identity (their serialised bytes) is
// not in `seen` to `target`; a missing target only records the identities.
void merge_unique(py::handle tostring, py::handle source, py::handle target, py::handle seen) {
    // A document without the container contributes nothing.
    if (source.is_none()) return;
    Ref<> children = vtx::iterate(source);
    while (Ref<> child = vtx::next_item(children)) {
        // Identity is the serialised element, which includes its tail text, so otherwise equal
        // elements followed by different whitespace count as distinct.
        Ref<> identity = vtx::call(tostring, {child.ptr()});
        if (vtx::contains(seen, identity)) continue;
        if (PySet_Add(seen.ptr(), identity.ptr()) < 0) throw py::error_already_set();
        // With a target, the first child with a given identity is appended and later copies are
        // skipped: base cells holding id 1 plus a later document with ids 1 and 2 add only 2.
        if (!target.is_none()) vtx::call_method(target, vtx::name<"append">(), {child.ptr()});
    }
}

Ref<> merge_rdb_strings(const py::args& xml_strings) {
    // An empty call raises IndexError instead of returning anything.
    if (xml_strings.empty()) vtx::raise(PyExc_IndexError, "tuple index out of range");
    Ref<> ET = global("ET");
    Ref<> first = vtx::call_method(ET, vtx::name<"fromstring">(), {PyTuple_GET_ITEM(xml_strings.ptr(), 0)});
    Ref<> tree = vtx::call_method(ET, vtx::name<"ElementTree">(), {first.ptr()});
    Ref<> unique_cells = vtx::steal(PySet_New(nullptr));
    Ref<> unique_categories = vtx::steal(PySet_New(nullptr));
    Ref<> root = vtx::call_method(tree, vtx::name<"getroot">());
    Containers base = extract_elements(root);
    Ref<> tostring = vtx::attr<"tostring">(ET);
    // The first document's cells and categories are only recorded, so duplicates inside it stay;
    // later documents add only what none before them had.
    merge_unique(tostring, base.cells, Py_None, unique_cells);
    merge_unique(tostring, base.categories, Py_None, unique_categories);

    for (size_t i = 1; i < xml_strings.size(); ++i) {
        Ref<> later_root = vtx::call_method(ET, vtx::name<"fromstring">(),
                                            {PyTuple_GET_ITEM(xml_strings.ptr(), static_cast<Py_ssize_t>(i))});
        Containers later = extract_elements(later_root);
        merge_unique(tostring, later.cells, base.cells, unique_cells);
        merge_unique(tostring, later.categories, base.categories, unique_categories);
        // Items are appended without deduplication, and only when both the base and the later
        // document have an items element.
        if (!later.items.is_none() && !base.items.is_none()) {
            Ref<> children = vtx::iterate(later.items);
            while (Ref<> child = vtx::next_item(children))
                vtx::call_method(base.items, vtx::name<"append">(), {child.ptr()});
        }
    }
    Ref<> final_root = vtx::call_method(tree, vtx::name<"getroot">());
    // Serialised as UTF-8 bytes, then decoded, so the result is a str.
    Ref<> data = vtx::call_method(ET, vtx::name<"tostring">(), {final_root.ptr(), vtx::name<"utf-8">()},
                                  vtx::kwnames<"encoding">());
    return vtx::call_method(data, vtx::name<"decode">(), {vtx::name<"utf-8">()});
}

// ---------------------------------------------------------------------------
// none
// ---------------------------------------------------------------------------

Ref<> none(py::handle) { return vtx::none(); }

// Docstring given to try_func in the module init.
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

    auto from = [](const char* module, const char* name) { return vtx::from_import(module, name); };
    // These module attributes are the names the functions above fetch with global(), so they must
    // be in place before any of those functions runs.
    m.attr("inspect") = vtx::import("inspect");
    m.attr("json") = vtx::import("json");
    m.attr("os") = vtx::import("os");
    m.attr("sys") = vtx::import("sys");
    m.attr("warnings") = vtx::import("warnings");
    m.attr("ET") = vtx::import("xml.etree.ElementTree");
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

    // typer, the logger and get_tessaly are bound through lazy_import instead of being imported
    // here.
    Ref<> lazy_import = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("typer") = vtx::call(lazy_import, {vtx::text("typer").ptr()});
    m.attr("log") = vtx::call(lazy_import, {vtx::text("vantorix.logger").ptr(), vtx::text("get_logger").ptr()});
    m.attr("get_tessaly") = vtx::call(lazy_import,
                                      {vtx::text("vantorix.core.tessaly").ptr(), vtx::text("get_tessaly").ptr()});

    Ref<> type_var = vtx::global("TypeVar");
    Ref<> callable = vtx::global("Callable");
    // F is TypeVar("F", bound=Callable).
    m.attr("F") = vtx::call(type_var, {vtx::text("F").ptr(), callable.ptr()}, vtx::kwnames<"bound">());

    // The generator-like bodies of the two context managers; the class is not
    // a module attribute.
    Ref<py::class_<Generator>> generator = py::class_<Generator>(m, "generator", py::module_local());
    // __iter__ returning self, plus __next__, throw and close, is the generator surface contextlib
    // drives.
    vtx::add_method(generator, "__iter__", "(self, /)", [](py::handle self) { return Ref<>::borrow(self.ptr()); });
    vtx::add_method(generator, "__next__", "(self, /)", [](Generator& g) { return g.body->next(); });
    vtx::add_method(
        generator, "throw", "(self, typ, val=None, tb=None)",
        [](Generator& g, py::handle typ, py::handle val, py::handle tb) { return g.body->throw_in(typ, val, tb); }, "",
        py::arg("typ"), py::arg("val") = vtx::none(), py::arg("tb") = vtx::none());
    vtx::add_method(generator, "close", "(self)", [](Generator& g) { g.body->close(); });
    // The type must outlive its removal from the module, because every generator object contextlib
    // drives is an instance of it.
    generator.inc_ref();  // kept for the process: the module no longer holds it
    py::delattr(m, "generator");

    // DISALLOW_INSTANTIATION leaves new_wrapper as the only way to create wrappers;
    // METHOD_DESCRIPTOR lets the interpreter call a wrapper found on a class with the instance
    // prepended, without building a bound method.
    wrapper_type = vtx::make_type<WrapperFields>("vantorix.core.shared.function",
                                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                                 {{Py_tp_call, reinterpret_cast<void*>(wrapper_call)},
                                                  {Py_tp_descr_get, reinterpret_cast<void*>(wrapper_descr_get)},
                                                  {Py_tp_methods, wrapper_methods}});

    // Wrappers copy the qualified name of what they wrap; these are module-level
    // functions, named as such.
    auto bind_wrapped = [&m](const char* name, py::handle decorator, py::handle function) {
        Ref<> wrapped = vtx::call(decorator, {function.ptr()});
        // Setting __qualname__ after decoration lets a try_func wrapper be pickled by this
        // module-level name.
        wrapped.attr("__qualname__") = name;
        m.attr(name) = wrapped;
    };
    Ref<> contextmanager = vtx::global("contextmanager");
    // The generator function that contextmanager turns into ignore_prints, with keyword-only
    // stdout (default True) and stderr (default False).
    Ref<> ignore_prints = vtx::function(m, "ignore_prints", "(*, stdout=True, stderr=False)",
                                        "Ignore any output to stdout or stderr.", &ignore_prints_body, py::kw_only(),
                                        py::arg("stdout") = true, py::arg("stderr") = false);
    bind_wrapped("ignore_prints", contextmanager, ignore_prints);
    Ref<> cli_environment = vtx::function(m, "cli_environment", "(*, no_stdout, no_stderr)", "Get a CLI environment.",
                                          &cli_environment_body, py::kw_only(), py::arg("no_stdout"),
                                          py::arg("no_stderr"));
    bind_wrapped("cli_environment", contextmanager, cli_environment);
    vtx::def(m, "print_to_file", "(path, value)", "Print content to a file.", &print_to_file, py::arg("path"),
             py::arg("value"));
    vtx::def(m, "try_func", "(func=None, /, *, default=None, default_factory=None)", kTryFuncDoc, &try_func,
             py::arg("func") = vtx::none(), py::pos_only(), py::kw_only(), py::arg("default") = vtx::none(),
             py::arg("default_factory") = vtx::none());
    // try_func(default_factory=dict) with no func returns a decorator, so any Exception from
    // extract_function_arguments, such as a callable whose signature inspect cannot read, yields a
    // fresh empty dict.
    Ref<> try_func_itself = vtx::global("try_func");
    Ref<> decorator = vtx::call(try_func_itself, {reinterpret_cast<PyObject*>(&PyDict_Type)},
                                vtx::kwnames<"default_factory">());
    Ref<> extract = vtx::function(m, "extract_function_arguments", "(func)",
                                  "Extract function arguments and serialize them as JSON.", &extract_function_arguments,
                                  py::arg("func"));
    bind_wrapped("extract_function_arguments", decorator, extract);
    vtx::def(m, "merge_rdb_strings", "(*xml_strings)", "Merge RDB Strings.", &merge_rdb_strings);
    // none takes one argument and always returns None.
    vtx::def(m, "none", "(_)", "Serialize as None.", &none, py::arg("_"));
}
