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
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>

namespace {

namespace py = pybind11;
namespace fs = std::filesystem;
using vtx::NameView;
using vtx::NativeName;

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
    py::str filename = vtx::fs_text(path.native());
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
FsError read_file(const fs::path& path, std::string& buf) {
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
    vtx::rename_over(py::module_::import("os"), vtx::fs_text(temp.native()), target_path);
    vtx::without_gil([&] { vtx::remove_abandoned_in(target.parent_path(), is_temp_name); });
}

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------

py::object call_log(const char* level, const py::object& text) { return vtx::global("log")().attr(level)(text); }

// Names taken from the caller become one path component below the
// simulations directory: nothing that could step out of it or into another
// folder is accepted, and the check runs before anything is created.
void check_path_part(py::handle value, const char* what, bool is_folder) {
    if (!vtx::is_path_part(value, is_folder))
        vtx::raise_text(PyExc_ValueError, vtx::concat("Invalid ", what, ": ", py::repr(value)));
}

bool path_exists(py::handle path) { return vtx::truthy(path.attr("exists")()); }

// ---------------------------------------------------------------------------
// Identifier, paths, saving and loading
// ---------------------------------------------------------------------------

py::str compute_simulation_id(py::object component_name, py::object factory_name, py::object component_settings,
                              py::object model_parameters, py::object hyperparameters, py::object simulation_type) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    vtx::check_str(simulation_type, "simulation_type");

    py::dict identity;
    identity["component_name"] = component_name;
    identity["factory_name"] = factory_name;
    identity["component_settings"] = component_settings;
    identity["model_parameters"] = model_parameters;
    identity["hyperparameters"] = hyperparameters.attr("model_dump")();
    identity["simulation_type"] = simulation_type;
    py::object text = vtx::global("json").attr("dumps")(identity, py::arg("sort_keys") = true);

    py::object utf8 = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
    if (!utf8) throw py::error_already_set();
    py::object digest = vtx::global("hashlib").attr("sha256")(utf8).attr("digest")();
    if (!PyBytes_Check(digest.ptr()) || PyBytes_GET_SIZE(digest.ptr()) < 8)
        vtx::raise(PyExc_TypeError, "hashlib.sha256 gave no digest of 8 bytes or more");
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.ptr()));
    static const char hex[] = "0123456789abcdef";
    char out[16];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return py::str(out, 16);
}

py::object get_simulation_file_path(py::object simulation_type, py::object component_name, py::object simulation_id) {
    vtx::check_str(simulation_type, "simulation_type");
    vtx::check_str(component_name, "component_name");
    vtx::check_str(simulation_id, "simulation_id");
    check_path_part(simulation_type, "simulation type", true);
    check_path_part(component_name, "component name", false);
    check_path_part(simulation_id, "simulation ID", false);

    py::object type_dir = vtx::global("get_simulations_dir")() / simulation_type;
    type_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    PyObject* name = PyUnicode_FromFormat("%U_%U.json", component_name.ptr(), simulation_id.ptr());
    if (!name) throw py::error_already_set();
    py::str file_name = py::reinterpret_steal<py::str>(name);
    return type_dir / file_name;
}

py::object find_simulation_file(py::object simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    py::object root = vtx::global("get_simulations_dir")();
    if (!path_exists(root)) return py::none();

    // A name that the file system encoding cannot write matches no file.
    std::optional<NativeName> id = native_name(simulation_id);
    if (!id) return py::none();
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
    if (file.empty()) return py::none();
    return root / vtx::fs_text(folder) / vtx::fs_text(file);
}

