#include "debuglink/VirtualReader.h"

#include "card/Atr.h"
#include "card/CardIoObserver.h"
#include "card/T0.h"
#include "platform/StatusWords.h"
#include "debuglink/DebuggerSession.h"
#include "debuglink/LinkBlock.h"
#include "platform/Exceptions.h"

#include <cstdio>
#include <cstring>

namespace tessaline {

uint8_t virtualReaderLinkFlag = 7;

namespace {

// The source name internal-error messages have always carried for the virtual reader.
const char sourceName[] = "Virtrdr";

// The terminal event, shared by every virtual reader of the process.
NamedEvent terminalEvent;
int terminalEventUsers = 0;

constexpr int resetLine = 131;
constexpr int commandLine = 304;
constexpr int parityErrorLine = 397;

bool isProcedureByte(uint8_t byte, uint8_t ins) { return (byte & 0xFE) == (ins & 0xFE); }
bool acceptableSw1(uint8_t sw1) { return (sw1 >> 4) == 6 || (sw1 >> 4) == 9; }

uint32_t readLength(const uint8_t* block)
{
    uint32_t length;
    memcpy(&length, block + LinkBlock::dataLength, 4);
    return length;
}

// After a reset or a command: the debugger's link byte counts once it has taken the request.
void takeLinkByte(const uint8_t* block)
{
    if (block[LinkBlock::requestPending] == 0) virtualReaderLinkFlag = block[LinkBlock::linkByte] == 1 ? 1 : 0;
}

// Takes the executor's PID 9. With the block held, and a request a killed executor left
// in it wiped at once: the debugger reads requests under the block mutex, so it never
// takes a dead executor's request for one of this process.
bool takeExecutorPid()
{
    if (!debuggerSession.view) return debuggerSession.LockPID(LinkBlock::executorPid, 0) == 0;
    BlockLock lock(debuggerSession);
    if (debuggerSession.LockPID(LinkBlock::executorPid, 0) != 0) return false;
    debuggerSession.view[LinkBlock::messageCode] = vrmNoRequest;
    return true;
}

}  // namespace

std::unique_ptr<ProcessorCardReader> makeVirtualReader(int port) { return std::make_unique<VirtualReader>(port); }

VirtualReader::VirtualReader(int portNumber) : pidIndex(portNumber - 196)
{
    if (portNumber < 201 || portNumber > 204) throw CommsException(swInvalidComPort);
    port = portNumber;
    sessionOpen = debuggerSession.Open(-1, 0) == 0;
    if (debuggerSession.pid == -1 && !takeExecutorPid()) {
        if (sessionOpen) debuggerSession.Unuse();
        throw CommsException(swDebuggerPidTaken);
    }
    if (terminalEventUsers == 0) {
        if (int error = terminalEvent.create(terminalEventName)) throw FatalError("CreateEvent(): error = %d", error);
    }
    ++terminalEventUsers;
    simulator = debuggerSession.PIDExists(pidIndex);
    cardState = simulator ? cardPresent : cardAbsent;

    char text[64];
    snprintf(text, sizeof text, portEventFormat, portNumber);
    if (int error = portEvent.create(text)) throw FatalError("CreateEvent(): error = %d", error);
    snprintf(text, sizeof text, "Quorvantine Virtual Card Reader COM%d", portNumber);
    setOwnedName(text);
}

VirtualReader::~VirtualReader()
{
    try {
        if (sessionOpen) debuggerSession.Unuse();
    } catch (const FatalError&) {
        // A reader is destroyed on the way out; the session's own misuse report would
        // only hide the error that is ending the run.
    }
    if (--terminalEventUsers == 0) terminalEvent.close();
}

// The handle kept from the last look answers as a new look would while the simulated
// reader still holds its mutex; only otherwise is the name looked up again, which
// costs a dozen system calls.
bool VirtualReader::simulatorStillThere()
{
    if (!simulator) return false;
    switch (simulator->wait(0)) {
    case WaitResult::timeout: return true;
    case WaitResult::failed: throw FatalError("WaitForSingleObject(): error = %d", simulator->error);
    default: break;
    }
    std::unique_ptr<NamedMutex> gone = std::move(simulator);
    if (!gone->release()) throw FatalError("ReleaseMutex() in RemoteMutexHandle(): error = %d", gone->error);
    if (gone->release()) throw FatalError("RemoteMutexHandle(): MutexHandle acquired unexpectedly");
    return false;
}

void VirtualReader::CardStatus()
{
    if (!sessionOpen) throw CommsException(swCardReaderError);
    if (!simulatorStillThere()) simulator = debuggerSession.PIDExists(pidIndex);
    if (!simulator) {
        cardState = cardAbsent;
        throw CommsException(swNoCardInReader);
    }
    if (cardState == cardAbsent || cardState == cardPulled) cardState = cardPresent;
}

void VirtualReader::postRequest(uint8_t code, const uint8_t* data, uint16_t count)
{
    CardStatus();
    simulatorHolder = simulator->holder();
    {
        BlockLock lock(debuggerSession);
        // An answer signalled for an executor killed before it waited would otherwise end
        // this request's wait at once, before the debugger has read it.
        terminalEvent.reset();
        uint8_t* block = debuggerSession.view;
        if (code != vrmGenerateParityError) {
            const uint32_t length = count;
            memcpy(block + LinkBlock::dataLength, &length, 4);
            if (count) memcpy(block + LinkBlock::data, data, count);
            block[LinkBlock::requestPending] = 1;
            block[LinkBlock::linkByte] = virtualReaderLinkFlag;
        }
        block[LinkBlock::messageCode] = code;
    }
    if (!portEvent.set()) throw FatalError("SetEvent(): error = %d", portEvent.error);
}

void VirtualReader::awaitAnswer(uint8_t code, int internalErrorLine)
{
    bool abandoned = false;
    int error = 0;
    int which;
    for (;;) {
        which = waitForEventOrMutex(terminalEvent, *simulator, ipcInfinite, abandoned, error, simulatorHolder);
        if (which != 0) break;
        // The debugger always writes a result code (3 and up) over the request code. A
        // block that still holds this request was signalled for something else: the
        // answer to a killed executor's request, signalled late.
        BlockLock lock(debuggerSession);
        if (debuggerSession.view[LinkBlock::messageCode] != code) return;
    }
    if (which == -2) throw FatalError("WaitForMultipleObjects(): error = %d", error);
    if (which != 1 && which != 2) throw FatalError::internal(internalErrorLine, sourceName);

    // The simulated reader went away: the wait took its mutex, which goes back at once.
    // (2: it died and a new one took the port before the wait looked; that one never
    // saw this request, so the request is as lost as with no debugger at all.)
    std::unique_ptr<NamedMutex> gone = std::move(simulator);
    if (which == 1) {
        if (!gone->release()) throw FatalError("ReleaseMutex() in ResetCard(): error = %d", gone->error);
        if (gone->release()) throw FatalError("ResetCard(): CardMutexHandle acquired twice");
    }
    gone.reset();
    portEvent.reset();
    cardState = code == vrmCommand ? cardPulled : cardAbsent;
    throw CommsException(swCardPulled);
}

void VirtualReader::ResetCard()
{
    postRequest(vrmResetCard, nullptr, 0);
    awaitAnswer(vrmResetCard, resetLine);
    {
        BlockLock lock(debuggerSession);
        const uint8_t* block = debuggerSession.view;
        takeLinkByte(block);
        const int8_t result = int8_t(block[LinkBlock::messageCode]);
        if (result == vrmNoCard) throw CommsException(swNoCardInReader);
        if (result != vrmDone) throw FatalError("vrmResetCard returned %d", result);
        const uint32_t length = readLength(block);
        if (length > sizeof atr) throw CommsException(swBadATR);
        memcpy(atr, block + LinkBlock::data, length);
        atrLength = uint16_t(length);
    }
    // Parsed once the block is left: the PTS exchange that may follow posts a message of its own.
    protocol.reset();
    parseAtr(atr, atrLength, protocol, this, true);
    protocol->reader = this;
    cardState = cardIsReset;
    negotiatePts(protocol, 0);
}

void VirtualReader::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    if (!sessionOpen) throw CommsException(swCardReaderError);
    if (!protocol) throw CommsException(swCardNotReset);
    protocol->Exchange(buffer, length, capacity);
}

