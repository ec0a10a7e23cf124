// vantorix.core.faultbeacon: error and warning reports, buffered and posted
// in batches to the log-intake service.
//
// The flush timer runs on daemon threads, and callers may track from daemon
// threads of their own. When the interpreter finalises, such a thread is
// ended the moment it tries to take the GIL back (inside a socket call, a lock
// wait, any Python code), and the exit unwinds through these C++ frames
// without the GIL. So the functions here hold Python objects in vtx::Ref,
// which lets go of them only while the thread holds the GIL, take borrowed
// arguments, call Python through vectorcall with the arguments on the C
// stack, and run no Python inside a catch block: nothing is freed by a thread
// that no longer owns the interpreter, and its unwind always gets out.

#include "support/vtx.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>

namespace {

namespace py = pybind11;

using vtx::put;
using vtx::Ref;
using vtx::text;

// ---------------------------------------------------------------------------
// Module globals and objects
// ---------------------------------------------------------------------------

// vtx::global, held as a Ref.
Ref<> global_ref(PyObject* name) { return vtx::global(name); }

// The new reference a C API call returned, or an empty Ref for a null one
// (its error left set), for calls whose failure is handled in place.
Ref<> taken(PyObject* result) { return result ? Ref<>::steal(result) : Ref<>(); }

// `import name`, giving the module itself (also for a dotted name).
Ref<> import(PyObject* name) {
    if (PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1) >= 0)
        return Ref<>::steal(PyImport_Import(name));
    return Ref<>::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
}

Ref<> new_dict() { return Ref<>::steal(PyDict_New()); }

// ---------------------------------------------------------------------------
// Intake configuration (deployment settings, read by init())
// ---------------------------------------------------------------------------

// Process-wide state that lives in C++: the intake settings are kept out of
// the module namespace so that neither value can be printed, documented or
// reported from Python. Never freed: daemon threads may still reach it while
// the process exits.
struct Shared {
    std::string intake_url;
    std::string intake_token;
    bool exit_hook_registered = false;  // the three above are guarded by the GIL

    std::mutex mutex;  // guards the two below; never held while calling Python
    std::condition_variable idle;
    int flushes_running = 0;
    bool exiting = false;

    bool timer_lost = false;        // a forked child has no timer thread; guarded by the GIL
    PyObject* fork_lock = nullptr;  // the buffer lock taken for a fork, until it is over
};

Shared& shared() {
    static Shared* state = new Shared();
    return *state;
}

constexpr const char* kIntakeUrlVar = "VTX_LOG_INTAKE_URL";
constexpr const char* kIntakeTokenVar = "VTX_LOG_INTAKE_TOKEN";

std::string environment_text(PyObject* environ, const char* var) {
    Ref<> key = text(var);
    Ref<> value = vtx::call_method(environ, vtx::name<"get">(), {key.get()});
    if (!PyUnicode_Check(value.get())) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (!utf8) {  // undecodable bytes in the environment: not a usable setting
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<size_t>(size));
}

void read_intake_config() {
    Ref<> os = import(vtx::name<"os">());
    Ref<> environ = vtx::attr_of(os, vtx::name<"environ">());
    shared().intake_url = environment_text(environ.get(), kIntakeUrlVar);
    shared().intake_token = environment_text(environ.get(), kIntakeTokenVar);
}

bool intake_configured() { return !shared().intake_url.empty() && !shared().intake_token.empty(); }

// ---------------------------------------------------------------------------
// Interpreter exit
// ---------------------------------------------------------------------------

// A post running on a daemon thread while the process exits would be inside
// the TLS library when the process tears that library down. At exit, flushes
// that are running get a bounded wait, and threads other than the main thread
// start no new ones (their entries stay buffered, as they would without a
// flush).
constexpr auto kExitWait = std::chrono::seconds(10);

bool on_main_thread() {
    Ref<> threading = vtx::import("threading");
    Ref<> main_thread = vtx::call_method(threading, vtx::name<"main_thread">());
    Ref<> ident = vtx::attr_of(main_thread, vtx::name<"ident">());
    unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return main_ident == PyThread_get_thread_ident();
}

// Counts a running flush (or tick) for the exit hook; `allowed` is false once
// the process exits, except on the main thread. A tick holds its slot until
// it is about to return, so that the exit hook never lets the interpreter go
// on while a timer thread is still inside this module.
thread_local int slots_held = 0;

class FlushSlot {
public:
    FlushSlot() {
        if (slots_held > 0) {  // a tick's flush: already counted
            ++slots_held;
            allowed = true;
            return;
        }
        Shared& s = shared();
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            if (!s.exiting) {
                take(s);
                return;
            }
        }
        if (!on_main_thread()) return;
        std::lock_guard<std::mutex> guard(s.mutex);
        take(s);
    }
    ~FlushSlot() {
        if (!allowed || --slots_held > 0) return;
        Shared& s = shared();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (--s.flushes_running == 0) s.idle.notify_all();
    }
    FlushSlot(const FlushSlot&) = delete;
    FlushSlot& operator=(const FlushSlot&) = delete;

    bool allowed = false;

private:
    void take(Shared& s) {
        ++s.flushes_running;
        ++slots_held;
        allowed = true;
    }
};

bool exiting() {
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.exiting;
}