py::object save_simulation_result(py::object component_name, py::object factory_name, py::object component_settings,
                                  py::object model_parameters, py::object hyperparameters, py::object simulation_type,
                                  py::object result, py::object wavelengths, py::object execution_time_seconds,
                                  py::object status, py::object error_message, py::object tessaly_version) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    vtx::check_list(wavelengths, "wavelengths");
    py::object seconds = vtx::to_float(execution_time_seconds, "execution_time_seconds");
    vtx::check_str(error_message, "error_message");
    vtx::check_str(tessaly_version, "tessaly_version");

    py::object simulation_id = vtx::global("_compute_simulation_id")(
        py::arg("component_name") = component_name, py::arg("factory_name") = factory_name,
        py::arg("component_settings") = component_settings, py::arg("model_parameters") = model_parameters,
        py::arg("hyperparameters") = hyperparameters, py::arg("simulation_type") = simulation_type);
    py::object file_path = vtx::global("get_simulation_file_path")(simulation_type, component_name, simulation_id);

    py::object tessaly_name = vtx::global("get_tessaly_name")();
    py::object simulation_date = vtx::global("datetime").attr("now")(vtx::global("UTC")).attr("isoformat")();
    py::object version = py::module_::import("vantorix.core.lazy").attr("unlazy")(vtx::global("__version__"));
    py::object record = vtx::global("StoredSimulationResult")(
        py::arg("component_name") = component_name, py::arg("factory_name") = factory_name,
        py::arg("component_settings") = component_settings, py::arg("model_parameters") = model_parameters,
        py::arg("hyperparameters") = hyperparameters, py::arg("simulation_type") = simulation_type,
        py::arg("simulation_id") = simulation_id, py::arg("tessaly_name") = tessaly_name,
        py::arg("tessaly_version") = tessaly_version, py::arg("simulation_date") = simulation_date,
        py::arg("vantorix_version") = py::str(version), py::arg("result") = result,
        py::arg("wavelengths") = wavelengths, py::arg("execution_time_seconds") = seconds, py::arg("status") = status,
        py::arg("error_message") = error_message);

    py::object orjson = vtx::global("orjson");
    // orjson recognises keyword names by identity with its interned names
    py::dict options;
    options[py::reinterpret_steal<py::str>(PyUnicode_InternFromString("option"))] = orjson.attr("OPT_INDENT_2");
    py::object data = orjson.attr("dumps")(record.attr("model_dump")(), **options);
    if (!PyBytes_Check(data.ptr())) vtx::raise(PyExc_TypeError, "orjson.dumps did not return bytes");
    std::string bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    NativeName tag = temp_tag(simulation_id);
    store_atomically(file_path, tag, bytes);

    call_log("debug", vtx::concat("Saved simulation result: ", file_path));
    return record;
}

py::object load_simulation_result(py::object simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    py::object path = vtx::global("_find_simulation_file")(simulation_id);
    if (path.is_none()) return py::none();
    fs::path file = vtx::fs_path(path);
    std::string buf;
    FsError err;
    if (path_exists(path)) {
        err = vtx::without_gil([&] { return read_file(file, buf); });
    } else {
        err = FsError::from_errno(ENOENT);
    }
    // Another thread or process may remove the file between finding and reading it.
    if (err.vanished()) {
        call_log("warning", vtx::concat("Simulation file not found: ", path));
        return py::none();
    }
    if (err) raise_os_error(err, file);
    py::bytes data(buf);
    py::object parsed = vtx::global("orjson").attr("loads")(data);
    return vtx::global("StoredSimulationResult").attr("model_validate")(parsed);
}

py::object find_simulation_result(py::object component_name, py::object factory_name, py::object component_settings,
                                  py::object model_parameters, py::object hyperparameters, py::object simulation_type) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    py::object simulation_id = vtx::global("_compute_simulation_id")(
        py::arg("component_name") = component_name, py::arg("factory_name") = factory_name,
        py::arg("component_settings") = component_settings, py::arg("model_parameters") = model_parameters,
        py::arg("hyperparameters") = hyperparameters, py::arg("simulation_type") = simulation_type);
    return vtx::global("load_simulation_result")(simulation_id);
}

// ---------------------------------------------------------------------------
// Listing, deletion, clearing
// ---------------------------------------------------------------------------

bool matches_filters(py::object result, py::object component_name, py::object factory_name, py::object tessaly_name,
                     py::object status) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    vtx::check_str(status, "status", true);
    const std::pair<const char*, py::handle> filters[] = {
        {"component_name", component_name},
        {"factory_name", factory_name},
        {"tessaly_name", tessaly_name},
        {"status", status},
    };
    for (const auto& [name, wanted] : filters) {
        if (wanted.is_none()) continue;
        if (vtx::compare(result.attr(name), wanted, Py_NE)) return false;
    }
    return true;
}

struct Listed {
    py::object record;
    py::object folder;  // the type folder as a path object
    fs::path path;      // the file
};

