// vantorix.core.resvault: simulation results kept as JSON files, one folder
// per simulation type, filed under an identifier hashed from what was
// simulated.
//
// Every call works on the folder tree afresh (there is no index). The parts
// that touch every file — directory scans, reading the files, hashing — are
// plain C++ with the GIL released; parsing and validation stay with orjson
// and the product's models.

#include "support/vtx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace {

namespace py = pybind11;
using vtx::global;

// ---------------------------------------------------------------------------
// SHA-256 (only the identity text goes through it; small and self-contained)
// ---------------------------------------------------------------------------

class Sha256 {
public:
    void update(const unsigned char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            block_[fill_++] = data[i];
            if (fill_ == 64) {
                compress();
                fill_ = 0;
            }
        }
        length_ += size;
    }

    std::array<unsigned char, 32> digest() {
        uint64_t bits = length_ * 8;
        unsigned char pad = 0x80;
        update(&pad, 1);
        unsigned char zero = 0;
        while (fill_ != 56) update(&zero, 1);
        for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<unsigned char>(bits >> (i * 8));
        compress();
        std::array<unsigned char, 32> out{};
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<unsigned char>(state_[i] >> (24 - j * 8));
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t(block_[i * 4]) << 24) | (uint32_t(block_[i * 4 + 1]) << 16) |
                   (uint32_t(block_[i * 4 + 2]) << 8) | uint32_t(block_[i * 4 + 3]);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t fill_ = 0;
    uint64_t length_ = 0;
};

// ---------------------------------------------------------------------------
// File system in C++: paths are the file system's bytes
// ---------------------------------------------------------------------------

// os.fsencode(os.fspath(path)).
std::string fs_bytes(py::handle path) {
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(out);
    return std::string(PyBytes_AS_STRING(out), static_cast<size_t>(PyBytes_GET_SIZE(out)));
}

// os.fsdecode(bytes).
py::str fs_text(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

[[noreturn]] void raise_os_error(int err, const std::string& path) {
    py::str filename = fs_text(path);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct DirEntry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN where the file system does not say
};

// The entries of `dir` in the order the file system lists them, without "."
// and "..". Runs without the GIL; returns 0 or the errno of the failure.
int read_dir(const std::string& dir, std::vector<DirEntry>& out) {
    DIR* handle = opendir(dir.c_str());
    if (!handle) return errno;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(handle);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        out.push_back({name, entry->d_type});
    }
    int err = errno;
    closedir(handle);
    return err;
}

