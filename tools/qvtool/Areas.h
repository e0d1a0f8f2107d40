// The DATA and EEPR chunks: an area header (start, size, record count) and records.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/qvtool/Layout.h"

namespace tessaline {

namespace qvtool {

struct Record {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// An area whose header and records the program writes itself.
struct ExplicitArea {
    uint16_t start = 0;
    uint16_t size = 0;
    int count = -1;  // record count written in the header; -1 = the number of records
    std::vector<Record> records;
};

std::vector<uint8_t> encodeArea(const ExplicitArea& area);

// The area of a layout, with one record per run of initialised bytes (memory holds
// -1 for bytes without a value) that lie in the EEPROM (eeprom) or outside it.
std::vector<uint8_t> generatedArea(const std::vector<int>& memory, const Layout& layout, bool eeprom);

}  // namespace qvtool

}  // namespace tessaline
