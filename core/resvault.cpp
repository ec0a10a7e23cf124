// vantorix.core.resvault: simulation results kept as JSON files, one folder
// per simulation type, filed under an identifier hashed from what was
// simulated.
//
// Every call works on the folder tree afresh (there is no index). The parts
// that touch every file (directory scans and reading the files) are plain
// C++ with the GIL released; parsing and validation stay with orjson and the
// product's models, hashing with hashlib.

#include "support/vtx.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>

namespace {

namespace py = pybind11;
namespace fs = std::filesystem;
using vtx::call_by_keyword;
using vtx::global;
using vtx::kw;
using vtx::NameView;
using vtx::NativeName;
using vtx::Ref;

// ---------------------------------------------------------------------------
// Paths between Python and C++
// ---------------------------------------------------------------------------

// A text as a native name; nullopt when the file system encoding cannot
// write it (no file can carry such a name).
std::optional<NativeName> native_name(py::handle text) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    NativeName out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return out;
}

bool ends_with(NameView name, NameView suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const NativeName kJson = fs::path(".json").native();
const NativeName kTmp = fs::path(".tmp").native();

// ---------------------------------------------------------------------------
// Failures as Python's OSError
// ---------------------------------------------------------------------------

// What a file operation reports: an errno value, a special file where a
// result file belongs, or a file too large to hold in memory.
struct FsError {
    enum Kind { None, Errno, NotRegular, NoMemory } kind = None;
    int code = 0;

    static FsError from_errno(int err) { return {err ? Errno : None, err}; }
    static FsError from(const std::error_code& ec) {
        if (!ec) return {};
        return {Errno, ec.value()};
    }
    explicit operator bool() const { return kind != None; }
    bool vanished() const { return kind == Errno && (code == ENOENT || code == ENOTDIR); }
};

[[noreturn]] void raise_os_error(const FsError& err, const fs::path& path) {
    Ref<> filename = vtx::fs_text(path.native());
    if (err.kind == FsError::NotRegular) vtx::raise_not_regular(filename);
    if (err.kind == FsError::NoMemory) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    vtx::raise_os_error(err.code, filename);
}

// ---------------------------------------------------------------------------
// Directory scans and file reads (no Python: they run without the GIL)
// ---------------------------------------------------------------------------

// Calls `visit` with each entry of `dir`, in the order the file system lists
// them, until it returns false.
template <typename Visit>
FsError scan_dir(const fs::path& dir, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (!visit(*it)) break;
    return FsError::from(ec);
}

// vtx::scan_names, its failure as an FsError. The lookup by identifier scans
// every name of the store: std::filesystem builds a full path object per
// entry, which made a lookup 1.7 times slower, so the names are read
// directly.
template <typename Visit>
FsError scan_names(const fs::path& dir, Visit&& visit) {
    return FsError::from_errno(vtx::scan_names(dir, visit));
}

// The entries of `dir` in the order the file system lists them.
FsError read_dir(const fs::path& dir, std::vector<fs::directory_entry>& out) {
    return scan_dir(dir, [&](const fs::directory_entry& entry) {
        out.push_back(entry);
        return true;
    });
}

// Path.is_dir(): follows symbolic links; anything that cannot be stat'ed is not a folder.
bool is_dir(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);
}

std::vector<fs::directory_entry> list_dir_or_raise(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    FsError err = vtx::without_gil([&] { return read_dir(dir, entries); });
    if (err) raise_os_error(err, dir);
    return entries;
}

// Thin layer over the descriptor calls; std::fstream cannot open without
// blocking.
int os_open(const fs::path& p, int flags) { return ::open(p.c_str(), flags | O_CLOEXEC); }
long long os_read(int fd, char* buf, size_t n) { return ::read(fd, buf, n); }
int os_close(int fd) { return ::close(fd); }
// A regular file's size; false for anything else.
bool regular_size(int fd, size_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    return true;
}
// Without O_NONBLOCK, opening a FIFO named like a result waits for a writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

// Reads a whole regular file into `buf`. Anything else (a FIFO, a device, a
// socket, a folder) is refused before the first read, so that no special
// file can hold the caller.
FsError read_file(const fs::path& path, std::vector<char>& buf) {
    int fd = os_open(path, kReadFlags);
    if (fd < 0) return FsError::from_errno(errno);
    size_t hint = 0;
    if (!regular_size(fd, hint)) {
        os_close(fd);
        return {FsError::NotRegular, 0};
    }
    // A buffer the size of the file may not fit: that is this file's failure,
    // reported like any other, and the descriptor is closed.
    size_t used = 0;
    try {
        buf.resize(hint + 1);  // one byte more, so that EOF shows up in the same loop
        for (;;) {
            if (used == buf.size()) buf.resize(buf.size() * 2);
            long long n = os_read(fd, buf.data() + used, buf.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                os_close(fd);
                return FsError::from_errno(err);
            }
            if (n == 0) break;
            used += static_cast<size_t>(n);
        }
    } catch (const std::bad_alloc&) {
        os_close(fd);
        return {FsError::NoMemory, 0};
    } catch (const std::length_error&) {
        os_close(fd);
        return {FsError::NoMemory, 0};
    }
    os_close(fd);
    buf.resize(used);
    return {};
}

