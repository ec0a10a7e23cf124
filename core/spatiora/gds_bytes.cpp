// KLayout's own bytes, read as plain C++ on plain data: outline hulls, and the
// placements of a GDS stream. No Python objects.

#include "spatiora/gds_bytes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace spatiora {

// The hull of a polygon from its text form "(x,y;x,y;.../hole...)".
void parse_hull(std::string_view s, std::vector<long long>& out) {
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '(') ++i;
    while (i < n && s[i] != '/' && s[i] != ')') {
        bool neg = false;
        if (s[i] == '-') {
            neg = true;
            ++i;
        }
        // a coordinate beyond 64 bits is no polygon's
        const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + neg;
        unsigned long long v = 0;
        bool digits = false;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            unsigned digit = static_cast<unsigned>(s[i] - '0');
            if (v > (limit - digit) / 10) throw std::invalid_argument("unexpected polygon text: " + std::string(s));
            v = v * 10 + digit;
            ++i;
            digits = true;
        }
        if (!digits) throw std::invalid_argument("unexpected polygon text: " + std::string(s));
        out.push_back(neg ? static_cast<long long>(0 - v) : static_cast<long long>(v));
        if (i < n && (s[i] == ',' || s[i] == ';')) ++i;
    }
    if (out.size() % 2) throw std::invalid_argument("unexpected polygon text: " + std::string(s));
}

// The hull from a polygon's binary form (version 1: a 16-bit version, the
// number of contours, then per contour its point count and the points as
// pairs of 64-bit integers, hull first). False when the form is not that one;
// the text form is read then.
bool read_binary_hull(std::string_view data, std::vector<long long>& out) {
    const char* p = data.data();
    size_t n = data.size();
    uint16_t version;
    uint64_t contours, points;
    if (n < 18) return false;
    std::memcpy(&version, p, 2);
    std::memcpy(&contours, p + 2, 8);
    std::memcpy(&points, p + 10, 8);
    if (version != 1 || contours < 1 || points > (n - 18) / 16) return false;
    out.resize(points * 2);
    static_assert(sizeof(long long) == 8);
    // KLayout reduces a polygon of identical or collinear points to none; an
    // empty vector may have no storage to copy into.
    if (points) std::memcpy(out.data(), p + 18, points * 16);
    return true;
}

namespace {

unsigned be16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

long long be32(const unsigned char* p) {
    uint32_t u = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                 static_cast<uint32_t>(p[2]) << 8 | p[3];
    return static_cast<int32_t>(u);
}

// A GDS 8-byte real: sign, excess-64 exponent of 16, 56-bit mantissa.
double gds_real(const unsigned char* p) {
    uint64_t mantissa = 0;
    for (int i = 1; i < 8; ++i) mantissa = mantissa << 8 | p[i];
    double value = std::ldexp(static_cast<double>(mantissa), 4 * ((p[0] & 0x7f) - 64) - 56);
    return p[0] & 0x80 ? -value : value;
}

// A structure or reference name: ASCII, padded with NULs.
std::string_view gds_name(const unsigned char* p, size_t n) {
    std::string_view name(reinterpret_cast<const char*>(p), n);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return name;
}

}  // namespace

// The placements of every structure of a GDS stream. False when the stream
// is not one this reader follows to its end (the caller then reads the
// placements one by one).
bool read_placements(std::string_view stream, GdsPlacements& out) {
    enum Record : unsigned char {
        ENDLIB = 0x04,
        BGNSTR = 0x05,
        STRNAME = 0x06,
        ENDSTR = 0x07,
        BOUNDARY = 0x08,
        PATH = 0x09,
        SREF = 0x0A,
        AREF = 0x0B,
        TEXT = 0x0C,
        XY = 0x10,
        ENDEL = 0x11,
        SNAME = 0x12,
        NODE = 0x15,
        COLROW = 0x13,
        STRANS = 0x1A,
        MAG = 0x1B,
        ANGLE = 0x1C,
        BOX = 0x2D
    };
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
    GdsStructure* current = nullptr;
    bool in_structure = false, in_reference = false, in_element = false, named = false, placed = false;
    GdsPlacement pending;
    for (size_t pos = 0; pos + 4 <= stream.size();) {
        size_t length = be16(data + pos);
        if (length < 4 || pos + length > stream.size()) return false;
        unsigned char type = data[pos + 2];
        const unsigned char* d = data + pos + 4;
        size_t n = length - 4;
        pos += length;
        switch (type) {
            case ENDLIB: return !in_structure;
            case BGNSTR:
                if (in_structure) return false;
                in_structure = true;
                current = nullptr;
                break;
            case STRNAME: {
                if (!in_structure || current) return false;
                auto [it, added] = out.structures.try_emplace(out.id_of(gds_name(d, n)));
                if (!added) return false;  // one name, two structures
                current = &it->second;
                break;
            }
            case ENDSTR:
                if (!current || in_element) return false;
                in_structure = false;
                current = nullptr;
                break;
            case SREF:
            case AREF:
                if (!current || in_element) return false;
                in_element = in_reference = true;
                named = placed = false;
                pending = GdsPlacement();
                pending.array = type == AREF;
                break;
            case BOUNDARY:
            case PATH:
            case TEXT:
            case NODE:
            case BOX:
                if (!current || in_element) return false;
                in_element = true;
                break;
            case SNAME:
                if (in_reference) {
                    pending.child = out.id_of(gds_name(d, n));
                    named = true;
                }
                break;
            case STRANS:
                if (in_reference) {
                    if (n < 2) return false;
                    unsigned flags = be16(d);
                    pending.mirror = flags & 0x8000;
                    if (flags & 0x0006) current->absolute = true;
                }
                break;
            case MAG:
                if (in_reference) {
                    if (n < 8) return false;
                    pending.mag = gds_real(d);
                    pending.complex = true;
                }
                break;
            case ANGLE:
                if (in_reference) {
                    if (n < 8) return false;
                    pending.angle = gds_real(d);
                }
                break;
            case COLROW:
                if (in_reference) {
                    if (n < 4) return false;
                    pending.cols = be16(d);
                    pending.rows = be16(d + 2);
                }
                break;
            case XY:
                if (in_reference) {
                    if (n < (pending.array ? 24u : 8u)) return false;
                    pending.dx = be32(d);
                    pending.dy = be32(d + 4);
                    if (pending.array) {
                        pending.x1 = be32(d + 8);
                        pending.y1 = be32(d + 12);
                        pending.x2 = be32(d + 16);
                        pending.y2 = be32(d + 20);
                    }
                    placed = true;
                }
                break;
            case ENDEL:
                if (!in_element) return false;
                if (in_reference) {
                    if (!named || !placed) return false;
                    double a = pending.angle;
                    if (a == 0.0 || a == 90.0 || a == 180.0 || a == 270.0)
                        pending.quarter = static_cast<int>(a / 90.0);
                    else
                        pending.complex = true;
                    current->placements.push_back(pending);
                }
                in_element = in_reference = false;
                break;
            default: break;  // header, properties, element flags, ...
        }
    }
    return false;  // no end of library
}
}  // namespace spatiora
