// The debugger's side of one virtual reader port, as the stand-in debugger and the tests
// run it: holds the port's participant number, waits for the executor's requests on
// the port event, lets the card behind it answer and signals the terminal event.
#pragma once

#include "debuglink/DebuggerSession.h"
#include "platform/IpcEvent.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace tessaline {

// The card a simulated reader holds, at the byte level.
class DebuggerCard {
public:
    virtual ~DebuggerCard() = default;
    // Power up: the answer-to-reset. Returns vrmDone, or vrmNoCard without a card.
    virtual uint8_t resetCard(std::vector<uint8_t>& atr) = 0;
    // Bytes to the card, its answer bytes back. vrmDone, vrmCardNotReset or vrmNoCard.
    virtual uint8_t command(const uint8_t* bytes, size_t count, std::vector<uint8_t>& answer) = 0;
    // vrmDone, or vrmNoCard without a card.
    virtual uint8_t parityError() = 0;
};

// One message as the simulated reader saw it: the request and the answer it wrote.
struct LinkMessage {
    int port;
    uint8_t code;
    uint8_t linkByte;
    std::vector<uint8_t> request;
    uint8_t result;
    std::vector<uint8_t> answer;
    bool requesterGone;  // the executor was killed before the answer: nothing was written
};

class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SimulatedReader {
public:
    // Joins the session for the port (201..204): maps the block (signing it when it is
    // new), takes the port's PID. Throws LinkError when the PID is held by another
    // process or the block is of an incompatible version.
    SimulatedReader(int port, DebuggerCard& card);
    // Gives the PID back and clears its window handle.
    ~SimulatedReader();
    SimulatedReader(const SimulatedReader&) = delete;
    SimulatedReader& operator=(const SimulatedReader&) = delete;

    // Waits at most timeoutMs for a request and answers it; false when none came.
    bool serveOne(uint32_t timeoutMs);

    // Sees every message once it is answered (before the terminal event is set).
    std::function<void(const LinkMessage&)> observer;
    // The link byte written with every answer.
    uint8_t linkAnswer = 1;

    const int port;

private:
    void setWindowHandle(uint32_t value);
    // The holder of the executor's PID (NamedMutex::holder), kept open once found.
    uint32_t executorHolder();

    DebuggerCard& card;
    SharedMemory block;
    NamedMutex pidMutex;
    NamedEvent portEvent;
    NamedEvent terminalEvent;
    NamedMutex executorMutex;
    int pid;
};

}  // namespace tessaline