void VirtualReader::TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                                uint32_t, uint32_t)
{
    CardStatus();
    if (cardState != cardIsReset) throw CommsException(swCardNotReset);
    if (count > LinkBlock::dataCapacity) throw CommsException(swCommandTooLong);
    postRequest(vrmCommand, bytes, count);
    reportCardIo(bytes, count, cardIoSent);
    awaitAnswer(vrmCommand, commandLine);

    BlockLock lock(debuggerSession);
    const uint8_t* block = debuggerSession.view;
    takeLinkByte(block);
    const int8_t result = int8_t(block[LinkBlock::messageCode]);
    if (result == vrmCardNotReset) throw CommsException(swCardNotReset);
    if (result == vrmNoCard) {
        cardState = cardPulled;
        throw CommsException(swCardPulled);
    }
    if (result != vrmDone) throw FatalError("vrmCommand returned %d", result);
    const uint32_t length = readLength(block);
    if (length > LinkBlock::dataCapacity) throw CommsException(swCardReaderError);
    const uint8_t* data = block + LinkBlock::data;
    uint32_t waits = 0;
    if (protocol && protocol->protocolNumber == 0)
        while (waits < length && data[waits] == 0x60) ++waits;
    if (receiveLength < length - waits) throw CommsException(swResponseTooLong);
    memcpy(receive, data + waits, length - waits);
    receiveLength = uint16_t(length - waits);
    reportCardIo(data, uint16_t(length), cardIoReceived);
}

