// The GDS placement reader and the two hull readers of spatiora.

#include "check.hpp"
#include "gds_writer.hpp"

#include "spatiora/gds_bytes.hpp"

#include <climits>
#include <stdexcept>

using namespace gds_writer;
using spatiora::GdsPlacement;
using spatiora::GdsPlacements;

namespace {

// Sets only the quarter turn, mirror and displacement; every other field keeps GdsPlacement's
// defaults until a helper below overrides it.
GdsPlacement simple(int quarter, bool mirror, long long dx, long long dy) {
    GdsPlacement p;
    p.quarter = quarter;
    p.mirror = mirror;
    p.dx = dx;
    p.dy = dy;
    return p;
}

// Starts from a simple placement with no quarter turn and marks it complex; compare() derives the
// expected quarter from the angle through normalised(), so callers never set it.
GdsPlacement complex_placement(double angle, double mag, bool mirror, long long dx, long long dy) {
    GdsPlacement p = simple(0, mirror, dx, dy);
    p.complex = true;
    p.angle = angle;
    p.mag = mag;
    return p;
}

// The counts fill the COLROW record, and the two corners become the second and third XY points
// that Stream::placement writes after the displacement.
GdsPlacement array(GdsPlacement p, long long cols, long long rows, long long x1, long long y1, long long x2,
                   long long y2) {
    p.array = true;
    p.cols = cols;
    p.rows = rows;
    p.x1 = x1;
    p.y1 = y1;
    p.x2 = x2;
    p.y2 = y2;
    return p;
}

// Writes two lowercase hex digits per byte, high nibble first, so written bytes can be compared
// with the tables' text.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reads two characters at a time. A trailing odd character is dropped, and a non-hex pair makes
// std::stoi throw, which main reports against the running case.
std::string unhex(const char* text) {
    std::string out;
    for (const char* p = text; p[0] && p[1]; p += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(every_kind_of_placement_reads_back_as_written) {
    // Negative and extreme displacements, every quarter turn with and without
    // a mirror, complex placements (a MAG record, an odd angle, a quarter
    // turn with a magnification), arrays of both kinds, shapes in between, an
    // odd-length name (NUL-padded) and a child placed before it is defined.
    std::vector<Structure> written = {
        {"TOP",
         {{"A", simple(0, false, 0, 0)},
          {"A", simple(1, false, -1, 2)},
          {"A", simple(2, true, INT32_MIN, INT32_MAX)},
          {"A", simple(3, true, -70000, 123456)},
          {"B", complex_placement(45.0, 1.0, false, 5, -5)},
          {"B", complex_placement(90.0, 2.5, true, 0, 0)},
          {"B", complex_placement(-12.375, 1.0 / 3.0, false, 7, 8)},
          {"B", complex_placement(0.0, 0.001, true, -1, -1)},
          {"A", array(simple(1, true, 10, 20), 3, 2, 10 + 3 * 5, 20, 10, 20 + 2 * 7)},
          {"B", array(complex_placement(30.0, 2.0, false, -3, -4), 65535, 1, -3 - 65535, -4, -3, -4)}}},
        {"A", {}},
        {"B", {{"A", simple(2, false, 1, 1)}}},
    };
    // In the first array, x1 = 10 + 3 * 5 = 25 with y1 = 20, and x2 = 10 with y2 = 20 + 2 * 7 =
    // 34. The second array uses 65535 columns, the most a 16-bit COLROW count holds, with x1 = -3
    // - 65535 = -65538.
    Stream s;
    s.begin_library();
    for (const auto& structure : written) {
        s.begin_structure(structure.name);
        // One shape comes before the first placement and one after each placement, so the reader
        // must pass over BOUNDARY elements with their XY, LAYER and property records wherever they
        // fall.
        s.boundary();
        for (const auto& [child, p] : structure.placements) {
            s.placement(child, p);
            s.boundary();
        }
        s.end_structure();
    }
    GdsPlacements read;
    CHECK(spatiora::read_placements(s.end_library().bytes, read));
    // An empty string means every structure, placement count and normalised field matched;
    // otherwise the text names the first difference and appears in the failure line.
    CHECK_EQ(compare(read, written), std::string());
}

TEST(foreign_reals_read_as_the_nearest_double) {
    // Bytes as other writers round them (database units among them), not
    // only as the test writer does: the reader must not depend on its twin.
    struct Row {
        const char* bytes;
        double value;
    } rows[] = {
        {"4110000000000000", 1.0},     {"3e4189374bc6a7ef", 0.001},    {"3944b82fa09b5a53", 1e-9},
        {"c25a000000000000", -90.0},   {"422d000000000000", 45.0},     {"0000000000000000", 0.0},
        {"4055555555555555", 1.0 / 3}, {"7fffffffffffffff", 0x1p+252},
    };
    // Each row's bytes go into both the MAG and the ANGLE record of one SREF. Both fields are
    // compared with ==, so a reading that lands one unit away from the expected double fails.
    for (const auto& row : rows) {
        Stream s;
        s.begin_library().begin_structure("TOP");
        s.record(SREF, NONE).record(SNAME, ASCII, "C");
        s.record(STRANS, BITS, be16(0)).record(MAG, REAL8, unhex(row.bytes)).record(ANGLE, REAL8, unhex(row.bytes));
        s.record(XY, INT32, be32(0) + be32(0)).record(ENDEL, NONE).end_structure().end_library();
        GdsPlacements read;
        CHECK(spatiora::read_placements(s.bytes, read));
        const auto* top = read.structure("TOP");
        CHECK(top && top->placements.size() == 1);
        // Skips the field checks when the placement is missing, so placements[0] is never read
        // from an empty vector; the CHECK above has already counted that failure.
        if (!top || top->placements.size() != 1) continue;
        CHECK_EQ_AT(row.bytes, top->placements[0].mag, row.value);
        CHECK_EQ_AT(row.bytes, top->placements[0].angle, row.value);
    }
}

TEST(the_test_writer_writes_reals_as_gds_does) {
    struct Row {
        double value;
        const char* bytes;
    } rows[] = {{1.0, "4110000000000000"},  {-90.0, "c25a000000000000"}, {0.5, "4080000000000000"},
                {45.0, "422d000000000000"}, {0.001, "3e4189374bc6a7f0"}, {0.0, "0000000000000000"}};
    // The 0.001 bytes here differ in their final byte from the foreign table's 0.001 row, so the
    // reader is tested on both roundings.
    for (const auto& row : rows) CHECK_EQ_AT(row.bytes, hex(real8(row.value)), std::string(row.bytes));
}

TEST(an_angle_alone_decides_simple_or_complex) {
    // Without MAG, a quarter-turn angle is a simple placement and any other
    // angle a complex one with magnification 1.
    struct Row {
        double angle;
        bool complex;
        int quarter;
    } rows[] = {{0.0, false, 0},
                {90.0, false, 1},
                {180.0, false, 2},
                {270.0, false, 3},
                {360.0, true, 0},
                {-90.0, true, 0},
                {89.99999999999999, true, 0},
                {45.0, true, 0}};
    // STRANS carries no flags and no MAG is written, so complex is decided by the angle alone.
    // Only exact values of 0, 90, 180 and 270 are quarter turns, which makes 360, -90 and
    // 89.99999999999999 complex with quarter 0.
    for (const auto& row : rows) {
        Stream s;
        s.begin_library().begin_structure("TOP");
        s.record(SREF, NONE).record(SNAME, ASCII, "C").record(STRANS, BITS, be16(0));
        s.record(ANGLE, REAL8, real8(row.angle)).record(XY, INT32, be32(1) + be32(2)).record(ENDEL, NONE);
        s.end_structure().end_library();
        GdsPlacements read;
        CHECK(spatiora::read_placements(s.bytes, read));
        const auto& p = read.structure("TOP")->placements.at(0);
        std::string label = std::to_string(row.angle);
        CHECK_EQ_AT(label, p.complex, row.complex);
        CHECK_EQ_AT(label, p.quarter, row.quarter);
        CHECK_EQ_AT(label, p.mag, 1.0);
    }
}

TEST(absolute_flags_mark_their_structure) {
    // Each flag word sets a bit other than the mirror bit 0x8000. Only the structure holding the
    // flagged placement is marked absolute; C, empty and defined after it, is not, and the mirror
    // bit is still read from the same word.
    for (unsigned flags : {0x0002u, 0x0004u, 0x8006u}) {
        Stream s;
        s.begin_library().begin_structure("TOP");
        s.record(SREF, NONE).record(SNAME, ASCII, "C").record(STRANS, BITS, be16(flags));
        s.record(XY, INT32, be32(0) + be32(0)).record(ENDEL, NONE).end_structure();
        s.begin_structure("C").end_structure().end_library();
        GdsPlacements read;
        CHECK(spatiora::read_placements(s.bytes, read));
        CHECK_EQ_AT(std::to_string(flags), read.structure("TOP")->absolute, true);
        CHECK_EQ_AT(std::to_string(flags), read.structure("C")->absolute, false);
        CHECK_EQ_AT(std::to_string(flags), read.structure("TOP")->placements.at(0).mirror, (flags & 0x8000) != 0);
    }
}

TEST(streams_the_reader_cannot_follow_are_refused) {
    // head() starts a fresh library on each call, and sref() opens an SREF naming C without
    // closing it, so each row adds only the records its case needs.
    auto head = [] { return Stream().begin_library(); };
    auto sref = [](Stream& s) -> Stream& { return s.record(SREF, NONE).record(SNAME, ASCII, "C"); };
    // whole ends with the 4-byte ENDLIB record, which has no payload. Cutting 4 bytes removes that
    // record, and cutting 2 leaves half of its header.
    std::string whole = library({{"TOP", {{"C", simple(0, false, 1, 2)}}}});
    struct Row {
        const char* why;
        std::string stream;
    } rows[] = {
        {"no end of library", whole.substr(0, whole.size() - 4)},
        {"a record cut short", whole.substr(0, whole.size() - 2)},
        {"a record length below 4", head().bytes + std::string("\x00\x02\x04\x00", 4)},
        {"a record longer than the stream", head().bytes + std::string("\x00\x08\x04\x00", 4)},
        {"a structure inside a structure", head().begin_structure("A").begin_structure("B").bytes},
        {"two structures of one name",
         head().begin_structure("A").end_structure().begin_structure("A").end_structure().end_library().bytes},
        {"a name outside a structure", head().record(STRNAME, ASCII, "A").end_library().bytes},
        {"a placement outside a structure",
         [&] {
             Stream s = head();
             return sref(s).record(XY, INT32, be32(0) + be32(0)).record(ENDEL, NONE).end_library().bytes;
         }()},
        {"an element left open at the structure's end",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             return sref(s).end_structure().end_library().bytes;
         }()},
        {"an element end without an element", head().begin_structure("TOP").record(ENDEL, NONE).bytes},
        {"a placement without a name", head()
                                           .begin_structure("TOP")
                                           .record(SREF, NONE)
                                           .record(XY, INT32, be32(0) + be32(0))
                                           .record(ENDEL, NONE)
                                           .end_structure()
                                           .end_library()
                                           .bytes},
        {"a placement without a position",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             return sref(s).record(ENDEL, NONE).end_structure().end_library().bytes;
         }()},
        {"a short STRANS",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             return sref(s).record(STRANS, BITS, std::string(1, '\0')).bytes;
         }()},
        {"a short MAG",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             return sref(s).record(MAG, REAL8, std::string(4, '\0')).bytes;
         }()},
        {"a short COLROW",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             // COLROW holds two 16-bit counts; one count leaves it 2 bytes short.
             return s.record(AREF, NONE).record(SNAME, ASCII, "C").record(COLROW, INT16, be16(2)).bytes;
         }()},
        {"an array with one point",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             // An AREF needs three XY points, the displacement and two corners, so rows with only
             // one or two points are refused.
             s.record(AREF, NONE).record(SNAME, ASCII, "C").record(COLROW, INT16, be16(2) + be16(1));
             return s.record(XY, INT32, be32(0) + be32(0)).record(ENDEL, NONE).end_structure().end_library().bytes;
         }()},
        {"an array with two points",
         [&] {
             Stream s = head();
             s.begin_structure("TOP");
             s.record(AREF, NONE).record(SNAME, ASCII, "C").record(COLROW, INT16, be16(2) + be16(1));
             s.record(XY, INT32, be32(0) + be32(0) + be32(10) + be32(0)).record(ENDEL, NONE);
             return s.end_structure().end_library().bytes;
         }()},
        {"the library's end inside a structure", head().begin_structure("TOP").end_library().bytes},
    };
    for (const auto& row : rows) {
        GdsPlacements read;
        CHECK_EQ_AT(row.why, spatiora::read_placements(row.stream, read), false);
    }
}

