// Runs every registered case; the last line counts them, as pytest's does.

#include "check.hpp"

#include <exception>

int main() {
    int passed = 0, failed = 0;
    for (const auto& c : vtx_test::cases()) {
        // A case counts as passed only if the shared failure count did not change while it ran, so
        // several failed checks still make one failed case.
        int before = vtx_test::failures();
        try {
            c.body();
        } catch (const std::exception& e) {
            vtx_test::fail(c.name, 0, std::string("threw ") + e.what());
        }
        if (vtx_test::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::cout << "FAILED " << c.name << "\n";
        }
    }
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    return failed ? 1 : 0;
}
