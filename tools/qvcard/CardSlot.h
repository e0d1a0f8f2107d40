// The stand-in card behind one virtual reader port, as the simulated reader sees it:
// resets, byte strings under T=0 or T=1 (and the PTS request right after a reset), and
// the test switches that hold a command unanswered or pull the card out.
#pragma once

#include "debuglink/SimulatedReader.h"
#include "sim/TessalineCard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace tessaline {

struct SlotSettings {
    std::optional<Bytes> atr;  // answered instead of the card's own answer-to-reset
    std::optional<unsigned> pauseAfter;  // commands answered before one is held unanswered
    std::optional<unsigned> pullAfter;  // commands answered before the card is pulled
    std::optional<unsigned> insertAfter;  // milliseconds a pulled card stays out
    bool noCard = false;
};

class CardSlot : public DebuggerCard {
public:
    CardSlot(TessalineCard& card, const SlotSettings& settings, const std::atomic<bool>& stopping)
        : card(card), settings(settings), stopping(stopping)
    {
        if (settings.noCard) pull();
    }

    uint8_t resetCard(Bytes& atr) override;
    uint8_t command(const uint8_t* bytes, size_t count, Bytes& answer) override;
    uint8_t parityError() override;

    // Told when a command is held unanswered.
    std::function<void()> onPause;

private:
    void pull();
    // A pulled card goes back in once --insert-after has passed.
    void insertWhenDue();

    TessalineCard& card;
    const SlotSettings& settings;
    const std::atomic<bool>& stopping;
    bool isReset = false;
    bool ptsPossible = false;  // the first command after a reset may be a PTS request
    unsigned commands = 0;
    std::chrono::steady_clock::time_point pulledAt;
};

}  // namespace tessaline