TEST(text_hulls_read_the_hull_and_stop_at_the_holes) {
    struct Row {
        const char* text;
        std::vector<long long> hull;
    } rows[] = {
        {"(0,0;0,1000;1000,1000;1000,0)", {0, 0, 0, 1000, 1000, 1000, 1000, 0}},
        {"(-5,-7;2147483647,-2147483648;3,4/1,1;2,2;1,2)", {-5, -7, 2147483647, -2147483648LL, 3, 4}},
        {"(1,2;3,4;5,6/7,8;9,10;11,12/13,14;15,16;17,18)", {1, 2, 3, 4, 5, 6}},
        {"()", {}},
        {"", {}},
        {"(-9223372036854775808,9223372036854775807)", {LLONG_MIN, LLONG_MAX}},
    };
    // The result is checked as a bool because shown() prints with <<, which std::vector lacks. If
    // parse_hull throws here, the loop ends and main reports the exception under this case.
    for (const auto& row : rows) {
        std::vector<long long> hull;
        spatiora::parse_hull(row.text, hull);
        CHECK_EQ_AT(row.text, hull == row.hull, true);
    }
    // These inputs are an odd coordinate, a letter, a bare minus, an empty pair, one above
    // LLONG_MAX, one below LLONG_MIN and a value far past 64 bits. Each must throw
    // std::invalid_argument; any other exception escapes to main.
    for (const char* bad : {"(1,2;3)", "(1,x)", "(-,1)", "(1,2;;3,4)", "(9223372036854775808,0)",
                            "(0,-9223372036854775809)", "(0,77777777777777777777777777)"}) {
        std::vector<long long> hull;
        bool refused = false;
        try {
            spatiora::parse_hull(bad, hull);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        CHECK_EQ_AT(bad, refused, true);
    }
}

TEST(binary_hulls_agree_with_the_text_form) {
    Contours polygons[] = {
        {{0, 0, 0, 1000, 1000, 1000, 1000, 0}},
        {{-5, -7, 2147483647, -2147483648LL, 3, 4}, {1, 1, 2, 2, 1, 2}},
        {{LLONG_MIN, LLONG_MAX, -1, 1, 0, 0}},
        {{}},  // KLayout reduces a degenerate polygon to no points
    };
    // The binary reader must return the first contour's values exactly, with the holes left out.
    // The text reader, wherever it runs, must agree with it.
    for (const auto& polygon : polygons) {
        std::string text = hull_text(polygon);
        std::vector<long long> from_binary, from_text;
        CHECK_EQ_AT(text, spatiora::read_binary_hull(hull_binary(polygon), from_binary), true);
        CHECK_EQ_AT(text, from_binary == polygon[0], true);
        if (polygon[0].empty() || polygon[0][0] != LLONG_MIN) {  // text forms hold 32-bit coordinates
            spatiora::parse_hull(text, from_text);
            CHECK_EQ_AT(text, from_text == from_binary, true);
        }
    }
}

TEST(binary_hulls_of_another_form_are_left_to_the_text_form) {
    Contours square = {{0, 0, 0, 10, 10, 10, 10, 0}};
    // hull_binary writes a 2-byte version, the contour count at offset 2, the first point count at
    // offset 10 and values from offset 18. For the square's four points that is 2 + 8 + 8 + 64 =
    // 82 bytes.
    std::string whole = hull_binary(square);
    std::string too_many = whole;
    uint64_t points = 5;  // one point more than the data holds
    std::memcpy(too_many.data() + 10, &points, 8);
    std::string no_contours = whole;
    uint64_t zero = 0;
    std::memcpy(no_contours.data() + 2, &zero, 8);
    std::string huge = whole;
    // If computed in 64 bits, 18 + 16 * count wraps: 16 * (2^61 - 1) becomes 2^64 - 16, and adding
    // 18 gives 2, fewer than the 82 bytes present.
    points = UINT64_MAX / 8;  // a count whose byte size wraps around
    std::memcpy(huge.data() + 10, &points, 8);
    // At 17 bytes the first point count, which ends at byte 18, is cut short; at 81 bytes the last
    // value lacks one byte.
    struct Row {
        const char* why;
        std::string data;
    } rows[] = {
        {"another version", hull_binary(square, 2)},
        {"no contours", no_contours},
        {"shorter than its header", whole.substr(0, 17)},
        {"points beyond the data", too_many},
        {"a count that wraps", huge},
        {"the last point cut short", whole.substr(0, whole.size() - 1)},
    };
    for (const auto& row : rows) {
        std::vector<long long> hull = {42};
        CHECK_EQ_AT(row.why, spatiora::read_binary_hull(row.data, hull), false);
    }
}