// Path.is_dir(): follows symbolic links; anything that cannot be stat'ed is not a folder.
bool is_dir(const std::string& dir, const DirEntry& entry) {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
    struct stat st;
    return stat(join(dir, entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<DirEntry> list_dir_or_raise(const std::string& dir) {
    std::vector<DirEntry> entries;
    int err;
    {
        py::gil_scoped_release release;
        err = read_dir(dir, entries);
    }
    if (err) raise_os_error(err, dir);
    return entries;
}

// Reads a whole file into `buf`; returns 0 or the errno of the failure.
int read_file(const std::string& path, std::string& buf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    size_t hint = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    buf.resize(hint + 1);  // one byte more, so that EOF shows up in the same loop
    size_t used = 0;
    for (;;) {
        if (used == buf.size()) buf.resize(buf.size() * 2);
        ssize_t n = read(fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf.resize(used);
    return 0;
}

py::bytes read_bytes_or_raise(const std::string& path) {
    std::string buf;
    int err;
    {
        py::gil_scoped_release release;
        err = read_file(path, buf);
    }
    if (err) raise_os_error(err, path);
    return py::bytes(buf);
}

int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

std::string random_hex(size_t digits) {
    thread_local std::mt19937_64 engine(
        std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint64_t>(getpid()));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    uint64_t bits = engine();
    for (size_t i = 0; i < digits; ++i) {
        out.push_back(hex[bits & 15]);
        bits >>= 4;
    }
    return out;
}

// Writes `data` to a new hidden file next to `target` and flushes it to disk.
// The name never ends with ".json", so lookups and listings pass it by. Runs
// without the GIL; returns 0 or the errno, with `temp` naming the file.
int write_temp_file(const std::string& target, const std::string& tag, const std::string& data, std::string& temp) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0;; ++attempt) {
        temp = dir + "." + tag + "-" + random_hex(8) + ".tmp";
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            return errno;
        }
        int err = write_all(fd, data.data(), data.size());
        if (!err && fsync(fd) != 0) err = errno;
        if (close(fd) != 0 && !err) err = errno;
        if (err) unlink(temp.c_str());
        return err;
    }
}

// The identifier names the temporary file when it is a plain short word.
std::string temp_tag(py::handle simulation_id) {
    PyObject* p = simulation_id.ptr();
    if (PyUnicode_Check(p) && PyUnicode_IS_ASCII(p)) {
        std::string_view id(static_cast<const char*>(PyUnicode_DATA(p)), static_cast<size_t>(PyUnicode_GET_LENGTH(p)));
        bool plain = !id.empty() && id.size() <= 64 &&
                     std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        if (plain) return std::string(id);
    }
    return "result";
}

// A save either leaves the previous file or the complete new one: the bytes
// go to a temporary file in the same folder, which then replaces the target
// in one rename.
void store_atomically(py::handle target_path, const std::string& tag, const std::string& data) {
    std::string target = fs_bytes(target_path);
    std::string temp;
    int err;
    {
        py::gil_scoped_release release;
        err = write_temp_file(target, tag, data, temp);
    }
    if (err) raise_os_error(err, temp);
    try {
        py::module_::import("os").attr("replace")(fs_text(temp), target_path);
    } catch (py::error_already_set&) {
        unlink(temp.c_str());
        throw;
    }
}

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------

py::object call_log(const char* level, const py::object& text) { return global("log")().attr(level)(text); }

// prefix + str(value); paths may hold undecodable bytes (surrogate escapes),
// which a detour through UTF-8 would refuse.
py::str concat(const char* prefix, py::handle value) {
    PyObject* s = PyUnicode_FromFormat("%s%S", prefix, value.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

using vtx::truthy;

// Names taken from the caller become one path component below the
// simulations directory: nothing that could step out of it or into another
// folder is accepted, and the check runs before anything is created.
void check_path_part(py::handle value, const char* what, bool is_folder) {
    PyObject* s = value.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    bool bad = false;
    for (Py_UCS4 c : {U'/', U'\\', U'\0'}) {
        Py_ssize_t at = PyUnicode_FindChar(s, c, 0, size, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) bad = true;
    }
    if (is_folder && (size == 0 || PyUnicode_CompareWithASCIIString(s, ".") == 0 ||
                      PyUnicode_CompareWithASCIIString(s, "..") == 0))
        bad = true;
    if (bad) {
        PyErr_Format(PyExc_ValueError, "Invalid %s: %R", what, s);
        throw py::error_already_set();
    }
}

bool path_exists(py::handle path) { return truthy(path.attr("exists")()); }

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
    py::object text = global("json").attr("dumps")(identity, py::arg("sort_keys") = true);

    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(utf8), static_cast<size_t>(size));
    auto digest = sha.digest();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return py::str(out);
}

py::object get_simulation_file_path(py::object simulation_type, py::object component_name, py::object simulation_id) {
    vtx::check_str(simulation_type, "simulation_type");
    vtx::check_str(component_name, "component_name");
    vtx::check_str(simulation_id, "simulation_id");
    check_path_part(simulation_type, "simulation type", true);
    check_path_part(component_name, "component name", false);
    check_path_part(simulation_id, "simulation ID", false);

    py::object type_dir = global("get_simulations_dir")() / simulation_type;
    type_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    PyObject* name = PyUnicode_FromFormat("%U_%U.json", component_name.ptr(), simulation_id.ptr());
    if (!name) throw py::error_already_set();
    py::str file_name = py::reinterpret_steal<py::str>(name);
    return type_dir / file_name;
}

py::object find_simulation_file(py::object simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    py::object root = global("get_simulations_dir")();
    if (!path_exists(root)) return py::none();

    // A name that the file system encoding cannot write matches no file.
    PyObject* encoded = PyUnicode_EncodeFSDefault(simulation_id.ptr());
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    std::string suffix = "_" + std::string(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded)) + ".json";
    Py_DECREF(encoded);

    std::string root_bytes = fs_bytes(root);
    std::string folder, file;
    int err = 0;
    std::string failed;
    {
        py::gil_scoped_release release;
        std::vector<DirEntry> folders;
        err = read_dir(root_bytes, folders);
        if (err) failed = root_bytes;
        for (size_t i = 0; !err && i < folders.size() && file.empty(); ++i) {
            if (!is_dir(root_bytes, folders[i])) continue;
            std::string dir = join(root_bytes, folders[i].name);
            std::vector<DirEntry> files;
            if ((err = read_dir(dir, files)) != 0) {
                failed = dir;
                break;
            }
            for (const DirEntry& entry : files) {
                const std::string& name = entry.name;
                if (name.size() >= suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    folder = folders[i].name;
                    file = name;
                    break;
                }
            }
        }
    }
    if (err) raise_os_error(err, failed);
    if (file.empty()) return py::none();
    return root / fs_text(folder) / fs_text(file);
}

py::object save_simulation_result(py::object component_name, py::object factory_name, py::object component_settings,
                                  py::object model_parameters, py::object hyperparameters,
                                  py::object simulation_type, py::object result, py::object wavelengths,
                                  py::object execution_time_seconds, py::object status, py::object error_message,
                                  py::object tessaly_version) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    vtx::check_list(wavelengths, "wavelengths");
    py::object seconds = vtx::to_float(execution_time_seconds, "execution_time_seconds");
    vtx::check_str(error_message, "error_message");
    vtx::check_str(tessaly_version, "tessaly_version");

    py::object simulation_id = global("_compute_simulation_id")(
        py::arg("component_name") = component_name, py::arg("factory_name") = factory_name,
        py::arg("component_settings") = component_settings, py::arg("model_parameters") = model_parameters,
        py::arg("hyperparameters") = hyperparameters, py::arg("simulation_type") = simulation_type);
    py::object file_path = global("get_simulation_file_path")(simulation_type, component_name, simulation_id);

    py::object tessaly_name = global("get_tessaly_name")();
    py::object simulation_date = global("datetime").attr("now")(global("UTC")).attr("isoformat")();
    py::object version = py::module_::import("vantorix.core.lazy").attr("unlazy")(global("__version__"));
    py::object record = global("StoredSimulationResult")(
        py::arg("component_name") = component_name, py::arg("factory_name") = factory_name,
        py::arg("component_settings") = component_settings, py::arg("model_parameters") = model_parameters,
        py::arg("hyperparameters") = hyperparameters, py::arg("simulation_type") = simulation_type,
        py::arg("simulation_id") = simulation_id, py::arg("tessaly_name") = tessaly_name,
        py::arg("tessaly_version") = tessaly_version, py::arg("simulation_date") = simulation_date,
        py::arg("vantorix_version") = py::str(version), py::arg("result") = result,
        py::arg("wavelengths") = wavelengths, py::arg("execution_time_seconds") = seconds,
        py::arg("status") = status, py::arg("error_message") = error_message);

    py::object orjson = global("orjson");
    // orjson recognises keyword names by identity with its interned names
    py::dict options;
    options[py::reinterpret_steal<py::str>(PyUnicode_InternFromString("option"))] = orjson.attr("OPT_INDENT_2");
    py::object data = orjson.attr("dumps")(record.attr("model_dump")(), **options);
    if (!PyBytes_Check(data.ptr())) vtx::raise(PyExc_TypeError, "orjson.dumps did not return bytes");
    std::string bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    std::string tag = temp_tag(simulation_id);
    store_atomically(file_path, tag, bytes);

    call_log("debug", concat("Saved simulation result: ", file_path));
    return record;
}

