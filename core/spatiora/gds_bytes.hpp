// KLayout's own bytes, read as plain C++ on plain data: outline hulls, and the
// placements of a GDS stream. No Python objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace spatiora {

// One placement record of a GDS structure, in record order: a single
// placement or an array, with its transformation as written. KLayout writes a
// magnification (MAG) exactly for its complex placements, and then its angle
// and magnification as the doubles the placement reports. The writer rewrites
// an array into another corner and vector order (same members, other member
// order; two arrays of different order can give the same records): the
// records say which members an array has, the layout's placement where they
// start and which way they run.
struct GdsPlacement {
    uint32_t child = 0;  // name id
    bool array = false;
    bool mirror = false;
    bool complex = false;  // a MAG record, or an angle other than a quarter turn
    int quarter = 0;       // when not complex
    double angle = 0.0, mag = 1.0;
    long long dx = 0, dy = 0;  // in database units
    // an array: columns and rows, and the corners at the end of each
    long long cols = 1, rows = 1;
    long long x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct GdsStructure {
    std::vector<GdsPlacement> placements;
    // an absolute magnification or angle flag somewhere, which KLayout never
    // writes: its placements are read one by one
    bool absolute = false;
};

// Names looked up by view: a reference record costs no string of its own.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct GdsPlacements {
    std::vector<std::string> names;  // by name id
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> ids;
    std::unordered_map<uint32_t, GdsStructure> structures;  // by name id

    uint32_t id_of(std::string_view name) {
        auto it = ids.find(name);
        if (it != ids.end()) return it->second;
        uint32_t id = static_cast<uint32_t>(names.size());
        ids.emplace(std::string(name), id);
        names.emplace_back(name);
        return id;
    }
    const GdsStructure* structure(std::string_view name) const {
        auto id = ids.find(name);
        if (id == ids.end()) return nullptr;
        auto it = structures.find(id->second);
        return it == structures.end() ? nullptr : &it->second;
    }
};

// The hull of a polygon from its text form "(x,y;x,y;.../hole...)".
void parse_hull(std::string_view s, std::vector<long long>& out);
// The hull from a polygon's binary form; false when the form is not one this
// reader knows.
bool read_binary_hull(std::string_view data, std::vector<long long>& out);
// The placements of every structure of a GDS stream; false when the stream is
// not one this reader follows to its end.
bool read_placements(std::string_view stream, GdsPlacements& out);

}  // namespace spatiora