void wait_for_flushes() {
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.exiting = true;
        if (s.flushes_running == 0) return;
    }
    PyThreadState* saved = PyEval_SaveThread();  // the flushing threads need the GIL to finish
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.idle.wait_for(lock, kExitWait, [&] { return s.flushes_running == 0; });
    }
    PyEval_RestoreThread(saved);
}

// A child forked while another thread posts inherits that post's count but
// not the thread: its exit would wait the full bound for a post that never
// ends there. The child starts with the posts of its own thread only.
void before_fork() { shared().mutex.lock(); }
void after_fork_in_parent() { shared().mutex.unlock(); }
void after_fork_in_child() {
    Shared& s = shared();
    s.flushes_running = slots_held > 0 ? 1 : 0;
    s.exiting = false;
    s.timer_lost = true;  // the timer chain's thread stayed in the parent
    s.mutex.unlock();
}

// The buffer at a fork: the child gets it empty, since the parent posts what
// it holds. The lock is taken for the fork, so that the child's copy is never
// held by a thread the child does not have.
void before_python_fork() {
    vtx::exception_from([] {
        Ref<> lock = global_ref(vtx::name<"_buffer_lock">());
        vtx::call_method(lock, vtx::name<"acquire">());  // a contended acquire waits without the GIL
        shared().fork_lock = lock.release().ptr();
    });
}

void release_fork_lock() {
    Shared& s = shared();
    Ref<> lock = taken(std::exchange(s.fork_lock, nullptr));
    if (lock.get()) vtx::call_method(lock, vtx::name<"release">());
}

void after_python_fork_in_parent() { vtx::exception_from(release_fork_lock); }

void after_python_fork_in_child() {
    Ref<> error = vtx::error_from([] {
        Ref<> buffer = global_ref(vtx::name<"_buffer">());
        Ref<> all = Ref<>::steal(PySlice_New(nullptr, nullptr, nullptr));
        if (PyObject_DelItem(buffer.get(), all.get()) < 0) throw py::error_already_set();
    });
    // The lock goes in any case, as in a finally block: a failure to let it
    // go has the first failure as its context, and replaces it.
    Ref<> release_error = vtx::error_from([&] {
        vtx::Handling handling(error);
        release_fork_lock();
    });
    if (release_error) error = std::move(release_error);
    if (error && !vtx::is_exception(error)) vtx::reraise(error);
}

void register_fork_handlers() {
    static bool registered = false;
    if (registered) return;
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0)
        vtx::raise(PyExc_OSError, "cannot register the fork handlers");
    Ref<> os = import(vtx::name<"os">());
    Ref<> before = py::cpp_function(&before_python_fork, py::name("before_fork"));
    Ref<> parent = py::cpp_function(&after_python_fork_in_parent, py::name("after_fork_in_parent"));
    Ref<> child = py::cpp_function(&after_python_fork_in_child, py::name("after_fork_in_child"));
    Ref<> register_at_fork = vtx::attr_of(os, vtx::name<"register_at_fork">());
    vtx::call(register_at_fork, {before.get(), parent.get(), child.get()},
              vtx::kwnames<"before", "after_in_parent", "after_in_child">());
    registered = true;
}

void register_exit_hook() {
    Shared& s = shared();
    if (s.exit_hook_registered) return;
    Ref<> atexit = vtx::import("atexit");
    Ref<> hook = py::cpp_function(&wait_for_flushes, py::name("wait_for_flushes"));
    vtx::call_method(atexit, vtx::name<"register">(), {hook.get()});
    s.exit_hook_registered = true;
}

// While a post runs on a thread, the HTTP client's own log records from that
// thread are dropped: they carry the intake URL, and with it the token.
thread_local int posting = 0;

struct Posting {
    Posting() { ++posting; }
    ~Posting() { --posting; }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;
};

PyObject* quiet_filter = nullptr;  // made at import, kept for the process

constexpr const char* kClientLoggers[] = {
    "httpx", "httpcore.connection", "httpcore.http11", "httpcore.http2", "httpcore.proxy", "httpcore.socks",
};

void quiet_client_loggers() {
    Ref<> logging = import(vtx::name<"logging">());
    Ref<> get_logger = vtx::attr_of(logging, vtx::name<"getLogger">());
    for (const char* name : kClientLoggers) {
        Ref<> key = text(name);
        Ref<> logger = vtx::call(get_logger, {key.get()});
        Ref<> filters = vtx::attr_of(logger, vtx::name<"filters">());
        int present = PySequence_Contains(filters.get(), quiet_filter);
        if (present < 0) throw py::error_already_set();
        if (!present) vtx::call_method(logger, vtx::name<"addFilter">(), {quiet_filter});
    }
}

// ---------------------------------------------------------------------------
// JSON-safe entries
// ---------------------------------------------------------------------------

// The encoder recurses once per nesting level and runs deep inside the HTTP
// client's frames; deeper values are sent as text.
constexpr int kMaxDepth = 100;

bool has_lone_surrogate(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
    int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 0xD800 && ch <= 0xDFFF) return true;
    }
    return false;
}

// A plain str that encodes as UTF-8 (lone surrogates become escapes).
Ref<> safe_text(PyObject* s) {
    if (has_lone_surrogate(s)) {
        Ref<> bytes = Ref<>::steal(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
        return Ref<>::steal(
            PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "strict"));
    }
    if (PyUnicode_CheckExact(s)) return Ref<>::borrow(s);
    return Ref<>::steal(PyUnicode_FromObject(s));
}