py::object load_simulation_result(py::object simulation_id) {
    vtx::check_str(simulation_id, "simulation_id");
    py::object path = global("_find_simulation_file")(simulation_id);
    if (path.is_none()) return py::none();
    if (!path_exists(path)) {
        call_log("warning", concat("Simulation file not found: ", path));
        return py::none();
    }
    py::bytes data = read_bytes_or_raise(fs_bytes(path));
    py::object parsed = global("orjson").attr("loads")(data);
    return global("StoredSimulationResult").attr("model_validate")(parsed);
}

py::object find_simulation_result(py::object component_name, py::object factory_name, py::object component_settings,
                                  py::object model_parameters, py::object hyperparameters,
                                  py::object simulation_type) {
    vtx::check_str(component_name, "component_name");
    vtx::check_str(factory_name, "factory_name");
    vtx::check_dict(component_settings, "component_settings");
    vtx::check_dict(model_parameters, "model_parameters");
    py::object simulation_id = global("_compute_simulation_id")(
        py::arg("component_name") = component_name, py::arg("factory_name") = factory_name,
        py::arg("component_settings") = component_settings, py::arg("model_parameters") = model_parameters,
        py::arg("hyperparameters") = hyperparameters, py::arg("simulation_type") = simulation_type);
    return global("load_simulation_result")(simulation_id);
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
        py::object stored = result.attr(name);
        int differs = PyObject_RichCompareBool(stored.ptr(), wanted.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) return false;
    }
    return true;
}