// ---------------------------------------------------------------------------
// Saving without leaving a half-written result
// ---------------------------------------------------------------------------

// A save writes a hidden ".<tag>-<8 hex digits>.tmp" file beside its target
// and renames it into place (vtx::write_fresh, vtx::rename_over). The name
// never ends with ".json", so lookups and listings pass it by; saving into
// or clearing its folder removes it once abandoned.
bool is_temp_name(NameView name) {
    // "." + 1..64 letters or digits + "-" + 8 hex digits + ".tmp"
    if (name.size() < 1 + 1 + 1 + 8 + 4 || name.size() > 1 + 64 + 1 + 8 + 4 || name[0] != '.') return false;
    if (!ends_with(name, kTmp)) return false;
    size_t dash = name.size() - 4 - 8 - 1;
    if (name[dash] != '-' || !vtx::is_lower_hex(name.substr(dash + 1, 8))) return false;
    auto in = [](NativeName::value_type c, char lo, char hi) { return c >= lo && c <= hi; };
    for (size_t i = 1; i < dash; ++i)
        if (!in(name[i], '0', '9') && !in(name[i], 'a', 'z') && !in(name[i], 'A', 'Z')) return false;
    return true;
}

// The identifier names the temporary file when it is a plain short word.
NativeName temp_tag(py::handle simulation_id) {
    PyObject* p = simulation_id.ptr();
    if (PyUnicode_Check(p) && PyUnicode_IS_ASCII(p)) {
        std::string_view id(static_cast<const char*>(PyUnicode_DATA(p)), static_cast<size_t>(PyUnicode_GET_LENGTH(p)));
        bool plain = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        });
        if (plain) return NativeName(id.begin(), id.end());
    }
    return fs::path("result").native();
}

// A save either leaves the previous file or the complete new one: the bytes
// go to a temporary file in the same folder, which then replaces the target
// in one rename. Leftovers of killed saves in that folder go afterwards.
void store_atomically(py::handle target_path, const NativeName& tag, const std::string& data) {
    fs::path target = vtx::fs_path(target_path);
    fs::path temp;
    int err = vtx::without_gil([&] {
        const NativeName prefix = fs::path(".").native() + tag + fs::path("-").native();
        return vtx::write_fresh(
            target.parent_path(), 8, [&](const NativeName& hex) { return prefix + hex + kTmp; }, data, temp);
    });
    if (err) vtx::raise_os_error(err, vtx::fs_text(temp.native()));
    Ref<> os = vtx::import("os");
    Ref<> temp_text = vtx::fs_text(temp.native());
    vtx::rename_over(os, temp_text, target_path);
    vtx::without_gil([&] { vtx::remove_abandoned_in(target.parent_path(), is_temp_name); });
}

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------
//
// A thread the interpreter ends at exit is unwound wherever it next asks for
// the GIL, inside any call into Python: every object that lives across such
// a call is held in a Ref (which lets go only with the GIL), the calls take
// their arguments on the C stack, and no Python runs inside a catch block.

// `prefix` followed by str(value): log texts are made before the log call.
Ref<> text_of(const char* prefix, py::handle value) { return vtx::concat(prefix, value); }

// log().<level>(text)
void call_log(PyObject* level, py::handle text) {
    Ref<> logger = vtx::logger();
    vtx::call_method(logger, level, {text.ptr()});
}

// The module's `_compute_simulation_id` of what was simulated, read at call time.
Ref<> simulation_id_of(py::handle component_name, py::handle factory_name, py::handle component_settings,
                       py::handle model_parameters, py::handle hyperparameters, py::handle simulation_type) {
    return call_by_keyword(global<"_compute_simulation_id">(), kw<"component_name">(component_name),
                           kw<"factory_name">(factory_name), kw<"component_settings">(component_settings),
                           kw<"model_parameters">(model_parameters), kw<"hyperparameters">(hyperparameters),
                           kw<"simulation_type">(simulation_type));
}