// Lets an interrupt or exit through; any other failure is cleared. A value's
// own failure must never reach the caller of a tracking function, who is
// often handling an error of its own.
void clear_ordinary_failure() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

// Stands for a value that has no text form at all.
Ref<> placeholder(PyObject* value) {
    return Ref<>::steal(PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(value)->tp_name));
}

// str(value), or the placeholder when str() fails (it raises, returns no
// text, or recurses too deep).
Ref<> as_text(PyObject* value) {
    Ref<> text = taken(PyObject_Str(value));
    if (!text) {
        clear_ordinary_failure();
        return placeholder(value);
    }
    return safe_text(text.get());
}

// An int the encoder can write: one whose decimal text stays within the
// interpreter's digit limit for int-to-text conversion.
Ref<> safe_int(PyObject* v) {
    Ref<> exact = PyLong_CheckExact(v) ? Ref<>::borrow(v) : Ref<>::steal(PyLong_Type.tp_as_number->nb_int(v));
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(exact.get(), &overflow);
    if (!overflow) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return exact;
    }
    Ref<> digits = taken(PyLong_Type.tp_repr(exact.get()));  // as the encoder converts it
    if (digits.get()) return exact;
    clear_ordinary_failure();
    return placeholder(v);
}

// Scalars the encoder writes as they are; nullptr for anything else.
Ref<> safe_scalar(PyObject* v) {
    if (v == Py_None || PyBool_Check(v)) return Ref<>::borrow(v);
    if (PyUnicode_Check(v)) return safe_text(v);
    if (PyLong_Check(v)) return safe_int(v);
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d)) return as_text(v);  // NaN and infinities are not JSON
        if (PyFloat_CheckExact(v)) return Ref<>::borrow(v);
        return Ref<>::steal(PyFloat_FromDouble(d));
    }
    return Ref<>();
}

Ref<> safe_value(PyObject* v, int depth, std::vector<PyObject*>& path);

Ref<> safe_key(PyObject* k) {
    if (Ref<> scalar = safe_scalar(k); scalar.get()) return scalar;
    return as_text(k);
}

struct OnPath {
    std::vector<PyObject*>& path;
    OnPath(std::vector<PyObject*>& p, PyObject* v) : path(p) { path.push_back(v); }
    ~OnPath() { path.pop_back(); }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;
};

Ref<> safe_value(PyObject* v, int depth, std::vector<PyObject*>& path) {
    if (Ref<> scalar = safe_scalar(v); scalar.get()) return scalar;
    bool is_dict = PyDict_Check(v);
    if (!is_dict && !PyList_Check(v) && !PyTuple_Check(v)) return as_text(v);
    if (depth >= kMaxDepth || std::find(path.begin(), path.end(), v) != path.end()) return as_text(v);
    OnPath on_path(path, v);

    if (is_dict) {
        // A snapshot of the items (str() of a value may run code that changes
        // the dict), taken as the encoder takes them: through items().
        Ref<> items = taken(PyDict_CheckExact(v) ? PyDict_Items(v) : PyMapping_Items(v));
        if (!items.get()) {
            clear_ordinary_failure();
            return as_text(v);
        }
        Py_ssize_t n = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return as_text(v);
        }
        Ref<> out = new_dict();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            Ref<> key = safe_key(PyTuple_GET_ITEM(pair, 0));
            Ref<> value = safe_value(PyTuple_GET_ITEM(pair, 1), depth + 1, path);
            vtx::put(out, key, value);
        }
        return out;
    }
    // A tuple subclass may iterate through code of its own.
    Ref<> items = taken(PyList_Check(v) ? PyList_GetSlice(v, 0, PY_SSIZE_T_MAX) : PySequence_List(v));
    if (!items.get()) {
        clear_ordinary_failure();
        return as_text(v);
    }
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref<> value = safe_value(PyList_GET_ITEM(items.get(), i), depth + 1, path);
        PyList_SetItem(items.get(), i, value.release().ptr());  // steals; replaces the copied item
    }
    return items;
}

Ref<> json_safe(PyObject* entry) {
    std::vector<PyObject*> path;
    path.reserve(8);
    return safe_value(entry, 0, path);
}

// ---------------------------------------------------------------------------
// The buffer and its lock
// ---------------------------------------------------------------------------

