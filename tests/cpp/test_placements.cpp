// Placement arithmetic of spatiora: matrices, exact composition of simple
// placements, the members of arrays.

#include "check.hpp"

#include "spatiora/placements.hpp"

#include <cmath>
#include <string>

using namespace spatiora;

namespace {

// Compares all six entries with a tolerance that grows with the expected entry b, 1e-9 times (1 +
// |b|), so the two arguments are not interchangeable.
bool close(const Matrix& a, const Matrix& b) {
    for (size_t k = 0; k < 6; ++k)
        if (std::fabs(a[k] - b[k]) > 1e-9 * (1.0 + std::fabs(b[k]))) return false;
    return true;
}

// Renders the six entries, each followed by a space, for failure messages.
std::string shown(const Matrix& m) {
    std::string out;
    for (double v : m) out += std::to_string(v) + " ";
    return out;
}

// Where a matrix takes the point (x, y).
std::array<double, 2> apply(const Matrix& m, double x, double y) {
    // Row-major affine layout: entries 0 to 2 give the new x and entries 3 to 5 the new y, with
    // entries 2 and 5 as the translation.
    return {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
}

// Sets only the four simple fields; every other member keeps Xf's default.
Xf simple(int quarter, bool mirror, long long dx, long long dy) {
    Xf t;
    t.quarter = quarter;
    t.mirror = mirror;
    t.dx = dx;
    t.dy = dy;
    return t;
}

}  // namespace

TEST(a_placement_mirrors_at_x_then_turns_magnifies_and_moves) {
    // Where the point (1, 0) and (0, 1) go: mirror at the x axis first.
    struct Row {
        double angle, mag;
        bool mirror;
        double x, y;
        std::array<double, 2> of_x, of_y;
    } rows[] = {
        {0, 1, false, 0, 0, {1, 0}, {0, 1}},      {90, 1, false, 0, 0, {0, 1}, {-1, 0}},
        {0, 1, true, 0, 0, {1, 0}, {0, -1}},      {90, 1, true, 0, 0, {0, 1}, {1, 0}},
        {180, 2, false, 5, -3, {3, -3}, {5, -5}}, {270, 0.5, true, 1, 1, {1, 0.5}, {0.5, 1}},
    };
    // Worked row: angle 270, magnification 0.5, mirrored, moved by (1, 1) takes (0, 1) to (0, -1)
    // by the mirror, (-1, 0) by the turn, (-0.5, 0) by the magnification and (0.5, 1) by the move.
    for (const auto& row : rows) {
        Matrix m = leaf_matrix(row.angle, row.mag, row.mirror, row.x, row.y);
        auto x = apply(m, 1, 0), y = apply(m, 0, 1);
        std::string label = std::to_string(row.angle) + (row.mirror ? " mirrored" : "");
        // The summed absolute error of both coordinates must stay under 1e-12; it is checked as a
        // bool so the label names the failing row.
        CHECK_EQ_AT(label, std::fabs(x[0] - row.of_x[0]) + std::fabs(x[1] - row.of_x[1]) < 1e-12, true);
        CHECK_EQ_AT(label, std::fabs(y[0] - row.of_y[0]) + std::fabs(y[1] - row.of_y[1]) < 1e-12, true);
    }
}

TEST(simple_placements_compose_as_their_matrices) {
    // Every pair of quarter turns, mirrored or not: the exact composition in
    // integers is what the matrices multiply to, and it stays simple.
    for (int pq = 0; pq < 4; ++pq)
        for (int cq = 0; cq < 4; ++cq)
            for (int flags = 0; flags < 4; ++flags) {
                // Bit 0 of flags mirrors the parent and bit 1 the child, giving 64 pairs in all;
                // the offsets differ in both axes, so a swapped or unturned translation shows up.
                Xf p = simple(pq, flags & 1, 1000, -2000), c = simple(cq, flags & 2, 300, 7000);
                Xf r = xf_mul(p, c, false);
                std::string label = "parent " + std::to_string(pq) + (p.mirror ? "m" : "") + ", child " +
                                    std::to_string(cq) + (c.mirror ? "m" : "");
                // A product of two quarter-turn placements must come back simple rather than as a
                // matrix.
                CHECK_EQ_AT(label, r.cplx, false);
                Matrix want = matmul(xf_matrix(p), xf_matrix(c));
                if (!close(xf_matrix(r), want))
                    vtx_test::fail(__FILE__, __LINE__, label + ": " + shown(xf_matrix(r)) + "!= " + shown(want));
            }
}

TEST(a_complex_parent_or_child_composes_as_matrices) {
    Xf s = simple(1, true, 1000, 0);
    Xf c;
    c.cplx = true;
    c.m = leaf_matrix(30.0, 2.0, false, 0.5, 0.25);
    // Covers simple then complex, complex then simple, and complex then complex; each result must
    // be flagged complex and its m must match the matrix product.
    for (const auto& [p, k] : {std::pair{s, c}, std::pair{c, s}, std::pair{c, c}}) {
        Xf r = xf_mul(p, k, false);
        CHECK(r.cplx);
        CHECK(close(r.m, matmul(xf_matrix(p), xf_matrix(k))));
    }
}

TEST(a_simple_matrix_is_in_micrometres) {
    // With quarter 0 and no mirror, the translation entries are dx and dy divided by 1000, so 1500
    // gives 1.5 and -250 gives -0.25.
    Matrix m = xf_matrix(simple(0, false, 1500, -250));
    CHECK_EQ(m[2], 1.5);
    CHECK_EQ(m[5], -0.25);
}

TEST(array_members_run_along_a_within_b) {
    ArrayForm f;
    f.na = 3;
    f.nb = 2;
    f.ax = 10;
    f.ay = 1;
    f.bx = -5;
    f.by = 100;
    f.x0 = 7;
    f.y0 = -7;
    std::vector<Xf> members;
    expand_simple(f, 3, true, members);
    CHECK_EQ(members.size(), size_t{6});
    // Member (i, j) sits at (x0 + i*ax + j*bx, y0 + i*ay + j*by), with i running fastest: member 3
    // is i = 0, j = 1, at (7 - 5, -7 + 100) = (2, 93).
    long long want[6][2] = {{7, -7}, {17, -6}, {27, -5}, {2, 93}, {12, 94}, {22, 95}};
    for (size_t k = 0; k < members.size() && k < 6; ++k) {
        std::string label = "member " + std::to_string(k);
        CHECK_EQ_AT(label, members[k].dx, want[k][0]);
        CHECK_EQ_AT(label, members[k].dy, want[k][1]);
        CHECK_EQ_AT(label, members[k].quarter, 3);
        CHECK_EQ_AT(label, members[k].mirror, true);
    }
    // The same array of complex placements: the same members, in um.
    std::vector<Xf> matrices;
    expand_complex(f, 270.0, 1.0, true, 1000.0, matrices);
    CHECK_EQ(matrices.size(), members.size());
    // Each complex member must match the simple member at the same index, so both expansions must
    // list the members in the same order.
    for (size_t k = 0; k < matrices.size() && k < members.size(); ++k)
        CHECK_EQ_AT("member " + std::to_string(k), close(matrices[k].m, xf_matrix(members[k])), true);
}
