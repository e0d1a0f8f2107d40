#include "tools/qvcard/CardSlot.h"

#include "debuglink/LinkBlock.h"

#include <chrono>
#include <thread>

namespace tessaline {

void CardSlot::pull()
{
    card.pull();
    pulledAt = std::chrono::steady_clock::now();
}

void CardSlot::insertWhenDue()
{
    if (card.inserted() || !settings.insertAfter) return;
    if (std::chrono::steady_clock::now() - pulledAt < std::chrono::milliseconds(*settings.insertAfter)) return;
    card.insert();
    isReset = false;  // a card put back waits for its reset
}

uint8_t CardSlot::resetCard(Bytes& atr)
{
    insertWhenDue();
    if (!card.inserted()) return vrmNoCard;
    atr = card.reset();
    if (settings.atr) atr = *settings.atr;
    isReset = true;
    ptsPossible = true;
    return vrmDone;
}

uint8_t CardSlot::command(const uint8_t* bytes, size_t count, Bytes& answer)
{
    if (settings.pauseAfter && commands == *settings.pauseAfter) {
        if (onPause) onPause();
        // Held until the stand-in debugger ends or is killed.
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return vrmNoCard;
    }
    insertWhenDue();
    if (settings.pullAfter && commands == *settings.pullAfter && card.inserted()) pull();
    ++commands;
    if (!card.inserted()) {
        isReset = false;
        return vrmNoCard;
    }
    if (!isReset) return vrmCardNotReset;
    // A PTS request starts with 0xFF, which neither a T=0 header (CLA FF is reserved)
    // nor a T=1 block (NAD FF) can.
    if (ptsPossible && count > 0 && bytes[0] == 0xFF) {
        ptsPossible = false;
        answer = card.answerPts(bytes, count);
        return vrmDone;
    }
    ptsPossible = false;
    answer = card.usesT1() ? card.transmitT1(bytes, count) : card.transmitT0(bytes, count);
    return vrmDone;
}

uint8_t CardSlot::parityError()
{
    insertWhenDue();
    return card.inserted() ? vrmDone : vrmNoCard;
}

}  // namespace tessaline