// Runs `body` (C-API work that returns false with a Python error set) while
// holding `lock`; the lock is released before any error goes on, and a
// failure to release it replaces that error.
template <typename Body>
void with_lock(PyObject* lock, Body&& body) {
    vtx::call_method(lock, vtx::name<"acquire">());  // a contended acquire waits without the GIL
    Ref<> error = vtx::error_from([&] {
        if (!body()) throw py::error_already_set();
    });
    vtx::call_method(lock, vtx::name<"release">());
    if (error) vtx::reraise(error);
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

constexpr const char* kDefaultApiUrl = "https://api.vantorix.io";

struct KnownHost {
    const char* host;
    const char* environment;
};

constexpr KnownHost kKnownHosts[] = {
    {"app.vantorix.io", "production"},      {"api.vantorix.io", "production"}, {"dev.vantorix.io", "development"},
    {"api.dev.vantorix.io", "development"}, {"demo.vantorix.io", "staging"},   {"trial.vantorix.io", "trial"},
};

std::string environment_of(PyObject* value) {
    if (value != Py_None && !PyUnicode_Check(value)) vtx::raise(PyExc_TypeError, "the API URL must be a str or None");
    Ref<> parse = import(vtx::name<"urllib.parse">());
    Ref<> urlparse = vtx::attr_of(parse, vtx::name<"urlparse">());
    Ref<> parsed = vtx::call(urlparse, {value});
    Ref<> host = vtx::attr_of(parsed, vtx::name<"hostname">());
    if (host.get() == Py_None) return "unknown";
    if (!PyUnicode_Check(host.get())) return "unknown";
    for (const KnownHost& known : kKnownHosts)
        if (PyUnicode_CompareWithASCIIString(host.get(), known.host) == 0) return known.environment;
    return "unknown";
}

Ref<> resolve_environment() {
    std::string environment = "unknown";  // what unreadable settings leave
    vtx::exception_from([&] {
        Ref<> settings = import(vtx::name<"vantorix.settings">());
        Ref<> get_settings = vtx::attr_of(settings, vtx::name<"get_settings">());
        Ref<> all = vtx::call(get_settings);
        Ref<> empty = new_dict();
        Ref<> api = vtx::call_method(all, vtx::name<"get">(), {vtx::name<"api">(), empty.get()});
        Ref<> default_url = text(kDefaultApiUrl);
        Ref<> value = vtx::call_method(api, vtx::name<"get">(), {vtx::name<"host">(), default_url.get()});
        environment = environment_of(value.get());
    });
    return text(environment);
}

Ref<> normalize_error(py::handle error) {
    Ref<> kind, message, stack;
    if (vtx::is_instance(error, PyExc_Exception)) {
        kind = vtx::attr_of(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), vtx::name<"__name__">());
        message = Ref<>::steal(PyObject_Str(error.ptr()));
        Ref<> traceback = global_ref(vtx::name<"traceback">());
        Ref<> format = vtx::attr_of(traceback, vtx::name<"format_exception">());
        Ref<> lines = vtx::call(format, {error.ptr()});
        Ref<> empty = text("");
        stack = Ref<>::steal(PyUnicode_Join(empty.get(), lines.get()));
    } else if (PyUnicode_Check(error.ptr())) {
        kind = text("Error");
        message = Ref<>::borrow(error.ptr());
        stack = text("");
    } else {
        kind = text("Error");
        message = Ref<>::steal(PyObject_Str(error.ptr()));
        stack = text("");
    }
    Ref<> result = new_dict();
    put(result.get(), "kind", kind.get());
    put(result.get(), "message", message.get());
    put(result.get(), "stack", stack.get());
    return result;
}

Ref<> now_ms() {
    Ref<> time = import(vtx::name<"time">());
    Ref<> seconds = vtx::call_method(time, vtx::name<"time">());
    Ref<> thousand = Ref<>::steal(PyLong_FromLong(1000));
    Ref<> ms = Ref<>::steal(PyNumber_Multiply(seconds.get(), thousand.get()));
    return Ref<>::steal(PyNumber_Long(ms.get()));
}

// The five fields every entry shares, from "service" to "date".
void put_common_fields(PyObject* entry) {
    Ref<> service = global_ref(vtx::name<"SERVICE">());
    put(entry, "service", service.get());
    Ref<> source = global_ref(vtx::name<"SOURCE">());
    put(entry, "ddsource", source.get());
    Ref<> env = global_ref(vtx::name<"_env">());
    Ref<> version = global_ref(vtx::name<"_version">());
    Ref<> tags = Ref<>::steal(PyUnicode_FromFormat("env:%S,version:%S", env.get(), version.get()));
    put(entry, "ddtags", tags.get());
    Ref<> socket = global_ref(vtx::name<"socket">());
    Ref<> name = vtx::call_method(socket, vtx::name<"gethostname">());
    Ref<> hostname = Ref<>::steal(PyUnicode_FromFormat("vtx-server-%S", name.get()));
    put(entry, "hostname", hostname.get());
    Ref<> now = global_ref(vtx::name<"_now_ms">());
    Ref<> date = vtx::call(now);
    put(entry, "date", date.get());
}

// {"server_version": ..., "python_version": ...} and, for errors, the two OS fields.
Ref<> base_context(bool with_os) {
    Ref<> context = new_dict();
    Ref<> version = global_ref(vtx::name<"_version">());
    put(context.get(), "server_version", version.get());
    Ref<> platform = global_ref(vtx::name<"platform">());
    Ref<> python_version = vtx::call_method(platform, vtx::name<"python_version">());
    put(context.get(), "python_version", python_version.get());
    if (with_os) {
        Ref<> sys = global_ref(vtx::name<"sys">());
        Ref<> os_platform = vtx::attr_of(sys, vtx::name<"platform">());
        put(context.get(), "os_platform", os_platform.get());
        Ref<> release = vtx::call_method(platform, vtx::name<"release">());
        put(context.get(), "os_release", release.get());
    }
    return context;
}

// The caller's context, when it is a non-empty dict.
PyObject* callers_context(py::handle context) {
    if (context.is_none() || PyDict_Size(context.ptr()) == 0) return nullptr;
    return context.ptr();
}

void enqueue_via_module(PyObject* entry) {
    Ref<> enqueue = global_ref(vtx::name<"_enqueue">());
    vtx::call(enqueue, {entry});
}