// Reads, parses, validates and filters every result file of the chosen type
// folders, in scan order. A file that fails any of this is skipped with a
// warning. With `leftovers`, the scanned folders' entries that may be
// temporary files of killed saves are collected there.
std::vector<Listed> scan_results(py::object component_name, py::object factory_name, py::object simulation_type,
                                 py::object tessaly_name, py::object status,
                                 std::vector<fs::path>* leftovers = nullptr) {
    if (!simulation_type.is_none()) check_path_part(simulation_type, "simulation type", true);

    std::vector<Listed> found;
    py::object root = vtx::global("get_simulations_dir")();
    if (!path_exists(root)) return found;

    std::vector<py::object> folders;
    if (simulation_type.is_none()) {
        std::vector<fs::directory_entry> entries = list_dir_or_raise(vtx::fs_path(root));
        std::vector<char> dirs(entries.size());
        vtx::without_gil([&] {
            for (size_t i = 0; i < entries.size(); ++i) dirs[i] = is_dir(entries[i]);
        });
        for (size_t i = 0; i < entries.size(); ++i)
            if (dirs[i]) folders.push_back(root / vtx::fs_text(entries[i].path().filename().native()));
    } else {
        folders.push_back(root / simulation_type);
    }

    std::string buf;
    for (const py::object& folder : folders) {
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
            try {
                FsError err = vtx::without_gil([&] { return read_file(entry.path(), buf); });
                if (err) raise_os_error(err, entry.path());
                // looked up per file: a failing binding is that file's failure
                py::object parsed = vtx::global("orjson").attr("loads")(py::bytes(buf));
                py::object record = vtx::global("StoredSimulationResult").attr("model_validate")(parsed);
                if (vtx::truthy(
                        vtx::global("_matches_filters")(record, component_name, factory_name, tessaly_name, status)))
                    found.push_back({std::move(record), folder, entry.path()});
            } catch (py::error_already_set& e) {
                if (!vtx::is_exception(e)) throw;
                call_log("warning", vtx::concat("Failed to parse simulation file: ", folder / vtx::fs_text(name)));
            }
        }
    }

    // Newest first; equal dates keep their scan order (a stable sort on "<"
    // alone, as Python's sorted(..., reverse=True) does).
    std::vector<py::object> dates;
    dates.reserve(found.size());
    for (const Listed& item : found) dates.push_back(item.record.attr("simulation_date"));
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

py::list list_simulation_results(py::object component_name, py::object factory_name, py::object simulation_type,
                                 py::object tessaly_name, py::object status) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(simulation_type, "simulation_type", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    vtx::check_str(status, "status", true);
    py::list out;
    for (Listed& item : scan_results(component_name, factory_name, simulation_type, tessaly_name, status))
        out.append(item.record);
    return out;
}

bool delete_simulation_result(py::object simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    py::object path = vtx::global("_find_simulation_file")(simulation_id);
    if (path.is_none()) return false;
    if (!path_exists(path)) return false;
    try {
        path.attr("unlink")();
    } catch (py::error_already_set& e) {
        // removed by another thread or process since it was found
        if (e.matches(PyExc_FileNotFoundError)) return false;
        throw;
    }
    call_log("debug", vtx::concat("Deleted simulation file: ", path));
    return true;
}

py::int_ clear_simulation_results(py::object component_name, py::object factory_name, py::object simulation_type,
                                  py::object tessaly_name) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(simulation_type, "simulation_type", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    std::vector<fs::path> leftovers;
    std::vector<Listed> listed = scan_results(component_name, factory_name, simulation_type, tessaly_name, py::none(),
                                              &leftovers);
    vtx::without_gil([&] {
        for (const fs::path& path : leftovers) vtx::remove_if_abandoned(path);
    });
    if (listed.empty()) return py::int_(0);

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
        call_log("debug",
                 vtx::concat("Deleted simulation file: ", item.folder / vtx::fs_text(item.path.filename().native())));
    }
    call_log("debug", py::str("Cleared " + std::to_string(count) + " simulation result(s)"));
    return py::int_(count);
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

    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("json") = py::module_::import("json");
    py::module_ datetime = py::module_::import("datetime");
    m.attr("UTC") = datetime.attr("UTC");
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ typing = py::module_::import("typing");
    m.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
    m.attr("Any") = typing.attr("Any");
    py::module_ models = py::module_::import("vantorix.models");
    m.attr("SimulationHyperparameters") = models.attr("SimulationHyperparameters");
    m.attr("SimulationStatus") = models.attr("SimulationStatus");
    m.attr("StoredSimulationResult") = models.attr("StoredSimulationResult");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("orjson") = lazy_import("orjson");
    m.attr("__version__") = lazy_import("vantorix", "__version__");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("get_tessaly_name") = lazy_import("vantorix.settings", "get_tessaly_name");
    m.attr("get_simulations_dir") = lazy_import("vantorix.settings", "get_simulations_dir");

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
             kListDoc, &list_simulation_results, py::kw_only(), py::arg("component_name") = py::none(),
             py::arg("factory_name") = py::none(), py::arg("simulation_type") = py::none(),
             py::arg("tessaly_name") = py::none(), py::arg("status") = py::none());
    vtx::def(m, "delete_simulation_result", "(simulation_id)", kDeleteDoc, &delete_simulation_result,
             py::arg("simulation_id"));
    vtx::def(m, "clear_simulation_results",
             "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None)", kClearDoc,
             &clear_simulation_results, py::kw_only(), py::arg("component_name") = py::none(),
             py::arg("factory_name") = py::none(), py::arg("simulation_type") = py::none(),
             py::arg("tessaly_name") = py::none());
}
