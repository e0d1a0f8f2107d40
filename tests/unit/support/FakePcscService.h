// A PC/SC service for unit tests: a module with the client library's names, loaded by the
// executor through $QVPCSCLIB like the real one. One reader, "Fake Reader"; the test sets
// what a connection reports and what the card answers, and reads what was asked.
#pragma once

#include <deque>
#include <vector>

namespace tessaline {

struct FakePcscService {
    std::vector<unsigned char> atr{0x3B, 0x00};
    unsigned long activeProtocol = 1;  // SCARD_PROTOCOL_T0
    long connectResult = 0;  // returned by a connect that is not refused
    long statusResult = 0;
    // Another program took the reader after it was looked at: connects are refused.
    bool heldElsewhere = false;
    int connections = 0;  // the reader is exclusive: at most one

    // Each transmission takes the next answer; one longer than the caller's buffer gets
    // SCARD_E_INSUFFICIENT_BUFFER, as from pcsc-lite.
    std::deque<std::vector<unsigned char>> answers;
    struct Transmission {
        unsigned long protocol;  // of the control information
        std::vector<unsigned char> command;
        unsigned long answerSize;  // the buffer the caller offered
    };
    std::vector<Transmission> transmissions;
};

}  // namespace tessaline

// The module's one instance, found with dlsym.
extern "C" tessaline::FakePcscService* fakePcscService();