// Names taken from the caller become one path component below the
// simulations directory: nothing that could step out of it or into another
// folder is accepted, and the check runs before anything is created.
void check_path_part(py::handle value, const char* what, bool is_folder) {
    if (!vtx::is_path_part(value, is_folder))
        vtx::raise_text(PyExc_ValueError, vtx::concat("Invalid ", what, ": ", vtx::repr_of(value)));
}

bool path_exists(py::handle path) { return vtx::truthy(vtx::call_method(path, vtx::name<"exists">())); }

// The bytes of one file as a Python object the parser reads in place: it
// owns them, so they stay valid for as long as anything holds a view of them.
struct FileBytes {
    PyObject_HEAD
    std::vector<char>* data;
};

int file_bytes_buffer(PyObject* self, Py_buffer* view, int flags) {
    static char nothing = 0;
    std::vector<char>& data = *reinterpret_cast<FileBytes*>(self)->data;
    return PyBuffer_FillInfo(view, self, data.empty() ? &nothing : data.data(), static_cast<Py_ssize_t>(data.size()), 1,
                             flags);
}

void file_bytes_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<FileBytes*>(self)->data;
    type->tp_free(self);
    Py_DECREF(type);
}

// The type, made once and kept for the process.
PyTypeObject* file_bytes_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(file_bytes_buffer)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(file_bytes_dealloc)},
                                      {0, nullptr}};
        static PyType_Spec spec = {"vantorix.core.resvault.FileBytes", static_cast<int>(sizeof(FileBytes)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return reinterpret_cast<PyTypeObject*>(Ref<>::steal(PyType_FromSpec(&spec)).release().ptr());
    }();
    return type;
}

// What the parser needs beyond its copy of the input for its error: the
// copy's header, and the small objects of the error made around it, each of
// which may need a fresh block of address space (a new arena of the object
// allocator, 1 MiB, or the heap grown elsewhere by at least 1 MiB when it
// cannot grow in place).
constexpr size_t kParserErrorSlack = size_t{2} << 20;

// The size of the text object the parser makes of `data` (UTF-8) for its
// error: one unit per character, of the width its widest character needs
// (one byte up to U+00FF, two up to U+FFFF, four beyond). Most files hold no
// character wider than a byte, and then their size is enough: the characters
// are counted only in a file that needs it.
size_t parser_copy_size(const std::vector<char>& data) {
    unsigned char widest = 0;  // the largest byte: a lead byte tells the width of its character
    for (char c : data) widest = std::max(widest, static_cast<unsigned char>(c));
    if (widest < 0xC4) return data.size() + kParserErrorSlack;
    size_t width = widest >= 0xF0 ? 4 : 2;
    size_t characters = 0;
    for (char c : data) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    size_t most = (SIZE_MAX - kParserErrorSlack) / width;
    return characters > most ? SIZE_MAX : characters * width + kParserErrorSlack;
}

// Whether `size` bytes of address space can be had now. Mapped and let go
// directly: a malloc of that size, once freed, would raise the allocator's
// threshold for mapping large blocks of their own, and the parser's copy
// would then come from the heap, which grows by more than the copy needs.
bool room_for(size_t size) {
    void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return false;
    ::munmap(room, size);
    return true;
}

// orjson.loads over the bytes read, handed over (moved out of `data`) rather
// than copied, so a file that fits in memory once is parsed without a second
// copy of ours. When a parse fails, the parser copies the whole input into
// its error as a text object without checking that the copy could be made
// (where it cannot, the process dies), so room for that copy is made sure of
// first: a file that leaves none is this file's MemoryError. The check
// reserves nothing: it holds where the address space is limited (RLIMIT_AS),
// and under memory overcommit it practically never fails.
//
// The parser also goes on when it cannot allocate a value it builds, and
// returns with the MemoryError set; the interpreter then raises SystemError
// with that MemoryError as its cause, which is this file's MemoryError too.
Ref<> parse_json(std::vector<char>& data) {
    if (!room_for(parser_copy_size(data))) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    PyTypeObject* type = file_bytes_type();
    Ref<> held = Ref<>::steal(type->tp_alloc(type, 0));
    auto* owned = new (std::nothrow) std::vector<char>(std::move(data));
    if (!owned) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    reinterpret_cast<FileBytes*>(held.ptr())->data = owned;
    Ref<> view = Ref<>::steal(PyMemoryView_FromObject(held.ptr()));
    Ref<> parsed;
    Ref<> error = vtx::error_from(
        [&] { parsed = vtx::call_method(global<"orjson">(), vtx::name<"loads">(), {view.get()}); });
    if (!error) return parsed;
    if (vtx::matches(error, PyExc_SystemError)) {
        if (PyObject* cause = PyException_GetCause(error.get())) {
            Ref<> held = Ref<>::steal(cause);
            if (vtx::matches(held, PyExc_MemoryError)) vtx::reraise(held);
        }
    }
    vtx::reraise(error);
}

