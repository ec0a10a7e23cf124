// Writes what the byte readers of spatiora read: GDS streams of structures
// and placements, and a polygon's hull in its text and binary forms. The C++
// tests and the fuzz harness build their inputs with it and compare what the
// readers give back with what was written.
#pragma once

#include "spatiora/gds_bytes.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace gds_writer {

using spatiora::GdsPlacement;

enum Record : unsigned char {
    HEADER = 0x00,
    BGNLIB = 0x01,
    LIBNAME = 0x02,
    UNITS = 0x03,
    ENDLIB = 0x04,
    BGNSTR = 0x05,
    STRNAME = 0x06,
    ENDSTR = 0x07,
    BOUNDARY = 0x08,
    SREF = 0x0A,
    AREF = 0x0B,
    TEXT = 0x0C,
    LAYER = 0x0D,
    DATATYPE = 0x0E,
    XY = 0x10,
    ENDEL = 0x11,
    SNAME = 0x12,
    COLROW = 0x13,
    TEXTTYPE = 0x16,
    STRING = 0x19,
    STRANS = 0x1A,
    MAG = 0x1B,
    ANGLE = 0x1C,
    PROPATTR = 0x2B,
    PROPVALUE = 0x2C,
};

// Data type bytes of the record header.
enum Data : unsigned char { NONE = 0, BITS = 1, INT16 = 2, INT32 = 3, REAL8 = 5, ASCII = 6 };

inline std::string be16(unsigned v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }

inline std::string be32(long long v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16 & 0xff), static_cast<char>(u >> 8 & 0xff),
            static_cast<char>(u & 0xff)};
}

// Whether `v` has an exact GDS 8-byte real: every finite double whose
// base-16 exponent fits in the excess-64 field (zero included).
inline bool representable(double v) {
    if (!std::isfinite(v)) return false;
    if (v == 0.0) return true;
    int e2 = 0;
    std::frexp(v, &e2);
    return e2 >= -259 && e2 <= 252;
}

// A GDS 8-byte real: sign, excess-64 exponent of 16, 56-bit mantissa with a
// non-zero leading hex digit. A double's 53 bits always fit.
inline std::string real8(double v) {
    unsigned char out[8] = {};
    if (v != 0.0) {
        int e2 = 0;
        double fraction = std::frexp(std::fabs(v), &e2);  // [0.5, 1) * 2^e2
        int e16 = e2 >= 0 ? (e2 + 3) / 4 : -((-e2) / 4);  // ceil(e2 / 4)
        auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, e2 - 4 * e16 + 56));
        out[0] = static_cast<unsigned char>((std::signbit(v) ? 0x80 : 0) | (e16 + 64));
        for (int i = 7; i >= 1; --i, mantissa >>= 8) out[i] = static_cast<unsigned char>(mantissa & 0xff);
    }
    return {reinterpret_cast<const char*>(out), 8};
}

// A name padded with a NUL to an even length, as GDS strings are.
inline std::string padded(std::string text) {
    if (text.size() % 2) text.push_back('\0');
    return text;
}

struct Stream {
    std::string bytes;

    Stream& record(Record type, Data data, const std::string& payload = {}) {
        bytes += be16(static_cast<unsigned>(payload.size() + 4));
        bytes.push_back(static_cast<char>(type));
        bytes.push_back(static_cast<char>(data));
        bytes += payload;
        return *this;
    }

    Stream& begin_library() {
        std::string dates;
        for (int i = 0; i < 12; ++i) dates += be16(1);
        record(HEADER, INT16, be16(600));
        record(BGNLIB, INT16, dates);
        record(LIBNAME, ASCII, padded("LIB"));
        return record(UNITS, REAL8, real8(0.001) + real8(1e-9));
    }

    Stream& begin_structure(const std::string& name) {
        std::string dates;
        for (int i = 0; i < 12; ++i) dates += be16(1);
        record(BGNSTR, INT16, dates);
        return record(STRNAME, ASCII, padded(name));
    }

    // A placement as KLayout writes one: STRANS when it mirrors, magnifies or
    // turns, MAG for a complex placement, ANGLE when not 0.
    Stream& placement(const std::string& child, const GdsPlacement& p) {
        record(p.array ? AREF : SREF, NONE);
        record(SNAME, ASCII, padded(child));
        double angle = p.complex ? p.angle : 90.0 * p.quarter;
        if (p.mirror || p.complex || angle != 0.0) record(STRANS, BITS, be16(p.mirror ? 0x8000 : 0));
        if (p.complex) record(MAG, REAL8, real8(p.mag));
        if (angle != 0.0) record(ANGLE, REAL8, real8(angle));
        if (p.array) record(COLROW, INT16, be16(static_cast<unsigned>(p.cols)) + be16(static_cast<unsigned>(p.rows)));
        std::string xy = be32(p.dx) + be32(p.dy);
        if (p.array) xy += be32(p.x1) + be32(p.y1) + be32(p.x2) + be32(p.y2);
        record(XY, INT32, xy);
        return record(ENDEL, NONE);
    }