void track_error(py::handle error, py::handle context) {
    vtx::check_dict(context, "context", true);
    Ref<> enabled = global_ref(vtx::name<"_enabled">());
    if (!vtx::truthy(enabled.get())) return;
    PyObject* extra = callers_context(context);

    Ref<> normalize = global_ref(vtx::name<"_normalize_error">());
    Ref<> normalized = vtx::call(normalize, {error.ptr()});
    Ref<> message = Ref<>::steal(PyObject_GetItem(normalized.get(), vtx::name<"message">()));

    Ref<> entry = new_dict();
    if (vtx::truthy(message.get())) {
        put(entry.get(), "message", message.get());
    } else {
        Ref<> unknown = text("Unknown error");
        put(entry.get(), "message", unknown.get());
    }
    Ref<> status = text("error");
    put(entry.get(), "status", status.get());
    put_common_fields(entry.get());

    Ref<> err = new_dict();
    Ref<> kind = Ref<>::steal(PyObject_GetItem(normalized.get(), vtx::name<"kind">()));
    put(err.get(), "kind", kind.get());
    put(err.get(), "message", message.get());
    Ref<> stack = Ref<>::steal(PyObject_GetItem(normalized.get(), vtx::name<"stack">()));
    put(err.get(), "stack", stack.get());
    put(entry.get(), "error", err.get());

    Ref<> ctx = base_context(true);
    if (extra && PyDict_Update(ctx.get(), extra) < 0) throw py::error_already_set();
    put(entry.get(), "context", ctx.get());

    enqueue_via_module(entry.get());
}

void track_warning(py::handle message, py::handle context) {
    vtx::check_str(message, "message");
    vtx::check_dict(context, "context", true);
    Ref<> enabled = global_ref(vtx::name<"_enabled">());
    if (!vtx::truthy(enabled.get())) return;
    PyObject* extra = callers_context(context);

    Ref<> entry = new_dict();
    put(entry.get(), "message", message.ptr());
    Ref<> status = text("warn");
    put(entry.get(), "status", status.get());
    put_common_fields(entry.get());

    Ref<> ctx = base_context(false);
    if (extra && PyDict_Update(ctx.get(), extra) < 0) throw py::error_already_set();
    put(entry.get(), "context", ctx.get());

    enqueue_via_module(entry.get());
}

// A forked child has no timer thread: the first entry it tracks starts its
// own chain. A chain that cannot start costs no entry (they go out with a
// full buffer or at shutdown), so its failure stays here.
void rearm_after_fork() {
    Shared& s = shared();
    if (!s.timer_lost) return;
    Ref<> enabled = global_ref(vtx::name<"_enabled">());
    if (!vtx::truthy(enabled.get())) return;
    s.timer_lost = false;
    vtx::exception_from([] {
        Ref<> start = global_ref(vtx::name<"_start_periodic_flush">());
        vtx::call(start);
    });
}

void enqueue(py::handle entry) {
    vtx::check_dict(entry, "entry");
    // Made JSON-safe now, so that one caller's odd value cannot cost the
    // other entries of its batch when the batch is encoded.
    Ref<> safe = json_safe(entry.ptr());

    Ref<> buffer = global_ref(vtx::name<"_buffer">());
    Ref<> lock = global_ref(vtx::name<"_buffer_lock">());
    Ref<> size;
    with_lock(lock.get(), [&] {
        if (PyList_Check(buffer.get())) {
            if (PyList_Append(buffer.get(), safe.get()) < 0) return false;
        } else if (!taken(PyObject_CallMethodOneArg(buffer.get(), vtx::name<"append">(), safe.get()))) {
            return false;
        }
        Py_ssize_t n = PyObject_Size(buffer.get());
        if (n < 0) return false;
        size = taken(PyLong_FromSsize_t(n));
        return size.get() != nullptr;
    });
    rearm_after_fork();
    Ref<> limit = global_ref(vtx::name<"MAX_BUFFER_SIZE">());
    int full = PyObject_RichCompareBool(size.get(), limit.get(), Py_GE);
    if (full < 0) throw py::error_already_set();
    if (full) {
        Ref<> flush = global_ref(vtx::name<"_flush">());
        vtx::call(flush);
    }
}

// ---------------------------------------------------------------------------
// A bound on the whole request
// ---------------------------------------------------------------------------

// The client's timeout bounds each network operation, not the request: an
// intake that trickles its answer a byte at a time holds the caller for as
// long as it likes. A watchdog thread shuts the request's connections down
// once the whole request has taken the timeout, and the post then fails like
// any other. It works on duplicates of the sockets, which stay open until
// the watchdog has ended, so it never touches a socket number reused
// meanwhile.
struct Watch {
    std::mutex mutex;  // guards the members below but `sockets`
    std::condition_variable wake;
    bool done = false;
    bool expired = false;
    std::vector<intptr_t> handles;
    std::vector<Ref<>> sockets;  // the duplicates; touched only with the GIL
};

void shut_down(intptr_t handle) { ::shutdown(static_cast<int>(handle), SHUT_RDWR); }