struct Listed {
    py::object record;
    py::object folder;  // the type folder as a path object
    std::string path;   // the file, in file system bytes
    std::string name;   // its name, in file system bytes
};

// Reads, parses, validates and filters every result file of the chosen type
// folders, in scan order. A file that fails any of this is skipped with a
// warning.
std::vector<Listed> scan_results(py::object component_name, py::object factory_name, py::object simulation_type,
                                 py::object tessaly_name, py::object status) {
    if (!simulation_type.is_none()) check_path_part(simulation_type, "simulation type", true);

    std::vector<Listed> found;
    py::object root = global("get_simulations_dir")();
    if (!path_exists(root)) return found;

    std::vector<py::object> folders;
    if (simulation_type.is_none()) {
        std::string root_bytes = fs_bytes(root);
        std::vector<DirEntry> entries = list_dir_or_raise(root_bytes);
        std::vector<char> dirs(entries.size());
        {
            py::gil_scoped_release release;
            for (size_t i = 0; i < entries.size(); ++i) dirs[i] = is_dir(root_bytes, entries[i]);
        }
        for (size_t i = 0; i < entries.size(); ++i)
            if (dirs[i]) folders.push_back(root / fs_text(entries[i].name));
    } else {
        folders.push_back(root / simulation_type);
    }

    std::string buf;
    for (const py::object& folder : folders) {
        if (!path_exists(folder)) continue;
        std::string folder_bytes = fs_bytes(folder);
        std::vector<DirEntry> entries = list_dir_or_raise(folder_bytes);
        for (const DirEntry& entry : entries) {
            const std::string& name = entry.name;
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
            std::string path = join(folder_bytes, name);
            try {
                int err;
                {
                    py::gil_scoped_release release;
                    err = read_file(path, buf);
                }
                if (err) raise_os_error(err, path);
                // looked up per file: a failing binding is that file's failure
                py::object parsed = global("orjson").attr("loads")(py::bytes(buf));
                py::object record = global("StoredSimulationResult").attr("model_validate")(parsed);
                if (truthy(global("_matches_filters")(record, component_name, factory_name, tessaly_name, status)))
                    found.push_back({std::move(record), folder, std::move(path), name});
            } catch (py::error_already_set& e) {
                if (!vtx::is_exception(e)) throw;
                call_log("warning", concat("Failed to parse simulation file: ", folder / fs_text(name)));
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
    bool failed = false;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (failed) return false;
        int less = PyObject_RichCompareBool(dates[b].ptr(), dates[a].ptr(), Py_LT);
        if (less < 0) {
            failed = true;
            return false;
        }
        return less == 1;
    });
    if (failed) throw py::error_already_set();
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
    py::object path = global("_find_simulation_file")(simulation_id);
    if (path.is_none()) return false;
    if (!path_exists(path)) return false;
    path.attr("unlink")();
    call_log("debug", concat("Deleted simulation file: ", path));
    return true;
}

py::int_ clear_simulation_results(py::object component_name, py::object factory_name, py::object simulation_type,
                                  py::object tessaly_name) {
    vtx::check_str(component_name, "component_name", true);
    vtx::check_str(factory_name, "factory_name", true);
    vtx::check_str(simulation_type, "simulation_type", true);
    vtx::check_str(tessaly_name, "tessaly_name", true);
    std::vector<Listed> listed =
        scan_results(component_name, factory_name, simulation_type, tessaly_name, py::none());
    if (listed.empty()) return py::int_(0);

    // Exactly the files that were listed are removed, by their paths: the
    // identifier inside a file may point a fresh lookup somewhere else.
    size_t count = 0;
    for (const Listed& item : listed) {
        if (unlink(item.path.c_str()) != 0) {
            int err = errno;
            if (err == ENOENT || err == ENOTDIR) continue;  // gone since the listing
            raise_os_error(err, item.path);
        }
        ++count;
        call_log("debug", concat("Deleted simulation file: ", item.folder / fs_text(item.name)));
    }
    call_log("debug", py::str("Cleared " + std::to_string(count) + " simulation result(s)"));
    return py::int_(count);
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

const char* DOC_COMPUTE_ID = R"(Compute a deterministic hash-based ID for a simulation.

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

const char* DOC_FILE_PATH = R"(Get the file path for a simulation result.

The folder of the simulation type is created when missing.

Args:
    simulation_type: Type of simulation; names the folder.
    component_name: Name of the simulated component.
    simulation_id: ID of the simulation.

Returns:
    Path of the result file.)";

const char* DOC_FIND_FILE = R"(Find a simulation result file by its ID.

Args:
    simulation_id: ID of the simulation.

Returns:
    Path of the first matching file in any simulation type folder, or None.)";