// ---------------------------------------------------------------------------
// Identifier, paths, saving and loading
// ---------------------------------------------------------------------------

Ref<> compute_simulation_id(py::handle component_name, py::handle factory_name, py::handle component_settings,
                            py::handle model_parameters, py::handle hyperparameters, py::handle simulation_type) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    vtx::check_str(simulation_type, "simulation_type");

    Ref<> dumped = vtx::call_method(hyperparameters, vtx::name<"model_dump">());
    Ref<py::dict> identity;
    identity["component_name"] = component_name;
    identity["factory_name"] = factory_name;
    identity["component_settings"] = component_settings;
    identity["model_parameters"] = model_parameters;
    identity["hyperparameters"] = dumped;
    identity["simulation_type"] = simulation_type;
    Ref<> text = vtx::call_method(global<"json">(), vtx::name<"dumps">(), {identity.get(), Py_True},
                                  vtx::kwnames<"sort_keys">());

    Ref<> utf8 = Ref<>::steal(PyUnicode_AsUTF8String(text.ptr()));
    Ref<> hash = vtx::call_method(global<"hashlib">(), vtx::name<"sha256">(), {utf8.get()});
    Ref<> digest = vtx::call_method(hash, vtx::name<"digest">());
    if (!PyBytes_Check(digest.ptr()) || PyBytes_GET_SIZE(digest.ptr()) < 8)
        vtx::raise(PyExc_TypeError, "hashlib.sha256 gave no digest of 8 bytes or more");
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.ptr()));
    static const char hex[] = "0123456789abcdef";
    char out[16];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return Ref<>::steal(PyUnicode_FromStringAndSize(out, 16));
}

Ref<> get_simulation_file_path(py::handle simulation_type, py::handle component_name, py::handle simulation_id) {
    vtx::check_str(simulation_type, "simulation_type");
    vtx::check_str(component_name, "component_name");
    vtx::check_str(simulation_id, "simulation_id");
    check_path_part(simulation_type, "simulation type", true);
    check_path_part(component_name, "component name", false);
    check_path_part(simulation_id, "simulation ID", false);

    Ref<> root = vtx::call(global<"get_simulations_dir">());
    Ref<> type_dir = vtx::join_path(root, simulation_type);
    vtx::call_method(type_dir, vtx::name<"mkdir">(), {Py_True, Py_True}, vtx::kwnames<"parents", "exist_ok">());
    Ref<> file_name = Ref<>::steal(PyUnicode_FromFormat("%U_%U.json", component_name.ptr(), simulation_id.ptr()));
    return vtx::join_path(type_dir, file_name);
}

Ref<> find_simulation_file(py::handle simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    Ref<> root = vtx::call(global<"get_simulations_dir">());
    if (!path_exists(root)) return vtx::none();

    // A name that the file system encoding cannot write matches no file.
    std::optional<NativeName> id = native_name(simulation_id);
    if (!id) return vtx::none();
    NativeName suffix = fs::path("_").native() + *id + kJson;

    fs::path root_path = vtx::fs_path(root);
    NativeName folder, file;
    FsError err;
    fs::path failed;
    vtx::without_gil([&] {
        std::vector<fs::directory_entry> folders;
        err = read_dir(root_path, folders);
        if (err) failed = root_path;
        for (size_t i = 0; !err && i < folders.size() && file.empty(); ++i) {
            if (!is_dir(folders[i])) continue;
            err = scan_names(folders[i].path(), [&](NameView name) {
                if (!ends_with(name, suffix)) return true;
                folder = folders[i].path().filename().native();
                file = NativeName(name);
                return false;
            });
            if (err.vanished()) err = {};  // removed since the root was read: nothing to find there
            if (err) failed = folders[i].path();
        }
    });
    if (err) raise_os_error(err, failed);
    if (file.empty()) return vtx::none();
    Ref<> folder_name = vtx::fs_text(folder);
    Ref<> folder_path = vtx::join_path(root, folder_name);
    Ref<> file_name = vtx::fs_text(file);
    return vtx::join_path(folder_path, file_name);
}

