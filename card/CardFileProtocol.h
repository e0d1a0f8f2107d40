// The card-file command both sides speak: the calls of card/cardfile.def, the file codes
// that open a card's answer, and the mode byte of the open calls.
#pragma once

#include <cstdint>

namespace tessaline {

constexpr uint8_t cardFileCla = 0xC0;
constexpr uint8_t cardFileIns = 0x18;

// An answer's length when the table gives no count.
constexpr int wholeAnswer = -1;
constexpr int askedAnswer = -2;

enum class CardFileModes : uint8_t { none, any, block, text };

enum class CardFileCall : uint8_t {
#define CARD_FILE_CALL(name, number, data, answer, modes) name = number,
#include "card/cardfile.def"
#undef CARD_FILE_CALL
};

struct CardFileCallInfo {
    uint8_t number;
    const char* name;
    bool carriesData;
    int answer;  // data bytes after the file code, or wholeAnswer / askedAnswer
    CardFileModes modes;
};

constexpr CardFileCallInfo cardFileCalls[] = {
#define CARD_FILE_CALL(name, number, data, answer, modes) {number, #name, data != 0, answer, CardFileModes::modes},
#include "card/cardfile.def"
#undef CARD_FILE_CALL
};

// The table's line for a call number, or nullptr for a number that is no card-file call.
constexpr const CardFileCallInfo* findCardFileCall(uint8_t number)
{
    for (const CardFileCallInfo& info : cardFileCalls)
        if (info.number == number) return &info;
    return nullptr;
}

constexpr const CardFileCallInfo& cardFileCall(CardFileCall call) { return *findCardFileCall(uint8_t(call)); }

// The Le of a call with a count or the whole answer: the count and the code byte.
constexpr uint8_t cardFileLe(CardFileCall call)
{
    const int answer = cardFileCall(call).answer;
    return answer >= 0 ? uint8_t(answer + 1) : 0;
}

// The file code, the first byte of every answer: 0 success, else one of the executor's
// file error numbers. These are the ones a card gives; 5 also frees the executor's slot
// and 24 reaches the program as 25.
namespace CardFileCode {
constexpr uint8_t ok = 0;
constexpr uint8_t badNumber = 3;
constexpr uint8_t notFound = 4;
constexpr uint8_t notOpen = 5;
constexpr uint8_t cannotWrite = 6;
constexpr uint8_t badPosition = 7;
constexpr uint8_t readFailed = 8;
constexpr uint8_t writeFailed = 9;
constexpr uint8_t badMode = 11;
constexpr uint8_t accessConflict = 12;
constexpr uint8_t accessDenied = 14;
constexpr uint8_t tooLarge = 23;
constexpr uint8_t noFreeHandle = 24;
constexpr uint8_t otherFailure = 34;
}  // namespace CardFileCode

// The mode byte of the open calls (and of 167): bits 4-7 the mode, 2-3 the access,
// 0-1 the lock.
enum FileMode : uint8_t { modeBinary = 2, modeInput = 3, modeOutput = 4, modeRandom = 5, modeAppend = 6 };
enum FileAccess : uint8_t { accessRead = 1, accessWrite = 2, accessReadWrite = 3 };

constexpr uint8_t modeOf(uint8_t modeByte) { return modeByte >> 4; }
constexpr uint8_t accessOf(uint8_t modeByte) { return (modeByte >> 2) & 3; }
constexpr uint8_t lockOf(uint8_t modeByte) { return modeByte & 3; }

constexpr bool isBlockMode(uint8_t mode) { return mode == modeBinary || mode == modeRandom; }

}  // namespace tessaline