const char* DOC_SAVE = R"(Save a simulation result to file.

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

const char* DOC_LOAD = R"(Load a simulation result by its ID.

Args:
    simulation_id: ID of the simulation.

Returns:
    The stored simulation result, or None if not found.)";

const char* DOC_FIND = R"(Find a cached simulation result by its identity fields.

Args:
    component_name: Name of the simulated component.
    factory_name: Name of the factory that made the component.
    component_settings: Settings of the component.
    model_parameters: Parameters of the simulation model.
    hyperparameters: Hyperparameters of the simulation.
    simulation_type: Type of simulation (e.g. "sporle", "femwell").

Returns:
    The stored simulation result, or None if not found.)";

const char* DOC_MATCHES = "Check if a result matches the given filters.";

const char* DOC_LIST = R"(List simulation results with optional filters.

Results are sorted by simulation date, newest first.

Args:
    component_name: Only results of this component.
    factory_name: Only results of this factory.
    simulation_type: Only results of this simulation type.
    tessaly_name: Only results made with this fabkit.
    status: Only results with this status.

Returns:
    List of the matching stored simulation results.)";

const char* DOC_DELETE = R"(Delete a simulation result by its ID.

Args:
    simulation_id: ID of the simulation.

Returns:
    True if a file was deleted, False if none was found.)";

const char* DOC_CLEAR = R"(Clear simulation results with optional filters.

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
             DOC_COMPUTE_ID, &compute_simulation_id, py::arg("component_name"), py::arg("factory_name"),
             py::arg("component_settings"), py::arg("model_parameters"), py::arg("hyperparameters"),
             py::arg("simulation_type"));
    vtx::def(m, "get_simulation_file_path", "(simulation_type, component_name, simulation_id)", DOC_FILE_PATH,
             &get_simulation_file_path, py::arg("simulation_type"), py::arg("component_name"),
             py::arg("simulation_id"));
    vtx::def(m, "_find_simulation_file", "(simulation_id)", DOC_FIND_FILE, &find_simulation_file,
             py::arg("simulation_id"));
    vtx::def(m, "save_simulation_result",
             "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
             "simulation_type, result, wavelengths, execution_time_seconds, status='success', error_message='', "
             "tessaly_version='')",
             DOC_SAVE, &save_simulation_result, py::kw_only(), py::arg("component_name"), py::arg("factory_name"),
             py::arg("component_settings"), py::arg("model_parameters"), py::arg("hyperparameters"),
             py::arg("simulation_type"), py::arg("result"), py::arg("wavelengths"),
             py::arg("execution_time_seconds"), py::arg("status") = "success", py::arg("error_message") = "",
             py::arg("tessaly_version") = "");
    vtx::def(m, "load_simulation_result", "(simulation_id)", DOC_LOAD, &load_simulation_result,
             py::arg("simulation_id"));
    vtx::def(m, "find_simulation_result",
             "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
             "simulation_type)",
             DOC_FIND, &find_simulation_result, py::kw_only(), py::arg("component_name"), py::arg("factory_name"),
             py::arg("component_settings"), py::arg("model_parameters"), py::arg("hyperparameters"),
             py::arg("simulation_type"));
    vtx::def(m, "_matches_filters", "(result, component_name, factory_name, tessaly_name, status)", DOC_MATCHES,
             &matches_filters, py::arg("result"), py::arg("component_name").none(true),
             py::arg("factory_name").none(true), py::arg("tessaly_name").none(true), py::arg("status").none(true));
    vtx::def(m, "list_simulation_results",
             "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None, status=None)",
             DOC_LIST, &list_simulation_results, py::kw_only(), py::arg("component_name") = py::none(),
             py::arg("factory_name") = py::none(), py::arg("simulation_type") = py::none(),
             py::arg("tessaly_name") = py::none(), py::arg("status") = py::none());
    vtx::def(m, "delete_simulation_result", "(simulation_id)", DOC_DELETE, &delete_simulation_result,
             py::arg("simulation_id"));
    vtx::def(m, "clear_simulation_results",
             "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None)", DOC_CLEAR,
             &clear_simulation_results, py::kw_only(), py::arg("component_name") = py::none(),
             py::arg("factory_name") = py::none(), py::arg("simulation_type") = py::none(),
             py::arg("tessaly_name") = py::none());
}
