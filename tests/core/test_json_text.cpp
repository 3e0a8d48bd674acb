// The escaping table in json_cases.txt was written by gen_json_cases.py from
// the interpreter's own json.dumps; every case is run through each unit width
// that can hold its code points.
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One table line: its name, the code points to escape and the text json.dumps gave for them.
struct Case {
    std::string name;
    std::vector<std::uint32_t> points;
    std::string expected;
};

// Items are comma-separated hex values, either single ("41") or an inclusive range ("41-43");
// empty items are skipped. Example: "41-43,7f" gives 0x41, 0x42, 0x43, 0x7f.
std::vector<std::uint32_t> parse_ranges(const std::string& spec) {
    std::vector<std::uint32_t> points;
    std::stringstream parts(spec);
    std::string part;
    while (std::getline(parts, part, ',')) {
        if (part.empty()) continue;
        const auto dash = part.find('-');
        const std::uint32_t lo = std::stoul(part.substr(0, dash), nullptr, 16);
        const std::uint32_t hi = dash == std::string::npos ? lo : std::stoul(part.substr(dash + 1), nullptr, 16);
        for (std::uint32_t cp = lo; cp <= hi; ++cp) points.push_back(cp);
    }
    return points;
}

// A line is name TAB ranges TAB expected, and blank lines and '#' lines are skipped. An unreadable
// file yields no cases, which IsPresent reports.
std::vector<Case> load_cases() {
    std::ifstream in(QV_JSON_CASES_FILE);
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        cases.push_back({line.substr(0, t1), parse_ranges(line.substr(t1 + 1, t2 - t1 - 1)), line.substr(t2 + 1)});
    }
    return cases;
}

template <class Unit>
std::string escape_as(const std::vector<std::uint32_t>& points, const std::string& prefix = {}) {
    // Each point is narrowed to Unit; callers only choose widths that can hold the largest point.
    const std::vector<Unit> units(points.begin(), points.end());
    std::string out = prefix;
    qv::core::append_json_string(out, units.data(), units.size());
    return out;
}

class JsonDumpsTable : public ::testing::TestWithParam<Case> {};

TEST_P(JsonDumpsTable, EveryUnitWidthWritesWhatJsonDumpsWrites) {
    const Case& c = GetParam();
    // An empty case gets top 0, so it runs at every width.
    const std::uint32_t top = c.points.empty() ? 0 : *std::max_element(c.points.begin(), c.points.end());
    if (top <= 0xff) {
        EXPECT_EQ(escape_as<std::uint8_t>(c.points), c.expected) << "1-byte units";
    }
    if (top <= 0xffff) {
        EXPECT_EQ(escape_as<std::uint16_t>(c.points), c.expected) << "2-byte units";
    }
    EXPECT_EQ(escape_as<std::uint32_t>(c.points), c.expected) << "4-byte units";
}

INSTANTIATE_TEST_SUITE_P(FromPython, JsonDumpsTable, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(JsonDumpsTableFile, IsPresent) {
    // Requiring at least 5 cases makes a missing file fail here instead of silently instantiating
    // no tests.
    EXPECT_GE(load_cases().size(), 5u) << "cannot read " << QV_JSON_CASES_FILE;
}

TEST(AppendJsonString, KeepsWhatIsAlreadyInTheBuffer) {
    const std::vector<std::uint32_t> points = {'h', 0xe9, '"'};
    EXPECT_EQ(escape_as<std::uint8_t>(points, "{\"content\": "), "{\"content\": \"h\\u00e9\\\"\"");
    EXPECT_EQ(escape_as<std::uint32_t>(points, "[1, "), "[1, \"h\\u00e9\\\"\"");
}

// Bulk copying of plain runs must not swallow or duplicate the units around
// an escape, wherever in a long string the escape falls.
TEST(AppendJsonString, EscapeAtEveryPositionOfALongRun) {
    // Expected text for the newline at position at: at x's, the two-character escape \n, then 39 -
    // at x's, all in quotes.
    for (std::size_t at = 0; at < 40; ++at) {
        std::vector<std::uint32_t> points(40, 'x');
        points[at] = '\n';
        const std::string expected =
            "\"" + std::string(at, 'x') + "\\n" + std::string(39 - at, 'x') + "\"";
        EXPECT_EQ(escape_as<std::uint8_t>(points), expected) << "at " << at;
        EXPECT_EQ(escape_as<std::uint16_t>(points), expected) << "at " << at;
    }
}

}  // namespace
