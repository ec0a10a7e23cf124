// Placement arithmetic, plain C++ on plain data: matrices in um, simple
// placements composed exactly in integers, and the members of arrays. Inline:
// the fast road composes a placement per member and cell path.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace spatiora {

using Matrix = std::array<double, 6>;  // a, b, x, c, d, y

// The matrix of a placement from the sine and cosine of its angle,
// magnification, mirror flag and displacement in um: mirror at the x axis,
// rotate, magnify, displace. Products are evaluated as written so that both
// roads agree, whoever computed the sine and cosine.
inline Matrix placement_matrix(double s, double c, double mag, bool mirror, double x, double y) {
    double r = mirror ? -1.0 : 1.0;
    return {c * mag, ((-r) * s) * mag, x, s * mag, (r * c) * mag, y};
}

// The angle in radians as the dictionary form computes it: degrees / 180 * pi.
inline double radians(double degrees, double pi) { return degrees / 180.0 * pi; }

// The same matrix from the angle in degrees. The fast road takes the C
// library's sine and cosine, the functions Python's math module calls.
inline Matrix leaf_matrix(double angle, double mag, bool mirror, double x, double y) {
    double theta = radians(angle, M_PI);
    return placement_matrix(std::sin(theta), std::cos(theta), mag, mirror, x, y);
}

// parent * child: the child's placement first, then the parent's.
inline Matrix matmul(const Matrix& p, const Matrix& c) {
    return {p[0] * c[0] + p[1] * c[3], p[0] * c[1] + p[1] * c[4], p[0] * c[2] + p[1] * c[5] + p[2],
            p[3] * c[0] + p[4] * c[3], p[3] * c[1] + p[4] * c[4], p[3] * c[2] + p[4] * c[5] + p[5]};
}

// A placement: simple (quarter turns, mirror, integer displacement in 0.001
// um units) or a matrix in um.
struct Xf {
    bool cplx = false;
    bool mirror = false;
    int quarter = 0;
    long long dx = 0, dy = 0;
    Matrix m{};
};

// The sine and cosine of each quarter turn, as leaf_matrix takes them: taken
// once, since a scene needs the matrices of many simple placements.
inline const std::array<std::array<double, 2>, 4>& quarter_turns() {
    static const std::array<std::array<double, 2>, 4> turns = [] {
        std::array<std::array<double, 2>, 4> out{};
        for (int q = 0; q < 4; ++q) {
            double theta = radians(90.0 * q, M_PI);
            out[static_cast<size_t>(q)] = {std::sin(theta), std::cos(theta)};
        }
        return out;
    }();
    return turns;
}

// A simple placement's matrix is the dictionary form's: integral angle,
// magnification 1, displacement / 1000.
inline Matrix xf_matrix(const Xf& t) {
    if (t.cplx) return t.m;
    const auto& [s, c] = quarter_turns()[static_cast<size_t>(t.quarter & 3)];
    return placement_matrix(s, c, 1.0, t.mirror, static_cast<double>(t.dx) / 1000.0,
                            static_cast<double>(t.dy) / 1000.0);
}

inline void rotate(int quarter, long long& x, long long& y) {
    long long t;
    switch (quarter) {
        case 1:
            t = x;
            x = -y;
            y = t;
            break;
        case 2:
            x = -x;
            y = -y;
            break;
        case 3:
            t = x;
            x = y;
            y = -t;
            break;
        default: break;
    }
}

// Whether a displacement fits the 32 bits of a simple placement.
inline bool fits_simple(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

// parent * child of two simple placements, exact in 64 bits.
inline Xf simple_mul(const Xf& p, const Xf& c) {
    Xf r;
    long long x = c.dx, y = c.dy;
    if (p.mirror) y = -y;
    rotate(p.quarter, x, y);
    r.mirror = p.mirror != c.mirror;
    r.quarter = p.mirror ? (p.quarter - c.quarter + 4) % 4 : (p.quarter + c.quarter) % 4;
    r.dx = p.dx + x;
    r.dy = p.dy + y;
    return r;
}

// parent * child, as KTrans.multiply composes them. `bounded`: placements
// read at a database unit other than 0.001 um, whose simple product KLayout
// would wrap past 32 bits; it stays simple only while it fits, else it is
// the product of the matrices, as for any other placement.
inline Xf xf_mul(const Xf& p, const Xf& c, bool bounded) {
    if (!p.cplx && !c.cplx) {
        Xf r = simple_mul(p, c);
        if (!bounded || (fits_simple(r.dx) && fits_simple(r.dy))) return r;
    }
    Xf r;
    r.cplx = true;
    r.m = matmul(xf_matrix(p), xf_matrix(c));
    return r;
}

// A regular array: na x nb members at (x0, y0) + i * (ax, ay) + j * (bx, by)
// in database units, b outermost, as KLayout iterates them. A single
// placement is the 1 x 1 array.
struct ArrayForm {
    long long na = 1, nb = 1, ax = 0, ay = 0, bx = 0, by = 0, x0 = 0, y0 = 0;
};

// The members of an array of simple placements.
inline void expand_simple(const ArrayForm& f, int quarter, bool mirror, std::vector<Xf>& out) {
    for (long long j = 0; j < f.nb; ++j)
        for (long long i = 0; i < f.na; ++i) {
            Xf m;
            m.quarter = quarter;
            m.mirror = mirror;
            m.dx = f.x0 + i * f.ax + j * f.bx;
            m.dy = f.y0 + i * f.ay + j * f.by;
            out.push_back(m);
        }
}

// The members of an array of complex placements, as matrices in um (`div`
// database units per um).
inline void expand_complex(const ArrayForm& f, double angle, double mag, bool mirror, double div,
                           std::vector<Xf>& out) {
    for (long long j = 0; j < f.nb; ++j)
        for (long long i = 0; i < f.na; ++i) {
            Xf m;
            m.cplx = true;
            double x = static_cast<double>(f.x0 + i * f.ax + j * f.bx) / div;
            double y = static_cast<double>(f.y0 + i * f.ay + j * f.by) / div;
            m.m = leaf_matrix(angle, mag, mirror, x, y);
            out.push_back(m);
        }
}

}  // namespace spatiora