Ref<> save_simulation_result(py::handle component_name, py::handle factory_name, py::handle component_settings,
                             py::handle model_parameters, py::handle hyperparameters, py::handle simulation_type,
                             py::handle result, py::handle wavelengths, py::handle execution_time_seconds,
                             py::handle status, py::handle error_message, py::handle tessaly_version) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    vtx::check_list(wavelengths, "wavelengths");
    Ref<> seconds = vtx::to_float(execution_time_seconds, "execution_time_seconds");
    vtx::check_str(error_message, "error_message");
    vtx::check_str(tessaly_version, "tessaly_version");

    Ref<> simulation_id = simulation_id_of(component_name, factory_name, component_settings, model_parameters,
                                           hyperparameters, simulation_type);
    Ref<> file_path = vtx::call(global<"get_simulation_file_path">(),
                                {simulation_type.ptr(), component_name.ptr(), simulation_id.ptr()});

    Ref<> tessaly_name = vtx::call(global<"get_tessaly_name">());
    Ref<> now = vtx::call_method(global<"datetime">(), vtx::name<"now">(), {global<"UTC">().get()});
    Ref<> simulation_date = vtx::call_method(now, vtx::name<"isoformat">());
    Ref<> lazy = vtx::import("vantorix.core.lazy");
    Ref<> version = vtx::call_method(lazy, vtx::name<"unlazy">(), {global<"__version__">().get()});
    Ref<> version_text = Ref<>::steal(PyObject_Str(version.ptr()));
    Ref<> record = call_by_keyword(
        global<"StoredSimulationResult">(), kw<"component_name">(component_name), kw<"factory_name">(factory_name),
        kw<"component_settings">(component_settings), kw<"model_parameters">(model_parameters),
        kw<"hyperparameters">(hyperparameters), kw<"simulation_type">(simulation_type),
        kw<"simulation_id">(simulation_id), kw<"tessaly_name">(tessaly_name), kw<"tessaly_version">(tessaly_version),
        kw<"simulation_date">(simulation_date), kw<"vantorix_version">(version_text), kw<"result">(result),
        kw<"wavelengths">(wavelengths), kw<"execution_time_seconds">(seconds), kw<"status">(status),
        kw<"error_message">(error_message));

    Ref<> orjson = global<"orjson">();
    Ref<> option = vtx::attr_of(orjson, vtx::name<"OPT_INDENT_2">());
    Ref<> content = vtx::call_method(record, vtx::name<"model_dump">());
    // orjson recognises keyword names by identity with its interned names
    Ref<> data = vtx::call_method(orjson, vtx::name<"dumps">(), {content.get(), option.get()},
                                  vtx::kwnames<"option">());
    if (!PyBytes_Check(data.ptr())) vtx::raise(PyExc_TypeError, "orjson.dumps did not return bytes");
    std::string bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    NativeName tag = temp_tag(simulation_id);
    store_atomically(file_path, tag, bytes);

    Ref<> text = text_of("Saved simulation result: ", file_path);
    call_log(vtx::name<"debug">(), text);
    return record;
}

Ref<> load_simulation_result(py::handle simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    Ref<> path = vtx::call(global<"_find_simulation_file">(), {simulation_id.ptr()});
    if (path.is_none()) return vtx::none();
    fs::path file = vtx::fs_path(path);
    std::vector<char> buf;
    FsError err;
    if (path_exists(path)) {
        err = vtx::without_gil([&] { return read_file(file, buf); });
    } else {
        err = FsError::from_errno(ENOENT);
    }
    // Another thread or process may remove the file between finding and reading it.
    if (err.vanished()) {
        Ref<> text = text_of("Simulation file not found: ", path);
        call_log(vtx::name<"warning">(), text);
        return vtx::none();
    }
    if (err) raise_os_error(err, file);
    Ref<> parsed = parse_json(buf);
    return vtx::call_method(global<"StoredSimulationResult">(), vtx::name<"model_validate">(), {parsed.get()});
}

Ref<> find_simulation_result(py::handle component_name, py::handle factory_name, py::handle component_settings,
                             py::handle model_parameters, py::handle hyperparameters, py::handle simulation_type) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    Ref<> simulation_id = simulation_id_of(component_name, factory_name, component_settings, model_parameters,
                                           hyperparameters, simulation_type);
    return vtx::call(global<"load_simulation_result">(), {simulation_id.get()});
}

// ---------------------------------------------------------------------------
// Listing, deletion, clearing
// ---------------------------------------------------------------------------

bool matches_filters(py::handle result, py::handle component_name, py::handle factory_name, py::handle tessaly_name,
                     py::handle status) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    vtx::check_str(status, "status", true);
    const std::pair<PyObject*, py::handle> filters[] = {
        {vtx::name<"component_name">(), component_name},
        {vtx::name<"factory_name">(), factory_name},
        {vtx::name<"tessaly_name">(), tessaly_name},
        {vtx::name<"status">(), status},
    };
    for (const auto& [name, wanted] : filters) {
        if (wanted.is_none()) continue;
        Ref<> value = vtx::attr_of(result, name);
        if (vtx::compare(value, wanted, Py_NE)) return false;
    }
    return true;
}

