// qvcard's command line, one for every mode: cards behind virtual reader ports, cards in
// PC/SC readers, and (with --serial) a serial reader device holding the card.
#pragma once

#include "sim/CardKeyFile.h"
#include "sim/SerialDevice.h"
#include "tools/qvcard/CardSlot.h"
#include "tools/qvcard/PcscCard.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

struct Options {
    // Every mode: the card.
    CardAtrSettings atr;
    std::string keyFile;
    std::string fileFolder;
    std::string logPath;
    SlotSettings slot;  // the serial mode takes only noCard from it

    // Virtual reader ports and PC/SC readers.
    std::vector<int> ports;
    std::vector<PcscCardSettings> pcscCards;
    std::optional<unsigned> answerSize;
    bool protocolGiven = false, offerT1Given = false, ifscGiven = false;

    // A serial reader device (--serial).
    bool serial = false;
    std::string path, model;
    DeviceFaults faults;
};

// Prints "qvcard: TEXT" and ends with status 2.
[[noreturn]] void fail(const std::string& text);

// The options, or the end of the run: --help prints the usage, a bad option fails.
Options parseOptions(int argc, char** argv);

// The card's keys from --keys (none without it); a bad key file fails.
CardKeys readKeys(const Options& options);

// A card as the options make it: its answer-to-reset, keys and file folder.
void setUpCard(TessalineCard& card, const Options& options, const CardKeys& keys);

// Set by SIGINT, SIGTERM or SIGHUP once endOnSignals has run: every mode then ends.
std::atomic<bool>& stopping();
void endOnSignals();

}  // namespace tessaline