    // A shape element, which the placement reader passes over (its XY too).
    Stream& boundary() {
        record(BOUNDARY, NONE);
        record(LAYER, INT16, be16(1));
        record(DATATYPE, INT16, be16(0));
        std::string xy;
        for (long long v : {0, 0, 0, 10, 10, 10, 10, 0, 0, 0}) xy += be32(v);
        record(XY, INT32, xy);
        record(PROPATTR, INT16, be16(1));
        record(PROPVALUE, ASCII, padded("shape"));
        return record(ENDEL, NONE);
    }

    Stream& end_structure() { return record(ENDSTR, NONE); }
    Stream& end_library() { return record(ENDLIB, NONE); }
};

// A structure of a written library: its name and its placements, each with
// the name of the structure it places.
struct Structure {
    std::string name;
    std::vector<std::pair<std::string, GdsPlacement>> placements;
};

inline std::string library(const std::vector<Structure>& structures) {
    Stream s;
    s.begin_library();
    for (const auto& structure : structures) {
        s.begin_structure(structure.name);
        for (const auto& [child, p] : structure.placements) s.placement(child, p);
        s.end_structure();
    }
    return s.end_library().bytes;
}

// A placement as the reader gives it back: a simple one carries the angle
// of its quarter turn and magnification 1; a complex one the quarter turn its
// angle is, if any.
inline GdsPlacement normalised(GdsPlacement p) {
    if (p.complex) {
        double a = p.angle;
        p.quarter = (a == 0.0 || a == 90.0 || a == 180.0 || a == 270.0) ? static_cast<int>(a / 90.0) : 0;
    } else {
        p.angle = 90.0 * p.quarter;
        p.mag = 1.0;
    }
    if (!p.array) {
        p.cols = p.rows = 1;
        p.x1 = p.y1 = p.x2 = p.y2 = 0;
    }
    return p;
}

// Field by field, the child compared by name. Empty when equal, else the
// first field that differs.
inline std::string difference(const GdsPlacement& got, const std::string& got_child, const GdsPlacement& want,
                              const std::string& want_child) {
    if (got_child != want_child) return "child";
    if (got.array != want.array) return "array";
    if (got.mirror != want.mirror) return "mirror";
    if (got.complex != want.complex) return "complex";
    if (got.quarter != want.quarter) return "quarter";
    if (got.angle != want.angle) return "angle";
    if (got.mag != want.mag) return "mag";
    if (got.dx != want.dx || got.dy != want.dy) return "displacement";
    if (got.cols != want.cols || got.rows != want.rows) return "columns and rows";
    if (got.x1 != want.x1 || got.y1 != want.y1 || got.x2 != want.x2 || got.y2 != want.y2) return "array corners";
    return {};
}

// Empty when the reader's placements are exactly the written library's.
inline std::string compare(const spatiora::GdsPlacements& read, const std::vector<Structure>& written) {
    if (read.structures.size() != written.size()) return "structure count";
    for (const auto& structure : written) {
        const spatiora::GdsStructure* got = read.structure(structure.name);
        if (!got) return "no structure " + structure.name;
        if (got->absolute) return structure.name + ": absolute";
        if (got->placements.size() != structure.placements.size()) return structure.name + ": placement count";
        for (size_t k = 0; k < got->placements.size(); ++k) {
            const auto& [child, want] = structure.placements[k];
            std::string field = difference(got->placements[k], read.names.at(got->placements[k].child),
                                           normalised(want), child);
            if (!field.empty()) return structure.name + " #" + std::to_string(k) + ": " + field;
        }
    }
    return {};
}

// A polygon as contours of x, y pairs, hull first.
using Contours = std::vector<std::vector<long long>>;

// The text form: "(x,y;x,y;.../x,y;...)", holes after slashes.
inline std::string hull_text(const Contours& contours) {
    std::string out = "(";
    for (size_t c = 0; c < contours.size(); ++c) {
        if (c) out += '/';
        for (size_t k = 0; k + 1 < contours[c].size(); k += 2) {
            if (k) out += ';';
            out += std::to_string(contours[c][k]) + ',' + std::to_string(contours[c][k + 1]);
        }
    }
    return out + ")";
}

// The binary form, version 1: a 16-bit version, the contour count, then each
// contour's point count and its points as 64-bit pairs (native order).
inline std::string hull_binary(const Contours& contours, uint16_t version = 1) {
    std::string out(2, '\0');
    std::memcpy(out.data(), &version, 2);
    auto append64 = [&](uint64_t v) {
        char b[8];
        std::memcpy(b, &v, 8);
        out.append(b, 8);
    };
    append64(contours.size());
    for (const auto& contour : contours) {
        append64(contour.size() / 2);
        for (long long v : contour) append64(static_cast<uint64_t>(v));
    }
    return out;
}

}  // namespace gds_writer
