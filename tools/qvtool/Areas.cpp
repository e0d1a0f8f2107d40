/*
 * Turns initialised memory or explicitly given records into the bytes of an image area.
 * generatedArea cuts the memory into records and passes them to encodeArea, which writes the
 * header and then the records in their order. Neither function keeps state between calls.
 */
#include "tools/qvtool/Areas.h"

namespace tessaline {

namespace qvtool {
namespace {

// Low byte first, dropping bits above 16: 0x1234 gives 34 12.
void putWord(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

}  // namespace

std::vector<uint8_t> encodeArea(const ExplicitArea& area)
{
    std::vector<uint8_t> out;
    putWord(out, area.start);
    putWord(out, area.size);
    // A given count is written even when it differs from the number of records.
    putWord(out, area.count >= 0 ? uint32_t(area.count) : uint32_t(area.records.size()));
    for (const Record& r : area.records) {
        putWord(out, r.address);
        putWord(out, uint32_t(r.bytes.size()));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

std::vector<uint8_t> generatedArea(const std::vector<int>& memory, const Layout& layout, bool eeprom)
{
    auto belongs = [&](uint32_t a) {
        return memory[a] >= 0 && (a >= layout.eepromStart && a < layout.eepromEnd) == eeprom;
    };
    ExplicitArea area;
    area.start = uint16_t(eeprom ? layout.eepromStart : layout.ramStart);
    area.size = uint16_t(eeprom ? layout.eepromEnd - layout.eepromStart : layout.heapEnd - layout.ramStart);
    for (uint32_t address = 0; address < memory.size();) {
        // Bytes that don't belong end a record: -1, 5, 6, -1, 7 gives two bytes at 1 and one at 4.
        // Empty memory gives no records.
        if (!belongs(address)) {
            ++address;
            continue;
        }
        Record r{address, {}};
        // A record's length is a word.
        for (; address < memory.size() && belongs(address) && r.bytes.size() < 0xFFFF; ++address)
            r.bytes.push_back(uint8_t(memory[address]));
        area.records.push_back(std::move(r));
    }
    return encodeArea(area);
}

}  // namespace qvtool

}  // namespace tessaline