void VirtualReader::GenerateParityError()
{
    postRequest(vrmGenerateParityError, nullptr, 0);
    awaitAnswer(vrmGenerateParityError, parityErrorLine);
    BlockLock lock(debuggerSession);
    const int8_t result = int8_t(debuggerSession.view[LinkBlock::messageCode]);
    if (result == vrmNoCard) throw CommsException(swNoCardInReader);
    if (result != vrmDone) throw FatalError("vrmGenerateParityError returned %d", result);
}

void VirtualReader::T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received,
                            uint16_t capacity, uint32_t firstTimeout, uint32_t nextTimeout)
{
    received = capacity;
    TransmitRaw(block, length, receive, received, firstTimeout, nextTimeout);
}

void VirtualReader::PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                                uint32_t firstTimeout, uint32_t nextTimeout)
{
    TransmitRaw(request, length, answer, answerLength, firstTimeout, nextTimeout);
}

uint16_t VirtualReader::exchangeT0(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t capacity)
{
    uint16_t received = capacity;
    TransmitRaw(bytes, count, receive, received, 0, 0);
    return received;
}

void VirtualReader::T0NoData(const uint8_t* header, uint8_t* answer, uint32_t)
{
    const uint8_t command[5] = {header[0], header[1], header[2], header[3], 0};
    uint8_t reply[3];
    const uint16_t received = exchangeT0(command, 5, reply, 3);
    // A card may refuse the command at once, without the procedure byte (an instruction
    // it does not know: 6D 00).
    if (received == 2 && acceptableSw1(reply[0])) {
        answer[0] = reply[0];
        answer[1] = reply[1];
        return;
    }
    if (received != 3 || !isProcedureByte(reply[0], command[1]) || !acceptableSw1(reply[1]))
        throw CommsException(swT0Error);
    answer[0] = reply[1];
    answer[1] = reply[2];
}

void VirtualReader::T0SendData(const uint8_t* command, uint8_t* answer, uint32_t)
{
    uint8_t reply[2];
    uint16_t received = exchangeT0(command, 5, reply, 2);
    if (received >= 1 && isProcedureByte(reply[0], command[1])) {
        if (received != 1) throw CommsException(swT0Error);
        received = exchangeT0(command + 5, command[4], reply, 2);
    }
    if (received != 2 || !acceptableSw1(reply[0])) throw CommsException(swT0Error);
    answer[0] = reply[0];
    answer[1] = reply[1];
}

uint16_t VirtualReader::T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t)
{
    const uint8_t ins = header[1];
    const uint16_t le = t0DataCount(header[4]);
    uint8_t reply[256 + 3];
    const uint16_t received = exchangeT0(header, 5, reply, uint16_t(le + 3));
    if (received < 2) throw CommsException(swT0Error);
    uint16_t data = 0;
    const uint8_t* rest = reply;
    if (isProcedureByte(reply[0], ins)) {
        if (received < le + 1) throw CommsException(swT0Error);
        data = le;
        rest = reply + 1 + le;
    }
    if (reply + received - rest != 2 || !acceptableSw1(rest[0])) throw CommsException(swT0Error);
    memcpy(answer, reply + (data ? 1 : 0), data);
    answer[data] = rest[0];
    answer[data + 1] = rest[1];
    return uint16_t(data + 2);
}

}  // namespace tessaline
