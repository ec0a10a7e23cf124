// Support layer: Files written beside their target and renamed over it, the
// sweep of what a killed writer left, and OS errors as Python's OSError.
// Part of vtx.hpp (include that); everything here has internal linkage.
//
// A file that readers must see whole (a result, a cache) is written under a
// fresh name in its target's folder and renamed over the target: readers see
// the old file or the new one, never part of either. The new file's data is
// flushed to the disk (fsync) before the rename, always: otherwise the rename
// can reach the disk before the data, and a crash leaves an empty or partial
// file under the target's name, the very thing the rename is there to
// prevent. The folder itself is not flushed: after a crash the target may
// still be the old file, but whole.
//
// Each module names its temporary files its own way; it passes the name it
// makes and the matcher that recognises it, so the names on disk are the
// module's. A process killed between creating and renaming leaves its file
// behind; a sweep removes those untouched for kAbandonedAfter.
#pragma once

#include "support/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {
namespace {

// File names as the file system holds them (bytes, not text).
using NativeName = std::filesystem::path::string_type;
using NameView = std::basic_string_view<NativeName::value_type>;

// ---------------------------------------------------------------------------
// OS errors as Python's OSError
// ---------------------------------------------------------------------------

// OSError for `err` (the subclass Python picks: FileNotFoundError, ...) with
// its filename, and a second one for a call on two paths (a rename).
[[noreturn]] inline void raise_os_error(int err, py::handle filename, py::handle filename2 = py::handle()) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename.ptr(), filename2.ptr());
    throw py::error_already_set();
}

// A FIFO or device where a regular file belongs: reading it could block
// forever, so it is refused before the first read.
[[noreturn]] inline void raise_not_regular(py::handle filename) {
    raise_text(PyExc_OSError, concat("Not a regular file: ", py::repr(filename)));
}

// ---------------------------------------------------------------------------
// Folder scans (no Python: they run without the GIL)
// ---------------------------------------------------------------------------

// Calls `visit` with the name of each entry of `dir` (without "." and ".."),
// in listing order, until it returns false. Returns 0 or the errno value.
// Names are read directly: std::filesystem builds a full path per entry.
template <typename Visit>
int scan_names(const std::filesystem::path& dir, Visit&& visit) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return errno;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(handle);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (!visit(NameView(name))) {
            errno = 0;
            break;
        }
    }
    int err = errno;
    ::closedir(handle);
    return err;
}

// ---------------------------------------------------------------------------
// Fresh files beside a target
// ---------------------------------------------------------------------------

// What a save killed before its rename leaves behind is nobody's once it has
// not been written to for this long.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

// `digits` (at most 16) random lowercase hexadecimal digits.
inline NativeName random_hex(size_t digits) {
    std::random_device device;
    uint64_t bits = (uint64_t(device()) << 32) ^ device() ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    static const char hex[] = "0123456789abcdef";
    NativeName out;
    for (size_t i = 0; i < digits; ++i) {
        out.push_back(static_cast<NativeName::value_type>(hex[bits & 15]));
        bits >>= 4;
    }
    return out;
}

// Whether `text` is all lowercase hexadecimal digits, as random_hex makes them.
inline bool is_lower_hex(NameView text) {
    for (auto c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Creates a new file in `dir` named `name(random_hex(digits))`, exclusively:
// never an existing file, nor a link's target. Sets `path` and `fd` (open for
// writing); returns 0 or the errno value. No Python.
template <typename Name>
int create_fresh(const std::filesystem::path& dir, size_t digits, Name&& name, std::filesystem::path& path, int& fd) {
    for (int attempt = 0;; ++attempt) {
        path = dir / name(random_hex(digits));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return 0;
        if (errno != EEXIST || attempt >= 100) return errno;
    }
}

inline int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Flushes `fd`'s data to the disk and closes it; 0 or the first errno value.
inline int sync_and_close(int fd) noexcept {
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

// The same for a file someone else wrote by its path.
inline int sync_path(const std::filesystem::path& path) noexcept {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    return sync_and_close(fd);
}

// A fresh file in `dir` (see create_fresh) holding `data`, on the disk.
// Nothing is left behind on failure. Returns 0 or the errno value; `path`
// names the file (or the one that failed). No Python.
template <typename Name>
int write_fresh(const std::filesystem::path& dir, size_t digits, Name&& name, std::string_view data,
                std::filesystem::path& path) {
    int fd = -1;
    if (int err = create_fresh(dir, digits, name, path, fd)) return err;
    if (int err = write_all(fd, data.data(), data.size())) {
        ::close(fd);
        ::unlink(path.c_str());
        return err;
    }
    int err = sync_and_close(fd);
    if (err) ::unlink(path.c_str());
    return err;
}

// ---------------------------------------------------------------------------
// Replacing the target
// ---------------------------------------------------------------------------

// `os.replace(temp, target)` through the caller's `os` (read like any module
// name), so the finished file takes the target's name in one step. On any
// failure, an interrupt included, `temp` is removed and the error goes on; a
// thread the interpreter ends at exit leaves it to the sweep.
VTX_CATCHES_FORCED_UNWIND inline void rename_over(py::handle os, py::handle temp, py::handle target) {
    std::filesystem::path native = fs_path(temp);
    const char* file = native.c_str();  // removed in a handler: nothing to build there
    try {
        call_method(os, name<"replace">(), {temp.ptr(), target.ptr()});
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ::unlink(file);
        throw;
    }
}

// Runs `write`, which fills the fresh file `temp` by its path, flushes the
// file to the disk and renames it over `target` (rename_over). On any failure
// on the way `temp` is removed and the error goes on (as in rename_over).
template <typename Write>
VTX_CATCHES_FORCED_UNWIND void write_then_rename(py::handle os, py::handle temp, py::handle target, Write&& write) {
    std::filesystem::path native = fs_path(temp);
    const char* file = native.c_str();  // removed in a handler: nothing to build there
    try {
        write();
        int err = without_gil([&] { return sync_path(native); });
        if (err) raise_os_error(err, temp);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ::unlink(file);
        throw;
    }
    rename_over(os, temp, target);
}

// ---------------------------------------------------------------------------
// Sweeping what killed writers left
// ---------------------------------------------------------------------------

// Removes `path` if it is a regular file (not a link, not a folder) nobody
// has written to for kAbandonedAfter. Best effort and silent: what cannot go
// now goes at a later sweep. No Python.
inline void remove_if_abandoned(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    using namespace std::chrono;
    auto since_epoch = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    if (system_clock::time_point(duration_cast<system_clock::duration>(since_epoch)) >
        system_clock::now() - kAbandonedAfter)
        return;
    ::unlink(path.c_str());
}

// Removes the abandoned files of `dir` whose names `matches` accepts. No
// Python: run it without the GIL.
template <typename Matches>
void remove_abandoned_in(const std::filesystem::path& dir, Matches&& matches) {
    std::vector<NativeName> names;
    scan_names(dir, [&](NameView name) {
        if (matches(name)) names.emplace_back(name);
        return true;
    });
    for (const NativeName& name : names) remove_if_abandoned(dir / name);
}

}  // namespace
}  // namespace vtx