struct Listed {
    Ref<> record;
    Ref<> folder;   // the type folder as a path object
    fs::path path;  // the file
};

// Reads, parses, validates and filters every result file of the chosen type
// folders, in scan order. A file that fails any of this is skipped with a
// warning. With `leftovers`, the scanned folders' entries that may be
// temporary files of killed saves are collected there.
std::vector<Listed> scan_results(py::handle component_name, py::handle factory_name, py::handle simulation_type,
                                 py::handle tessaly_name, py::handle status,
                                 std::vector<fs::path>* leftovers = nullptr) {
    if (!simulation_type.is_none()) check_path_part(simulation_type, "simulation type", true);

    std::vector<Listed> found;
    Ref<> root = vtx::call(global<"get_simulations_dir">());
    if (!path_exists(root)) return found;

    std::vector<Ref<>> folders;
    if (simulation_type.is_none()) {
        std::vector<fs::directory_entry> entries = list_dir_or_raise(vtx::fs_path(root));
        std::vector<char> dirs(entries.size());
        vtx::without_gil([&] {
            for (size_t i = 0; i < entries.size(); ++i) dirs[i] = is_dir(entries[i]);
        });
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!dirs[i]) continue;
            Ref<> name = vtx::fs_text(entries[i].path().filename().native());
            folders.emplace_back(vtx::join_path(root, name));
        }
    } else {
        folders.emplace_back(vtx::join_path(root, simulation_type));
    }

    std::vector<char> buf;
    for (const Ref<>& folder : folders) {
        if (!path_exists(folder)) continue;
        fs::path folder_path = vtx::fs_path(folder);
        std::vector<fs::directory_entry> entries;
        FsError scan_err = vtx::without_gil([&] { return read_dir(folder_path, entries); });
        if (scan_err.vanished() && scan_err.code == ENOENT) continue;  // removed since it was found
        if (scan_err) raise_os_error(scan_err, folder_path);
        for (const fs::directory_entry& entry : entries) {
            NativeName name = entry.path().filename().native();
            if (!ends_with(name, kJson)) {
                if (leftovers && is_temp_name(name)) leftovers->push_back(entry.path());
                continue;
            }
            Ref<> error = vtx::exception_from([&] {
                FsError err = vtx::without_gil([&] { return read_file(entry.path(), buf); });
                if (err) raise_os_error(err, entry.path());
                // looked up per file: a failing binding is that file's failure
                Ref<> parsed = parse_json(buf);
                Ref<> record = vtx::call_method(global<"StoredSimulationResult">(), vtx::name<"model_validate">(),
                                                {parsed.get()});
                Ref<> matches = vtx::call(
                    global<"_matches_filters">(),
                    {record.get(), component_name.ptr(), factory_name.ptr(), tessaly_name.ptr(), status.ptr()});
                if (vtx::truthy(matches)) found.push_back({std::move(record), folder, entry.path()});
            });
            if (error) {
                Ref<> shown_name = vtx::fs_text(name);
                Ref<> file = vtx::join_path(folder, shown_name);
                Ref<> text = text_of("Failed to parse simulation file: ", file);
                call_log(vtx::name<"warning">(), text);
            }
        }
    }

    // Newest first; equal dates keep their scan order (a stable sort on "<"
    // alone, as Python's sorted(..., reverse=True) does).
    std::vector<Ref<>> dates;
    dates.reserve(found.size());
    for (const Listed& item : found) dates.push_back(vtx::attr_of(item.record, vtx::name<"simulation_date">()));
    std::vector<size_t> order(found.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // a failing comparison leaves the order unfinished and propagates
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return vtx::compare(dates[b], dates[a], Py_LT); });
    std::vector<Listed> sorted;
    sorted.reserve(found.size());
    for (size_t i : order) sorted.push_back(std::move(found[i]));
    return sorted;
}

Ref<py::list> list_simulation_results(py::handle component_name, py::handle factory_name, py::handle simulation_type,
                                      py::handle tessaly_name, py::handle status) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(simulation_type, "simulation_type", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    vtx::check_str(status, "status", true);
    std::vector<Listed> listed = scan_results(component_name, factory_name, simulation_type, tessaly_name, status);
    Ref<py::list> out = Ref<py::list>::steal(PyList_New(0));
    for (const Listed& item : listed) vtx::append(out, item.record);
    return out;
}

bool delete_simulation_result(py::handle simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    Ref<> path = vtx::call(global<"_find_simulation_file">(), {simulation_id.ptr()});
    if (path.is_none()) return false;
    if (!path_exists(path)) return false;
    Ref<> error = vtx::error_from([&] { vtx::call_method(path, vtx::name<"unlink">()); });
    // removed by another thread or process since it was found
    if (error && vtx::matches(error, PyExc_FileNotFoundError)) return false;
    if (error) vtx::reraise(error);
    Ref<> text = text_of("Deleted simulation file: ", path);
    call_log(vtx::name<"debug">(), text);
    return true;
}

