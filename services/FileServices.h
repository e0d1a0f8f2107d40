// The machine's file services: the 32 file slots, the current file number and the
// directory-list cache.
#pragma once

#include <cstdint>

struct FileServices {
    static constexpr int slotCount = 32;
};
