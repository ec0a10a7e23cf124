// Support layer: Raising Python exceptions, the C stack's headroom, guarded C slots, clean-up and recursion guards.
// Part of vtx.hpp (include that); everything here has internal linkage.
#pragma once

#include "support/pch.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vtx {

namespace py = pybind11;

// Internal linkage: each module keeps its own copy of every helper and of its
// interned names and texts, whatever the symbol visibility.
namespace {

// ---------------------------------------------------------------------------
// Raising Python exceptions
// ---------------------------------------------------------------------------

// Raise `type(message)` as a Python exception from C++.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raise an existing exception object unchanged (the same object reaches the caller).
[[noreturn]] inline void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `raise type(message) from <the caught error>`.
[[noreturn]] inline void raise_from(py::error_already_set& caught, PyObject* type, const std::string& message) {
    py::raise_from(caught, type, message.c_str());
    throw py::error_already_set();
}

// `raise type(message)` with a message that is Python text: names and paths
// may hold surrogate escapes (undecodable file-name bytes), which have no
// UTF-8 form and so cannot travel through std::string.
[[noreturn]] inline void raise_text(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// True for errors a `except Exception:` clause would catch; KeyboardInterrupt,
// SystemExit and other BaseExceptions must always pass through.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// Whether an exception object taken out of its handler is of `type` (a
// class, or a tuple of them), as `except type:` decides it.
inline bool matches(py::handle error, PyObject* type) { return PyErr_GivenExceptionMatches(error.ptr(), type) != 0; }
// The same as is_exception for such an object.
inline bool is_exception(py::handle error) { return matches(error, PyExc_Exception); }

// 3.11-3.13 end a thread still running at exit where it next takes the GIL,
// by unwinding its stack (abi::__forced_unwind) without the GIL. A catch-all
// lets that unwind go on, with no Python on the way:
// `catch (abi::__forced_unwind&) { throw; }` ahead of it. Where it cannot go
// on (a noexcept function: std::terminate) and cannot be stopped (the C
// library aborts), the thread waits here for the process to end, touching no
// Python object and keeping its frames, so nothing is released without the GIL.
// The unwind has no C++ object behind the handler's reference: a function
// that catches it is marked VTX_CATCHES_FORCED_UNWIND, which keeps the
// sanitizer's null-reference check out of it. The check is dropped only in
// the function's own body and comes back once the function is inlined into a
// caller, so under the sanitizers such a function stays out of line.
#ifdef __SANITIZE_ADDRESS__
#define VTX_CATCHES_FORCED_UNWIND [[gnu::no_sanitize("null"), gnu::noinline]]
#else
#define VTX_CATCHES_FORCED_UNWIND [[gnu::no_sanitize("null")]]
#endif

[[noreturn]] inline void wait_for_process_end() noexcept {
    for (;;) ::pause();
}

// Takes the GIL back after a stretch without it. Outside any destructor: at
// exit the interpreter may end the thread right here, and the thread then
// waits for the process end where it stands, so nothing above it is released
// without the GIL.
VTX_CATCHES_FORCED_UNWIND inline void take_gil_back(PyThreadState* saved) {
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
}

// Runs `work`, plain C++ that touches no Python object, without the GIL: in
// place of py::gil_scoped_release, whose destructor takes the GIL back where
// an ended thread's unwind cannot get out (std::terminate). A failure of
// `work` is taken out of its handler and raised again once the GIL is back:
// taken back inside the handler, where the interpreter may end the thread,
// the unwind could not even begin (std::terminate).
template <typename Work>
VTX_CATCHES_FORCED_UNWIND decltype(auto) without_gil(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    PyThreadState* saved = PyEval_SaveThread();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            work();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        take_gil_back(saved);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<std::decay_t<Result>> result;
        try {
            result.emplace(work());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        take_gil_back(saved);
        if (failure) std::rethrow_exception(failure);
        return std::decay_t<Result>(std::move(*result));
    }
}

// Whether the calling thread holds the GIL. Not PyGILState_Check, which says
// yes on every thread once a subinterpreter has been made, and on 3.11 also
// once finalisation has deleted the thread-state key, while a thread the
// interpreter ended may still be unwinding.
inline bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // the calling thread's own current thread state, set only while it holds the GIL
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // the thread state holding the GIL, whichever thread it belongs to: compared, never read
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder && holder == PyGILState_GetThisThreadState();
#endif
}

// ---------------------------------------------------------------------------
// References that survive the interpreter ending a thread
// ---------------------------------------------------------------------------

// Whether the interpreter is being torn down (or already is): the only time
// a thread may hold no GIL while its frames unwind.
inline bool interpreter_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// A holder let go by a thread without the GIL: at exit, a thread the
// interpreter ended, whose object is left to the process's end. At any other
// time it is a bug of the core's (a holder inside a without_gil stretch), a
// leak that would otherwise go unseen: the checked (sanitizer) build stops
// there, a release build says so once.
[[gnu::cold, gnu::noinline]] inline void let_go_without_gil(PyObject* object) noexcept {
    if (interpreter_ending()) return;
    static const char message[] =
        "vantorix.core: a Python object was let go without the GIL while the interpreter runs; it is leaked\n";
#ifdef VTX_CHECKED_HOLDERS
    (void)object;
    std::fputs(message, stderr);
    std::abort();
#else
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) std::fputs(message, stderr);
    (void)object;
#endif
}