Ref<> clear_simulation_results(py::handle component_name, py::handle factory_name, py::handle simulation_type,
                               py::handle tessaly_name) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(simulation_type, "simulation_type", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    std::vector<fs::path> leftovers;
    std::vector<Listed> listed = scan_results(component_name, factory_name, simulation_type, tessaly_name, Py_None,
                                              &leftovers);
    vtx::without_gil([&] {
        for (const fs::path& path : leftovers) vtx::remove_if_abandoned(path);
    });
    if (listed.empty()) return Ref<>::steal(PyLong_FromLong(0));

    // Exactly the files that were listed are removed, by their paths: the
    // identifier inside a file may point a fresh lookup somewhere else.
    size_t count = 0;
    for (const Listed& item : listed) {
        std::error_code ec;
        bool removed = fs::remove(item.path, ec);
        FsError err = FsError::from(ec);
        if (!removed && (!err || err.vanished())) continue;  // gone since the listing
        if (err) raise_os_error(err, item.path);
        ++count;
        Ref<> shown_name = vtx::fs_text(item.path.filename().native());
        Ref<> file = vtx::join_path(item.folder, shown_name);
        Ref<> text = text_of("Deleted simulation file: ", file);
        call_log(vtx::name<"debug">(), text);
    }
    Ref<> text = vtx::text("Cleared " + std::to_string(count) + " simulation result(s)");
    call_log(vtx::name<"debug">(), text);
    return Ref<>::steal(PyLong_FromSize_t(count));
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kComputeIdDoc = R"(Compute a deterministic hash-based ID for a simulation.

The ID depends only on the identity of the simulation: the same inputs always
give the same ID, whatever the key order of the mappings.

Args:
    component_name: Name of the simulated component.
    factory_name: Name of the factory that made the component.
    component_settings: Settings of the component.
    model_parameters: Parameters of the simulation model.
    hyperparameters: Hyperparameters of the simulation.
    simulation_type: Type of simulation (e.g. "sporle", "femwell").

Returns:
    The first 16 hexadecimal digits of the SHA-256 digest of the identity.)";

constexpr const char* kFilePathDoc = R"(Get the file path for a simulation result.

The folder of the simulation type is created when missing.

Args:
    simulation_type: Type of simulation; names the folder.
    component_name: Name of the simulated component.
    simulation_id: ID of the simulation.

Returns:
    Path of the result file.)";

constexpr const char* kFindFileDoc = R"(Find a simulation result file by its ID.

Args:
    simulation_id: ID of the simulation.

Returns:
    Path of the first matching file in any simulation type folder, or None.)";

constexpr const char* kSaveDoc = R"(Save a simulation result to file.

Args:
    component_name: Name of the simulated component.
    factory_name: Name of the factory that made the component.
    component_settings: Settings of the component.
    model_parameters: Parameters of the simulation model.
    hyperparameters: Hyperparameters of the simulation.
    simulation_type: Type of simulation (e.g. "sporle", "femwell").
    result: The serialized simulation result.
    wavelengths: Wavelengths of the simulation.
    execution_time_seconds: Time the simulation took, in seconds.
    status: Status of the simulation ("success" or "error").
    error_message: Error message when the simulation failed.
    tessaly_version: Version of the fabkit.

Returns:
    The stored simulation result.)";

constexpr const char* kLoadDoc = R"(Load a simulation result by its ID.

Args:
    simulation_id: ID of the simulation.

Returns:
    The stored simulation result, or None if not found.)";

constexpr const char* kFindDoc = R"(Find a cached simulation result by its identity fields.

Args:
    component_name: Name of the simulated component.
    factory_name: Name of the factory that made the component.
    component_settings: Settings of the component.
    model_parameters: Parameters of the simulation model.
    hyperparameters: Hyperparameters of the simulation.
    simulation_type: Type of simulation (e.g. "sporle", "femwell").

Returns:
    The stored simulation result, or None if not found.)";

constexpr const char* kMatchesDoc = "Check if a result matches the given filters.";

constexpr const char* kListDoc = R"(List simulation results with optional filters.

Results are sorted by simulation date, newest first.

Args:
    component_name: Only results of this component.
    factory_name: Only results of this factory.
    simulation_type: Only results of this simulation type.
    tessaly_name: Only results made with this fabkit.
    status: Only results with this status.

Returns:
    List of the matching stored simulation results.)";

constexpr const char* kDeleteDoc = R"(Delete a simulation result by its ID.

