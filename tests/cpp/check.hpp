// A small test runner for the plain C++ pieces: TEST(name) registers a case,
// CHECK / CHECK_EQ report a failed expectation with its line and go on, so
// one run lists every failure. main() is in main.cpp.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vtx_test {

struct Case {
    const char* name;
    std::function<void()> body;
};

inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

inline int& failures() {
    static int count = 0;
    return count;
}

inline bool registered(const char* name, std::function<void()> body) {
    cases().push_back({name, std::move(body)});
    return true;
}

inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::cout << "  " << file << ":" << line << ": " << what << "\n";
}

// Values as the failure message shows them; a row's label says which row.
template <typename T>
std::string shown(const T& value) {
    std::ostringstream out;
    out.precision(17);
    if constexpr (std::is_same_v<T, bool>)
        out << (value ? "true" : "false");
    else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, char>)
        out << static_cast<int>(value);
    else
        out << value;
    return out.str();
}

}  // namespace vtx_test

#define VTX_JOIN2(a, b) a##b
#define VTX_JOIN(a, b) VTX_JOIN2(a, b)
#define TEST(name)                                                                                      \
    static void name();                                                                                 \
    [[maybe_unused]] static const bool VTX_JOIN(name, _registered) = vtx_test::registered(#name, name); \
    static void name()

#define CHECK(condition)                                                  \
    do {                                                                  \
        if (!(condition)) vtx_test::fail(__FILE__, __LINE__, #condition); \
    } while (0)

// `label` names the table row being checked ("" outside tables).
#define CHECK_EQ_AT(label, actual, expected)                                                                \
    do {                                                                                                    \
        const auto& vtx_a = (actual);                                                                       \
        const auto& vtx_e = (expected);                                                                     \
        if (!(vtx_a == vtx_e))                                                                              \
            vtx_test::fail(__FILE__, __LINE__,                                                              \
                           std::string(label) + (std::string(label).empty() ? "" : ": ") + #actual " is " + \
                               vtx_test::shown(vtx_a) + ", expected " + vtx_test::shown(vtx_e));            \
    } while (0)

#define CHECK_EQ(actual, expected) CHECK_EQ_AT("", actual, expected)