// Lets go of the last reference to `object`. Its finaliser (a generator's
// clean-up, a file's close, a __del__) runs Python, where the interpreter may
// end the thread at exit; nothing can unwind out of a destructor, so the
// thread then waits here for the process end.
[[gnu::cold]] VTX_CATCHES_FORCED_UNWIND inline void let_go(PyObject* object) noexcept {
    try {
        Py_DECREF(object);
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
}

// A Python object held by a C++ frame of a thread the interpreter may end at
// exit: the unwind runs the frame's destructors without the GIL while the
// interpreter tears its objects down, so this lets go of its object only
// while the thread holds the GIL and otherwise leaves it to the process's end.
// In every other respect it is the py::object (py::list, py::str, ...) it
// derives from. Hold in it every object that lives across a call into Python,
// call temporaries included (vtx::call and its siblings give one).
template <typename Object = py::object>
class Ref : public Object {
public:
    Ref() = default;
    Ref(Object object) : Object(std::move(object)) {}
    Ref(const Ref&) = default;
    Ref(Ref&&) noexcept = default;
    Ref& operator=(const Ref&) = default;
    Ref& operator=(Ref&&) noexcept = default;
    Ref& operator=(Object object) {
        Object::operator=(std::move(object));
        return *this;
    }
    ~Ref() {
        PyObject* object = this->release().ptr();
        if (!object) return;
        if (!holds_gil()) {
            let_go_without_gil(object);
        } else if (Py_REFCNT(object) > 1) {
            Py_DECREF(object);  // not the last reference: no finaliser runs
        } else {
            let_go(object);
        }
    }

    // The new reference a C API call returned, or its error when it returned null.
    static Ref steal(PyObject* owned) {
        if (!owned) throw py::error_already_set();
        return Ref(py::reinterpret_steal<Object>(owned));
    }
    // A new reference to `borrowed` (which may be null: an empty Ref).
    static Ref borrow(PyObject* borrowed) { return Ref(py::reinterpret_borrow<Object>(borrowed)); }

    PyObject* get() const { return this->ptr(); }
};

// The new reference a C API call returned, or the error it set when it
// returned null.
inline Ref<> steal(PyObject* result) { return Ref<>::steal(result); }

// ---------------------------------------------------------------------------
// Errors taken out of a catch block
// ---------------------------------------------------------------------------

// While a C++ exception is being handled, a thread the interpreter ends
// cannot be let out (the next handler of its unwind ends in std::terminate),
// so no Python runs inside a catch block: the handler takes the error out
// with error_of or current_error (error_from does both), and the code after
// it acts on the error and raises it again with reraise. Every caught Python
// error is taken out, even one that only tells which way to go: dropped at
// the handler's end, it is released there, and that can run Python (the
// clean-up of its traceback's frames).

// Stores `traceback` (null: none) on the exception `value` as an except
// clause does: 3.11 keeps the traceback of an exception on its way beside it
// (the object may still hold an older one), later Pythons on the object
// itself. Dropping the last reference to the older traceback would run the
// clean-up of its frames' locals, Python, in the catch block this is called
// from: that one is left to the process's end (in any raise of Python's own
// the older traceback is the tail of the new one, so this does not happen).
inline void store_traceback([[maybe_unused]] PyObject* value, [[maybe_unused]] PyObject* traceback) {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* older = PyException_GetTraceback(value);
    if (older != traceback) PyException_SetTraceback(value, traceback ? traceback : Py_None);
    if (older && Py_REFCNT(older) > 1) Py_DECREF(older);
#endif
}

// The exception object of a caught Python error, with its traceback stored
// on it as an `except` clause would see it (reraise raises it with that one).
inline Ref<> error_of(const py::error_already_set& e) {
    Ref<> value = e.value();
    store_traceback(value.ptr(), e.trace().ptr());
    return value;
}

// Raises `error` (an exception object) again, unchanged: the same object,
// with its own traceback and context.
[[noreturn]] inline void reraise(py::handle error) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    PyErr_Restore(Py_NewRef(type), Py_NewRef(error.ptr()), PyException_GetTraceback(error.ptr()));
    throw py::error_already_set();
}

