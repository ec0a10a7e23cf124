// Fuzzing spatiora's byte readers: the GDS placement reader and the hull
// readers of a polygon's text and binary forms (libFuzzer, built with
// AddressSanitizer and UndefinedBehaviorSanitizer by `make fuzz`).
//
// Each input is one of:
// - raw bytes as a GDS stream: whatever the reader accepts, written again by
//   tests/cpp/gds_writer.hpp, must read back the same;
// - a library generated from the input, written and read back: the reader
//   gives exactly what was written;
// - such a library with bytes changed, dropped or repeated, as raw bytes;
// - a polygon generated from the input, in both forms: both readers give its
//   hull;
// - raw bytes as either hull form: refused or read, never a crash.
// A crash, a sanitizer report, a hang or a failed comparison is a finding.
//
//     build/fuzz/fuzz_gds_bytes -max_total_time=60 -timeout=20 -artifact_prefix=build/fuzz/

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "gds_writer.hpp"
#include "spatiora/gds_bytes.hpp"

using namespace gds_writer;
using spatiora::GdsPlacement;
using spatiora::GdsPlacements;

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

// The library a reader's result describes, to be written again; empty when
// a value has no exact GDS real (a denormal mantissa read from raw bytes).
bool library_of(const GdsPlacements& read, std::vector<Structure>& out) {
    for (const auto& [id, structure] : read.structures) {
        Structure s{read.names.at(id), {}};
        for (const auto& p : structure.placements) {
            if (!representable(p.angle) || !representable(p.mag)) return false;
            s.placements.emplace_back(read.names.at(p.child), p);
        }
        out.push_back(std::move(s));
    }
    return true;
}

void raw_stream(const std::string& bytes) {
    GdsPlacements read;
    if (!spatiora::read_placements(bytes, read)) return;
    std::vector<Structure> structures;
    if (!library_of(read, structures)) return;
    GdsPlacements again;
    if (!spatiora::read_placements(library(structures), again))
        finding("a library read once is refused when written again");
    std::string difference = compare(again, structures);
    if (!difference.empty()) finding("a library read once reads back otherwise: " + difference);
}

double real_from(FuzzedDataProvider& fdp) {
    double v = 0;
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: v = 90.0 * fdp.ConsumeIntegralInRange<int>(-1, 4); break;
        case 1: v = fdp.ConsumeFloatingPointInRange<double>(-720.0, 720.0); break;
        case 2: v = fdp.ConsumeFloatingPointInRange<double>(1e-6, 1e6); break;
        default: v = fdp.ConsumeFloatingPoint<double>(); break;
    }
    return representable(v) ? v : 1.0;
}

std::string name_from(FuzzedDataProvider& fdp) {
    std::string name = fdp.ConsumeRandomLengthString(40);
    while (!name.empty() && name.back() == '\0') name.pop_back();  // GDS pads names with NULs
    return name;
}

std::vector<Structure> library_from(FuzzedDataProvider& fdp) {
    std::vector<Structure> structures;
    std::vector<std::string> names;
    size_t count = fdp.ConsumeIntegralInRange<size_t>(1, 6);
    for (size_t k = 0; k < count; ++k) {
        std::string name = name_from(fdp);
        bool taken = false;
        for (const auto& other : names) taken = taken || other == name;
        if (!taken) names.push_back(name);
    }
    for (const auto& name : names) {
        Structure s{name, {}};
        size_t placements = fdp.ConsumeIntegralInRange<size_t>(0, 8);
        for (size_t k = 0; k < placements && fdp.remaining_bytes(); ++k) {
            GdsPlacement p;
            p.array = fdp.ConsumeBool();
            p.mirror = fdp.ConsumeBool();
            p.complex = fdp.ConsumeBool();
            if (p.complex) {
                p.angle = real_from(fdp);
                p.mag = real_from(fdp);
            } else {
                p.quarter = fdp.ConsumeIntegralInRange<int>(0, 3);
            }
            p.dx = fdp.ConsumeIntegral<int32_t>();
            p.dy = fdp.ConsumeIntegral<int32_t>();
            if (p.array) {
                p.cols = fdp.ConsumeIntegral<uint16_t>();
                p.rows = fdp.ConsumeIntegral<uint16_t>();
                p.x1 = fdp.ConsumeIntegral<int32_t>();
                p.y1 = fdp.ConsumeIntegral<int32_t>();
                p.x2 = fdp.ConsumeIntegral<int32_t>();
                p.y2 = fdp.ConsumeIntegral<int32_t>();
            }
            const std::string& child = fdp.ConsumeBool()
                                           ? names[fdp.ConsumeIntegralInRange<size_t>(0, names.size() - 1)]
                                           : name_from(fdp);
            s.placements.emplace_back(child, p);
        }
        structures.push_back(std::move(s));
    }
    return structures;
}

void generated_library(FuzzedDataProvider& fdp) {
    std::vector<Structure> structures = library_from(fdp);
    GdsPlacements read;
    if (!spatiora::read_placements(library(structures), read)) finding("a written library is refused");
    std::string difference = compare(read, structures);
    if (!difference.empty()) finding("a written library reads back otherwise: " + difference);
}

// A written library with bytes changed, dropped or repeated: raw streams
// that reach into structures and placements.
void damaged_library(FuzzedDataProvider& fdp) {
    std::string bytes = library(library_from(fdp));
    size_t edits = fdp.ConsumeIntegralInRange<size_t>(1, 8);
    for (size_t k = 0; k < edits && !bytes.empty(); ++k) {
        size_t at = fdp.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1);
        size_t length = fdp.ConsumeIntegralInRange<size_t>(1, 16);
        switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: bytes[at] = static_cast<char>(fdp.ConsumeIntegral<uint8_t>()); break;
            case 1: bytes.erase(at, length); break;
            default: bytes.insert(at, bytes.substr(at, length)); break;
        }
    }
    raw_stream(bytes);
}

void generated_polygon(FuzzedDataProvider& fdp) {
    // Coordinates as KLayout's integer polygons hold them: 32 bits.
    Contours contours(fdp.ConsumeIntegralInRange<size_t>(1, 4));
    for (auto& contour : contours) {
        size_t points = fdp.ConsumeIntegralInRange<size_t>(contours.size() > 1 ? 3 : 0, 64);
        for (size_t k = 0; k < 2 * points; ++k) contour.push_back(fdp.ConsumeIntegral<int32_t>());
    }
    if (contours[0].empty()) contours.resize(1);  // no points: no holes either
    std::vector<long long> from_text, from_binary;
    spatiora::parse_hull(hull_text(contours), from_text);
    if (!spatiora::read_binary_hull(hull_binary(contours), from_binary)) finding("a binary hull is refused");
    if (from_binary != contours[0]) finding("the binary form reads another hull");
    if (from_text != from_binary) finding("the text and binary forms read different hulls");
}

void raw_hull(FuzzedDataProvider& fdp) {
    bool binary = fdp.ConsumeBool();
    std::string bytes = fdp.ConsumeRemainingBytesAsString();
    std::vector<long long> hull;
    if (binary) {
        if (spatiora::read_binary_hull(bytes, hull) && 18 + 8 * hull.size() > bytes.size())
            finding("a binary hull holds more points than its bytes");
        return;
    }
    try {
        spatiora::parse_hull(bytes, hull);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: raw_stream(fdp.ConsumeRemainingBytesAsString()); break;
        case 1: generated_library(fdp); break;
        case 2: damaged_library(fdp); break;
        case 3: generated_polygon(fdp); break;
        default: raw_hull(fdp); break;
    }
    return 0;
}
