// The layout of the shared block of the debugger session and of the virtual reader's
// message area inside it. Offsets are bytes from the start of the block; multi-byte
// values are in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace LinkBlock {

inline constexpr const char* name = "Quorvantine Polyinspector Shared Memory";
inline constexpr uint32_t size = 9120;

inline constexpr size_t signature = 0;  // "QVSM"
inline constexpr size_t creatorVersion = 4;  // major, minor of the block's creator
inline constexpr size_t oldestVersion = 6;  // major, minor of the oldest version that may use it
inline constexpr size_t windowHandles = 8;  // 13 x 32 bits, one per PID 0..12
inline constexpr size_t messageAreaMarker = 7560;  // 0xFFFFFFFF written by the creator

inline constexpr size_t messageCode = 7576;  // request code in, result code out
inline constexpr size_t linkByte = 7577;
inline constexpr size_t requestPending = 7578;
inline constexpr size_t data = 7579;
inline constexpr uint32_t dataCapacity = 513;
inline constexpr size_t dataLength = 8092;  // 32 bits

inline constexpr uint8_t ownMajor = 4, ownMinor = 21;  // this system's version
inline constexpr uint8_t oldestMajor = 4, oldestMinor = 16;  // oldest block version accepted

inline constexpr int pidCount = 13;  // participant numbers 0..12
inline constexpr int executorPid = 9;
inline constexpr int firstReaderPid = 5;  // virtual reader ports 201..204 are PIDs 5..8

}  // namespace LinkBlock

// Request codes the executor writes into messageCode.
enum VirtualReaderMessage : uint8_t {
    vrmResetCard = 0,
    vrmCommand = 1,
    vrmGenerateParityError = 2,
    // Not a request: written by an executor when it takes PID 9, over whatever request a
    // killed executor left in the block, so that the debugger answers none.
    vrmNoRequest = 0xFF,
};

// Result codes the debugger writes back into messageCode.
enum VirtualReaderResult : uint8_t {
    vrmCardNotReset = 3,
    vrmDone = 4,
    vrmNoCard = 5,  // no card (reset, parity error) or card removed (command)
};

// The names of the virtual reader's events.
inline constexpr const char* terminalEventName = "Quorvantine Virtual Reader Terminal Event";
inline constexpr const char* portEventFormat = "Quorvantine Virtual Reader COM%d Event";
inline constexpr const char* pidMutexFormat = "Quorvantine Polyinspector Mutex %d";