// Inside a `catch (...)`: set the Python error for the C++ exception being
// handled, as pybind11 does for a bound function (value_error -> ValueError,
// type_error -> TypeError, std::bad_alloc -> MemoryError, registered
// translators, ...). A thread being ended has no error to set and no GIL:
// it waits for the process to end.
VTX_CATCHES_FORCED_UNWIND inline void set_error_from_current() noexcept {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

// The pending Python error taken out as its exception object (empty when
// none is pending), its traceback stored on it as error_of does.
inline Ref<> fetch_error() noexcept {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) store_traceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref<>(py::reinterpret_steal<py::object>(value));
}

// Inside a `catch (...)` (after the catch of the forced unwind): the Python
// exception object for what is being handled, a C++ exception translated as
// set_error_from_current does, to act on once the handler is left.
inline Ref<> current_error() noexcept {
    set_error_from_current();
    return fetch_error();
}

// The Python error `work` raised, as an exception object (any C++ exception
// translated as pybind11 would); empty when it raised none. The one way to
// catch: the handler only takes the error out, and the caller acts on it
// once the handler is left. A thread being ended goes on unwinding.
template <typename Work>
VTX_CATCHES_FORCED_UNWIND Ref<> error_from(Work&& work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        return error_of(e);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return current_error();
    }
    return {};
}

// error_from for work whose failure the caller may drop: an error an `except
// Exception` would not catch (an interrupt, an exit request) goes on at once;
// an Exception is handed back.
template <typename Work>
Ref<> exception_from(Work&& work) {
    Ref<> error = error_from(std::forward<Work>(work));
    if (error && !is_exception(error)) reraise(error);
    return error;
}

// `raise type(message) from error`, `error` an exception object taken out of
// its handler.
[[noreturn]] inline void raise_from_error(py::handle error, PyObject* type, const char* message) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), Py_NewRef(error.ptr()),
                  PyException_GetTraceback(error.ptr()));
    py::raise_from(type, message);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// C stack headroom
// ---------------------------------------------------------------------------

// The interpreter's recursion limit says nothing about the C stack: raised far
// enough (sys.setrecursionlimit), it lets recursion through C++ frames run off
// the end of the stack. So every recursive walk and every entry from Python
// also checks the stack actually left, and raises RecursionError while room
// for the error's own handling remains.

#if defined(__SANITIZE_ADDRESS__)
#define VTX_STACK_FRAMES_GROW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTX_STACK_FRAMES_GROW 1
#endif
#endif

// What the code between two checks, and the handling of the error at that
// depth (logging, writing a stack-trace file, a database update), may need;
// AddressSanitizer's frames are several times larger. A small thread stack
// keeps three quarters of itself for the recursion.
#ifdef VTX_STACK_FRAMES_GROW
constexpr uintptr_t kStackMargin = uintptr_t{2} << 20;
#else
constexpr uintptr_t kStackMargin = uintptr_t{512} << 10;
#endif

// The stack of one thread: [low, high), deep enough while above `limit`.
struct StackRange {
    uintptr_t low = 0;
    uintptr_t limit = 0;
    uintptr_t high = 0;
};

// The initial thread's range above its limit, as (limit, high - limit) once
// known: that stack lives as long as the process, so checks on it need no
// thread-local lookup (the hot calls run there).
uintptr_t initial_stack_limit = 0;
uintptr_t initial_stack_span = 0;

// The stack pointer: on the real stack even where AddressSanitizer keeps
// locals elsewhere, and read without making the caller set up a frame.
[[gnu::always_inline]] inline uintptr_t stack_position() {
    uintptr_t position;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(position));
#elif defined(__aarch64__)
    asm volatile("mov %0, sp" : "=r"(position));
#else
    position = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    return position;
}

// The calling thread's stack as the thread library reports it; an empty range
// where it cannot tell.
inline StackRange current_stack() {
    StackRange r;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return r;
    void* address = nullptr;
    size_t size = 0;
    int found = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    if (found != 0) return r;
    r.low = reinterpret_cast<uintptr_t>(address);
    r.high = r.low + size;
    bool initial = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
    r.limit = r.low + std::min(kStackMargin, (r.high - r.low) / 4);
    if (initial) {
        initial_stack_limit = r.limit;
        initial_stack_span = r.high - r.limit;
    }
    return r;
}