Args:
    simulation_id: ID of the simulation.

Returns:
    True if a file was deleted, False if none was found.)";

constexpr const char* kClearDoc = R"(Clear simulation results with optional filters.

Args:
    component_name: Only results of this component.
    factory_name: Only results of this factory.
    simulation_type: Only results of this simulation type.
    tessaly_name: Only results made with this fabkit.

Returns:
    Number of results deleted.)";

}  // namespace

VTX_MODULE(resvault, m) {
    vtx::bind_module(m);
    m.doc() = "Store, find, list and delete simulation results.";

    m.attr("hashlib") = vtx::import("hashlib");
    m.attr("json") = vtx::import("json");
    m.attr("UTC") = vtx::from_import("datetime", "UTC");
    m.attr("datetime") = vtx::from_import("datetime", "datetime");
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    m.attr("TYPE_CHECKING") = vtx::from_import("typing", "TYPE_CHECKING");
    m.attr("Any") = vtx::from_import("typing", "Any");
    m.attr("SimulationHyperparameters") = vtx::from_import("vantorix.models", "SimulationHyperparameters");
    m.attr("SimulationStatus") = vtx::from_import("vantorix.models", "SimulationStatus");
    m.attr("StoredSimulationResult") = vtx::from_import("vantorix.models", "StoredSimulationResult");

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("orjson") = vtx::lazy_import("orjson");
    m.attr("__version__") = vtx::lazy_import("vantorix", "__version__");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");
    m.attr("get_tessaly_name") = vtx::lazy_import("vantorix.settings", "get_tessaly_name");
    m.attr("get_simulations_dir") = vtx::lazy_import("vantorix.settings", "get_simulations_dir");

    vtx::def(m, "_compute_simulation_id",
             "(component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type)",
             kComputeIdDoc, &compute_simulation_id, py::arg("component_name"), py::arg("factory_name"),
             py::arg("component_settings"), py::arg("model_parameters"), py::arg("hyperparameters"),
             py::arg("simulation_type"));
    vtx::def(m, "get_simulation_file_path", "(simulation_type, component_name, simulation_id)", kFilePathDoc,
             &get_simulation_file_path, py::arg("simulation_type"), py::arg("component_name"),
             py::arg("simulation_id"));
    vtx::def(m, "_find_simulation_file", "(simulation_id)", kFindFileDoc, &find_simulation_file,
             py::arg("simulation_id"));
    vtx::def(m, "save_simulation_result",
             "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
             "simulation_type, result, wavelengths, execution_time_seconds, status='success', error_message='', "
             "tessaly_version='')",
             kSaveDoc, &save_simulation_result, py::kw_only(), py::arg("component_name"), py::arg("factory_name"),
             py::arg("component_settings"), py::arg("model_parameters"), py::arg("hyperparameters"),
             py::arg("simulation_type"), py::arg("result"), py::arg("wavelengths"), py::arg("execution_time_seconds"),
             py::arg("status") = "success", py::arg("error_message") = "", py::arg("tessaly_version") = "");
    vtx::def(m, "load_simulation_result", "(simulation_id)", kLoadDoc, &load_simulation_result,
             py::arg("simulation_id"));
    vtx::def(m, "find_simulation_result",
             "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
             "simulation_type)",
             kFindDoc, &find_simulation_result, py::kw_only(), py::arg("component_name"), py::arg("factory_name"),
             py::arg("component_settings"), py::arg("model_parameters"), py::arg("hyperparameters"),
             py::arg("simulation_type"));
    vtx::def(m, "_matches_filters", "(result, component_name, factory_name, tessaly_name, status)", kMatchesDoc,
             &matches_filters, py::arg("result"), py::arg("component_name").none(true),
             py::arg("factory_name").none(true), py::arg("tessaly_name").none(true), py::arg("status").none(true));
    vtx::def(m, "list_simulation_results",
             "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None, status=None)",
             kListDoc, &list_simulation_results, py::kw_only(), py::arg("component_name") = vtx::none(),
             py::arg("factory_name") = vtx::none(), py::arg("simulation_type") = vtx::none(),
             py::arg("tessaly_name") = vtx::none(), py::arg("status") = vtx::none());
    vtx::def(m, "delete_simulation_result", "(simulation_id)", kDeleteDoc, &delete_simulation_result,
             py::arg("simulation_id"));
    vtx::def(m, "clear_simulation_results",
             "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None)", kClearDoc,
             &clear_simulation_results, py::kw_only(), py::arg("component_name") = vtx::none(),
             py::arg("factory_name") = vtx::none(), py::arg("simulation_type") = vtx::none(),
             py::arg("tessaly_name") = vtx::none());
}
