// The layout of the shared block of the debugger session and of the virtual reader's
// message area inside it. Offsets are bytes from the start of the block; multi-byte
// values are in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaline {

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

// Whether this system may use a block signed with the versions at v (creatorVersion): its
// creator is not older than the oldest accepted, and it asks for no newer one than this.
inline bool compatible(const uint8_t* v)
{
    const bool creatorTooOld = v[0] < oldestMajor || (v[0] == oldestMajor && v[1] < oldestMinor);
    const bool needsNewer = v[2] > ownMajor || (v[2] == ownMajor && v[3] > ownMinor);
    return !creatorTooOld && !needsNewer;
}

// Signs a block nobody has signed yet (signature, this system's versions, the message-area
// marker), or checks the versions of one already signed. The executor's session and the
// debugger's reader each call it with the block mutex held when they open the block, so
// whichever comes first signs it. False: the block is of a version this system may not use
// (it is left as it is).
inline bool signOrCheck(uint8_t* view)
{
    if (memcmp(view + signature, "QVSM", 4) == 0) return compatible(view + creatorVersion);
    memcpy(view + signature, "QVSM", 4);
    const uint8_t versions[4] = {ownMajor, ownMinor, oldestMajor, oldestMinor};
    memcpy(view + creatorVersion, versions, 4);
    const uint32_t marker = 0xFFFFFFFF;
    memcpy(view + messageAreaMarker, &marker, 4);
    return true;
}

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

}  // namespace tessaline