// The trace hook's event: a connection just opened gets watched through a
// duplicate of its socket.
void watch_connection(Watch& watch, py::handle event, py::handle info) {
    PyObject* e = event.ptr();
    if (!PyUnicode_Check(e) || PyUnicode_Tailmatch(e, vtx::name<"connect_tcp.complete">(), 0, PY_SSIZE_T_MAX, 1) != 1)
        return;
    // A connection without a socket to watch is bounded per operation only.
    vtx::exception_from([&] {
        Ref<> stream = Ref<>::steal(PyObject_GetItem(info.ptr(), vtx::name<"return_value">()));
        Ref<> socket = vtx::call_method(stream, vtx::name<"get_extra_info">(), {vtx::name<"socket">()});
        Ref<> copy = vtx::call_method(socket, vtx::name<"dup">());
        Ref<> fileno = vtx::call_method(copy, vtx::name<"fileno">());
        Py_ssize_t handle = PyNumber_AsSsize_t(fileno.get(), PyExc_OverflowError);
        if (handle == -1 && PyErr_Occurred()) throw py::error_already_set();
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.handles.push_back(handle);
        watch.sockets.push_back(std::move(copy));
        if (watch.expired) shut_down(handle);
    });
}

using Deadline = std::chrono::steady_clock::time_point;

class Watchdog {
public:
    explicit Watchdog(double seconds) : watch_(std::make_shared<Watch>()) {
        if (!(seconds < kLongest)) seconds = kLongest;  // also NaN
        deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds > 0 ? seconds : 0));
        try {
            thread_ = std::thread([watch = watch_, deadline = deadline_] {
                std::unique_lock<std::mutex> lock(watch->mutex);
                if (watch->wake.wait_until(lock, deadline, [&] { return watch->done; })) return;
                watch->expired = true;
                for (intptr_t handle : watch->handles) shut_down(handle);
            });
        } catch (const std::system_error&) {
            // no thread to spare: the post is bounded per operation only
        }
    }
    // No Python here: a thread the interpreter ends at exit unwinds through
    // this without the GIL, and its duplicates are then left to the process's end.
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Ends the watch once the request is over, and closes the duplicates.
    void finish() {
        stop();
        for (Ref<>& socket : watch_->sockets)
            if (!taken(PyObject_CallMethodNoArgs(socket.get(), vtx::name<"close">()))) PyErr_Clear();
        watch_->sockets.clear();
    }

    // The request's trace hook (called by the HTTP client on this thread):
    // every connection it opens is watched.
    Ref<> trace_hook() const {
        std::shared_ptr<Watch> watch = watch_;
        Ref<> hook = py::cpp_function(
            [watch](py::handle event, py::handle info) { watch_connection(*watch, event, info); }, py::name("trace"));
        return hook;
    }

    Deadline deadline() const { return deadline_; }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(watch_->mutex);
            watch_->done = true;
        }
        watch_->wake.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    static constexpr double kLongest = 86400.0;
    std::shared_ptr<Watch> watch_;
    Deadline deadline_;
    std::thread thread_;
};

// The client tries the addresses of the intake's host one by one, each with
// its own connect timeout, and the watchdog sees a socket only once it has
// connected: a host whose addresses all drop connections would hold a post
// for the timeout once per address. So every connect a post makes (announced
// by the interpreter's audit event, just before it starts) gets only what is
// left of the post's time, and none once that is spent.
thread_local const Deadline* connect_deadline = nullptr;