[[gnu::noinline, gnu::cold]] inline bool stack_exhausted_slow(uintptr_t position, const char* where) {
    static thread_local StackRange mine;
    static thread_local bool known = false;
    if (!known) {
        mine = current_stack();
        known = true;
    }
    // Outside the thread's own stack (a signal stack, a coroutine's): nothing to tell.
    if (position < mine.low || position >= mine.high || position >= mine.limit) return false;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return true;
}

// True, with RecursionError ("maximum recursion depth exceeded" + `where`)
// set, when the calling thread's stack is too deep to go on.
[[gnu::always_inline]] inline bool stack_exhausted(const char* where) {
    uintptr_t position = stack_position();
    if (position - initial_stack_limit < initial_stack_span) return false;
    return stack_exhausted_slow(position, where);
}

// The same for C++ code: throws the RecursionError.
[[gnu::always_inline]] inline void check_stack(const char* where) {
    if (stack_exhausted(where)) throw py::error_already_set();
}

// Runs C++ code inside a C slot or callback, where no C++ exception may
// cross into the interpreter: on failure the Python error is set and
// `failure` (nullptr, -1, ...) returned. A thread the interpreter ends
// inside `body` waits for the process to end (wait_for_process_end).
template <typename Result, typename Body>
VTX_CATCHES_FORCED_UNWIND Result guarded(Result failure, Body&& body) noexcept {
    if (stack_exhausted(" while calling a Python object")) return failure;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    } catch (...) {
        set_error_from_current();
    }
    return failure;
}

// While alive, `exc` is the exception being handled as far as Python can see,
// so anything raised meanwhile gets it as __context__, exactly as inside an
// except or finally block. A null `exc` changes nothing.
//
// Only the innermost handled-exception slot is swapped and later put back as
// it was. PyErr_GetHandledException would report an outer frame's exception
// when this slot is empty, and writing that back would leave it behind in,
// say, a generator's own state, visible there after the generator resumes.
class Handling {
public:
    explicit Handling(py::handle exc) : active_(static_cast<bool>(exc)) {
        if (!active_) return;
        slot_ = PyThreadState_Get()->exc_info;
        saved_ = slot_->exc_value;  // ownership moves here until restored
        slot_->exc_value = exc.inc_ref().ptr();
    }
    ~Handling() {
        // a thread the interpreter ended leaves the slot, and the reference, as they are
        if (!active_ || !holds_gil()) return;
        PyObject* current = slot_->exc_value;
        slot_->exc_value = saved_;
        Py_XDECREF(current);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    bool active_;
    _PyErr_StackItem* slot_ = nullptr;
    PyObject* saved_ = nullptr;
};

// `try: return body() finally: cleanup()`: a clean-up that fails while an
// error is on its way gets that error as context, as in a finally block. The
// clean-up runs after the handler is left, the error taken out of it (no
// Python inside a catch block); a C++ exception goes on unchanged after it.
template <typename Body, typename Cleanup>
VTX_CATCHES_FORCED_UNWIND auto finally(Body&& body, Cleanup&& cleanup) {
    using Result = std::remove_cvref_t<std::invoke_result_t<Body&>>;
    if constexpr (std::is_void_v<Result>) {
        finally(
            [&] {
                body();
                return true;
            },
            cleanup);
    } else {
        // a Python result is held across the clean-up's calls into Python
        using Held = std::conditional_t<std::is_base_of_v<py::object, Result>, Ref<Result>, Result>;
        std::optional<Held> result;
        Ref<> error;
        std::exception_ptr failure;
        try {
            result.emplace(body());
        } catch (py::error_already_set& e) {
            error = error_of(e);
        } catch (abi::__forced_unwind&) {
            throw;  // an ended thread holds no GIL: no clean-up in Python
        } catch (...) {
            failure = std::current_exception();
        }
        if (error) {
            {
                Handling handling(error);
                cleanup();
            }
            reraise(error);
        }
        cleanup();
        if (failure) std::rethrow_exception(failure);
        return Result(std::move(*result));
    }
}

// Recursive walks over user data stop with RecursionError (`where` completes
// its message) at the interpreter's recursion limit, or earlier when the C
// stack runs short, instead of running off the C stack.
class Depth {
public:
    explicit Depth(const char* where) {
        check_stack(where);
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~Depth() {
        if (holds_gil()) Py_LeaveRecursiveCall();  // a thread the interpreter ended has no count to keep
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// While alive, the cyclic garbage collector is off (and afterwards back as it
// was): while a large acyclic tree of new containers is built, it would
// rescan the growing tree again and again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_ && holds_gil()) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace
}  // namespace vtx