int bound_connect(const char* event, PyObject* args, void*) {
    if (!connect_deadline || std::strcmp(event, "socket.connect") != 0) return 0;
    double left = std::chrono::duration<double>(*connect_deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        PyErr_SetString(PyExc_TimeoutError, "timed out");  // what the socket says when its own timeout ends
        return -1;
    }
    PyObject* socket = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (!socket) return 0;
    // Plain C from here on: a C++ exception must not leave an audit hook.
    PyObject* timeout = PyObject_CallMethodNoArgs(socket, vtx::name<"gettimeout">());
    bool shorten = false;
    if (timeout) {
        double own = timeout == Py_None ? -1.0 : PyFloat_AsDouble(timeout);
        shorten = timeout == Py_None || own > left;
        Py_DECREF(timeout);
    }
    if (!PyErr_Occurred() && shorten) {
        PyObject* seconds = PyFloat_FromDouble(left);
        if (seconds) {
            PyObject* r = PyObject_CallMethodOneArg(socket, vtx::name<"settimeout">(), seconds);
            Py_DECREF(seconds);
            Py_XDECREF(r);
        }
    }
    if (!PyErr_Occurred()) return 0;
    // A socket whose timeout cannot be read or set connects with its own.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// Adds the hook, or gives what refused it when that is not an Exception (an
// exit request, an interrupt), for the caller to raise. Refused with an
// Exception, each connect is bounded by its own timeout only, as without it.
Ref<> install_connect_bound() {
    static bool installed = false;  // tried once: the hook stays for the process; it is inert off a post
    if (installed) return {};
    installed = true;
    Ref<> refusal = vtx::error_from([] {
        if (PySys_AddAuditHook(&bound_connect, nullptr) < 0) throw py::error_already_set();
    });
    if (refusal && vtx::is_exception(refusal)) return {};
    return refusal;
}

struct ConnectBound {
    explicit ConnectBound(const Deadline& deadline) : saved_(connect_deadline) { connect_deadline = &deadline; }
    ~ConnectBound() { connect_deadline = saved_; }
    ConnectBound(const ConnectBound&) = delete;
    ConnectBound& operator=(const ConnectBound&) = delete;

private:
    const Deadline* saved_;
};

// `with client_type(timeout=timeout) as client: client.post(url, json=batch, headers=...)`.
void post_with_client(PyObject* client_type, PyObject* timeout, PyObject* url, PyObject* batch,
                      const Watchdog& watchdog) {
    Ref<> manager = vtx::call(client_type, {timeout}, vtx::kwnames<"timeout">());
    PyObject* manager_type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
    Ref<> enter = vtx::attr_of(manager_type, vtx::name<"__enter__">());
    Ref<> exit = vtx::attr_of(manager_type, vtx::name<"__exit__">());
    Ref<> client = vtx::call(enter, {manager.get()});

    Ref<> headers = new_dict();
    vtx::put(headers, vtx::name<"Content-Type">(), vtx::name<"application/json">());
    Ref<> hook = watchdog.trace_hook();
    Ref<> extensions = new_dict();
    vtx::put(extensions, vtx::name<"trace">(), hook);
    Ref<> post = vtx::attr_of(client, vtx::name<"post">());
    Ref<> error = vtx::error_from([&] {
        // the response is not looked at: a refusal counts as delivered
        vtx::call(post, {url, batch, headers.get(), extensions.get()}, vtx::kwnames<"json", "headers", "extensions">());
    });
    if (!error) {
        vtx::call(exit, {manager.get(), Py_None, Py_None, Py_None});
        return;
    }
    Ref<> traceback = taken(PyException_GetTraceback(error.get()));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
    Ref<> suppressed = vtx::call(exit, {manager.get(), type, error.get(), traceback ? traceback.get() : Py_None});
    if (vtx::truthy(suppressed)) return;
    vtx::reraise(error);
}

// The post of one batch, the whole of it bounded by the same 5 seconds.
void post_batch(PyObject* url, PyObject* batch) {
    Ref<> httpx = global_ref(vtx::name<"httpx">());
    Ref<> client_type = vtx::attr_of(httpx, vtx::name<"Client">());
    Ref<> timeout = global_ref(vtx::name<"_POST_TIMEOUT_S">());
    double seconds = PyFloat_AsDouble(timeout.get());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    Watchdog watchdog(seconds);
    Deadline deadline = watchdog.deadline();
    Ref<> error = vtx::error_from([&] {
        ConnectBound bound(deadline);
        post_with_client(client_type.get(), timeout.get(), url, batch, watchdog);
    });
    watchdog.finish();
    if (error) vtx::reraise(error);
}

void flush() {
    FlushSlot slot;
    if (!slot.allowed) return;
    Ref<> buffer = global_ref(vtx::name<"_buffer">());
    Ref<> lock = global_ref(vtx::name<"_buffer_lock">());
    Ref<> limit = global_ref(vtx::name<"MAX_PAYLOAD_ITEMS">());
    Ref<> batch;
    with_lock(lock.get(), [&] {
        int has_entries = PyObject_IsTrue(buffer.get());
        if (has_entries <= 0) return has_entries == 0;
        Ref<> front = taken(PySlice_New(nullptr, limit.get(), nullptr));
        if (!front) return false;
        batch = taken(PyObject_GetItem(buffer.get(), front.get()));
        return batch && PyObject_DelItem(buffer.get(), front.get()) == 0;
    });
    if (!batch.get()) return;
    // Without an intake configured the batch is dropped, as a failed post would be.
    if (!intake_configured()) return;

    // The first post asks for the connect bound. A refusal that the caller
    // must see (an exit request, an interrupt) reaches it, and the batch goes
    // back to the front of the buffer for the next post, which goes without
    // the bound; a failure to put it back reaches the caller with the refusal
    // as its context.
    if (Ref<> refusal = install_connect_bound()) {
        {
            vtx::Handling handling(refusal);
            with_lock(lock.get(), [&] { return PySequence_SetSlice(buffer.get(), 0, 0, batch.get()) == 0; });
        }
        vtx::reraise(refusal);
    }

    // Best effort: on an Exception the batch is lost, without retry or message.
    vtx::exception_from([&] {
        Ref<> source = global_ref(vtx::name<"SOURCE">());
        Ref<> service = global_ref(vtx::name<"SERVICE">());
        Ref<> url = Ref<>::steal(PyUnicode_FromFormat("%s?dd-api-key=%s&ddsource=%S&service=%S",
                                                      shared().intake_url.c_str(), shared().intake_token.c_str(),
                                                      source.get(), service.get()));
        quiet_client_loggers();
        Posting posting_now;
        post_batch(url.get(), batch.get());
    });
}

void tick() {
    // Runs on the timer's own thread, where an escaping error would be printed.
    vtx::exception_from([] {
        FlushSlot slot;
        if (!slot.allowed) return;  // the process exits: the chain ends here
        Ref<> flush_fn = global_ref(vtx::name<"_flush">());
        vtx::call(flush_fn);
        Ref<> enabled = global_ref(vtx::name<"_enabled">());
        if (vtx::truthy(enabled.get()) && !exiting()) {
            Ref<> start = global_ref(vtx::name<"_start_periodic_flush">());
            vtx::call(start);
        }
    });
}

void start_periodic_flush() {
    shared().timer_lost = false;  // this process has a chain again
    Ref<> tick_fn = py::cpp_function(&tick, py::name("tick"));
    Ref<> threading = global_ref(vtx::name<"threading">());
    Ref<> timer_type = vtx::attr_of(threading, vtx::name<"Timer">());
    Ref<> interval = global_ref(vtx::name<"FLUSH_INTERVAL_S">());
    Ref<> timer = vtx::call(timer_type, {interval.get(), tick_fn.get()});
    vtx::set_global(vtx::name<"_flush_timer">(), timer);
    if (PyObject_SetAttr(timer.get(), vtx::name<"daemon">(), Py_True) < 0) throw py::error_already_set();
    vtx::call_method(timer, vtx::name<"start">());
}

void stop_periodic_flush() {
    Ref<> timer = global_ref(vtx::name<"_flush_timer">());
    if (timer.get() == Py_None) return;
    vtx::call_method(timer, vtx::name<"cancel">());
    vtx::set_global(vtx::name<"_flush_timer">(), Py_None);
}

void init() {
    Ref<> vantorix = vtx::import("vantorix");
    Ref<> version = vtx::from_import(vantorix, "__version__");
    vtx::set_global(vtx::name<"_version">(), version);
    Ref<> resolve = global_ref(vtx::name<"_resolve_environment">());
    Ref<> env = vtx::call(resolve);
    vtx::set_global(vtx::name<"_env">(), env);
    read_intake_config();
    register_exit_hook();
    vtx::set_global(vtx::name<"_enabled">(), Py_True);
    Ref<> start = global_ref(vtx::name<"_start_periodic_flush">());
    vtx::call(start);
}

void shutdown_tracking() {
    vtx::set_global(vtx::name<"_enabled">(), Py_False);
    Ref<> stop = global_ref(vtx::name<"_stop_periodic_flush">());
    vtx::call(stop);

    // Everything buffered now goes out, one batch per flush.
    Ref<> buffer = global_ref(vtx::name<"_buffer">());
    Ref<> lock = global_ref(vtx::name<"_buffer_lock">());
    Py_ssize_t pending = 0;
    with_lock(lock.get(), [&] {
        pending = PyObject_Size(buffer.get());
        return pending >= 0;
    });
    Ref<> limit = global_ref(vtx::name<"MAX_PAYLOAD_ITEMS">());
    Py_ssize_t per_batch = PyNumber_AsSsize_t(limit.get(), PyExc_OverflowError);
    if (per_batch == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (per_batch < 1) per_batch = 1;
    Py_ssize_t batches = pending == 0 ? 1 : (pending + per_batch - 1) / per_batch;
    for (Py_ssize_t i = 0; i < batches; ++i) {
        Ref<> flush_fn = global_ref(vtx::name<"_flush">());
        vtx::call(flush_fn);
    }
}

bool keep_record(py::handle) { return posting == 0; }

}  // namespace

VTX_MODULE(faultbeacon, m) {
    vtx::bind_module(m);
    register_fork_handlers();

    m.doc() =
        "Faultbeacon error tracking via HTTP Logs Intake API.\n"
        "\n"
        "Sends structured error logs directly to the logs intake API using a\n"
        "client token, with no agent process in between.\n";

    m.attr("platform") = vtx::import("platform");
    m.attr("socket") = vtx::import("socket");
    m.attr("sys") = vtx::import("sys");
    Ref<> threading = vtx::import("threading");
    m.attr("threading") = threading;
    m.attr("traceback") = vtx::import("traceback");
    m.attr("Any") = vtx::from_import("typing", "Any");
    m.attr("httpx") = vtx::import("httpx");

    m.attr("SERVICE") = "vantorix-server";
    m.attr("SOURCE") = "python";
    m.attr("FLUSH_INTERVAL_S") = 10;
    m.attr("MAX_BUFFER_SIZE") = 50;
    m.attr("MAX_PAYLOAD_ITEMS") = 50;
    m.attr("_POST_TIMEOUT_S") = 5.0;  // per network operation, and for a post as a whole

    m.attr("_enabled") = false;
    m.attr("_env") = "unknown";
    m.attr("_version") = "";
    m.attr("_buffer") = Ref<>::steal(PyList_New(0));
    m.attr("_buffer_lock") = vtx::call_method(threading, vtx::name<"Lock">());
    m.attr("_flush_timer") = vtx::none();

    Ref<> filter = py::cpp_function(&keep_record, py::name("keep_record"));
    quiet_filter = filter.release().ptr();

    vtx::def(m, "init", "()", "Initialize Faultbeacon error tracking.", &init);
    vtx::def(m, "shutdown", "()", "Shut down Faultbeacon error tracking, flushing remaining events.",
             &shutdown_tracking);
    vtx::def(m, "track_error", "(error, context=None)", "Track an error with Faultbeacon.", &track_error,
             py::arg("error"), py::arg("context") = vtx::none());
    vtx::def(m, "track_warning", "(message, context=None)", "Track a warning with Faultbeacon.", &track_warning,
             py::arg("message"), py::arg("context") = vtx::none());
    vtx::def(m, "_resolve_environment", "()", nullptr, &resolve_environment);
    vtx::def(m, "_normalize_error", "(error)", nullptr, &normalize_error, py::arg("error"));
    vtx::def(m, "_now_ms", "()", nullptr, &now_ms);
    vtx::def(m, "_enqueue", "(entry)", nullptr, &enqueue, py::arg("entry"));
    vtx::def(m, "_flush", "()", nullptr, &flush);
    vtx::def(m, "_start_periodic_flush", "()", nullptr, &start_periodic_flush);
    vtx::def(m, "_stop_periodic_flush", "()", nullptr, &stop_periodic_flush);
}
