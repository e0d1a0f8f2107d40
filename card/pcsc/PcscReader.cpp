#include "card/pcsc/PcscReader.h"

#include "card/Atr.h"
#include "card/CardIoObserver.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "card/T0.h"
#include "card/T1.h"
#include "platform/Exceptions.h"
#include "platform/PcscLibrary.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessaline {

namespace {

// The one process-wide PC/SC state: made by the first successful listReaders, kept
// until the process ends.
struct WinscardState {
    bool notYetTried = true;
    bool loaded = false;
};

WinscardState winscardState;
PcscEntryPoints scard;
// Every service call goes through here: on a worker thread, with a time limit.
PcscCalls* service = nullptr;
SCARDCONTEXT pcscContext = 0;
uint16_t pcscStatus = swCommandOK;
std::vector<char> readerNames;  // the service's multi-string
uint32_t readerCount = 0;
std::vector<const char*> readerTable;  // readerCount + 1 entries; 0 is the default reader
std::string defaultName;  // from the settings; empty when not configured
// The list failed because no service answered the library at all (its daemon is not
// running); the status word stays the system's swNoCardReader, the tools say why.
bool serviceAbsent = false;

const char defaultKey[] = "SOFTWARE\\Quorvantine\\TLPCSC";
const char defaultSubKey[] = "SOFTWARE\\Quorvantine\\TLPCSC\\Default";
// The settings' value buffer holds 256 bytes with the terminating zero; a longer value
// ends the search as it would a failed enumeration.
constexpr size_t settingCapacity = 256;

// The system's "I/O device error", which some services return for a card gone quiet.
constexpr long ioDeviceError = 1117;

bool loadWinscard()
{
    // The flag is cleared before the attempt, so a failed load is not tried again and later calls
    // return the stored false.
    if (winscardState.notYetTried) {
        winscardState.notYetTried = false;
        winscardState.loaded = loadPcscLibrary(scard);
        if (winscardState.loaded) service = new PcscCalls(scard);
    }
    return winscardState.loaded;
}

// The reader list's own failures, before any reader exists.
void buildList()
{
    if (!loadWinscard()) throw CommsException(swNoPcscDriver);
    LONG result = service->establishContext(pcscContext);
    // A daemon that does not answer (stopped) is as good as none.
    if (result != SCARD_S_SUCCESS) {
        pcscContext = 0;
        serviceAbsent = result == SCARD_E_NO_SERVICE;
        throw CommsException(result == SCARD_E_NO_SERVICE || result == SCARD_E_TIMEOUT ? swNoCardReader : swPcscError);
    }
    DWORD size = 0;
    result = service->listReaders(pcscContext, nullptr, size);
    // pcsc-lite says "no readers" with an error where others give an empty list.
    if (result == SCARD_E_NO_READERS_AVAILABLE || result == SCARD_E_TIMEOUT) throw CommsException(swNoCardReader);
    if (result != SCARD_S_SUCCESS) throw CommsException(swPcscError);
    if (size <= 2) throw CommsException(swNoCardReader);
    readerNames.assign(size, '\0');
    result = service->listReaders(pcscContext, readerNames.data(), size);
    if (result == SCARD_E_NO_READERS_AVAILABLE || result == SCARD_E_TIMEOUT) {
        readerNames.clear();
        throw CommsException(swNoCardReader);
    }
    if (result != SCARD_S_SUCCESS || size > readerNames.size()) {
        readerNames.clear();
        throw CommsException(swPcscError);
    }
    // The list may have shrunk between the two calls; a missing final zero is added.
    readerNames.resize(size);
    readerNames.push_back('\0');
    readerNames.push_back('\0');
}

void readDefaultName()
{
    // QVPCSCREADER chooses the default reader for one run, above the stored setting.
    if (const char* name = std::getenv("QVPCSCREADER"); name && *name && strlen(name) < settingCapacity) {
        defaultName = name;
        return;
    }
    try {
        QVRegistry key(QVRegistry::currentUser, defaultKey, true, true);
        QVRegistry subKey(QVRegistry::currentUser, defaultSubKey, true, true);
        const std::string value = subKey.readText("default");
        if (!value.empty() && value.size() < settingCapacity) defaultName = value;
    } catch (const QVRegistryException&) {
        // Without settings the first listed reader is the default.
    }
}

}  // namespace

uint32_t listReaders()
{
    if (pcscContext != 0) return readerCount;
    // A remembered failure is thrown again without asking the service, so a reader connected later
    // is not found by this process.
    if (pcscStatus != swCommandOK) throw CommsException(pcscStatus);
    try {
        buildList();
    } catch (const CommsException& e) {
        // The context is given back and set to 0, because a nonzero value would make the next call
        // return a count as if the list existed.
        if (pcscContext != 0) service->releaseContext(pcscContext);
        pcscContext = 0;
        pcscStatus = e.statusWord;
        throw;
    }

    // Names "A" and "B" give the table A, A, B: entry 0 is the default, entries 1 and 2 follow the
    // service's order, and readerCount is 2.
    readerTable.assign(1, nullptr);
    for (const char* name = readerNames.data(); *name; name += strlen(name) + 1) readerTable.push_back(name);
    readerCount = uint32_t(readerTable.size() - 1);
    readerTable[0] = readerTable[1];
    readDefaultName();
    if (!defaultName.empty()) readerTable[0] = defaultName.c_str();
    return readerCount;
}

const char* pcscReaderName(uint32_t entry) { return readerTable.at(entry); }

bool pcscServiceAbsent() { return serviceAbsent; }

std::unique_ptr<ProcessorCardReader> makePcscReader(uint32_t entry) { return std::make_unique<PcscReader>(entry); }

// The name is borrowed from the table, not copied. An entry outside the table makes at() throw
// std::out_of_range, which is not a CommsException.
PcscReader::PcscReader(uint32_t entry) : readerName(readerTable.at(entry))
{
    setBorrowedName(readerName, uint32_t(strlen(readerName)));
}

namespace {

enum class ResultAction { none, powerDown, cardPulled };

struct ResultRow {
    long code;
    uint16_t statusWord;  // swT0Error stands for "swT1Error under T=1"
    ResultAction action;
};

// Each service code the executor tells apart; every other code is swPcscError.
const ResultRow resultTable[] = {
    {ioDeviceError, swCardTimedOut, ResultAction::none},
    {SCARD_F_WAITED_TOO_LONG, swCardTimedOut, ResultAction::none},
    {SCARD_E_TIMEOUT, swCardTimedOut, ResultAction::none},
    {SCARD_W_UNRESPONSIVE_CARD, swCardTimedOut, ResultAction::none},
    {SCARD_E_NO_MEMORY, swTermOutOfMemory, ResultAction::none},
    {SCARD_E_UNKNOWN_READER, swNoCardReader, ResultAction::none},
    {SCARD_E_NO_SMARTCARD, swNoCardInReader, ResultAction::none},
    {SCARD_F_COMM_ERROR, swT0Error, ResultAction::none},
    {SCARD_E_READER_UNAVAILABLE, swPcscReaderBusy, ResultAction::none},
    // Another program (or another port of this one) holds the reader exclusively.
    {SCARD_E_SHARING_VIOLATION, swPcscReaderBusy, ResultAction::none},
    {SCARD_E_NO_SERVICE, swNoPcscDriver, ResultAction::none},
    {SCARD_W_UNSUPPORTED_CARD, swBadATR, ResultAction::powerDown},
    {SCARD_W_REMOVED_CARD, swCardPulled, ResultAction::cardPulled},
};

// Returns null for a code without a row; pcscResultStatus turns that into swPcscError, and
// checkResult then takes no extra action.
const ResultRow* resultRow(long code)
{
    for (const ResultRow& row : resultTable)
        if (row.code == code) return &row;
    return nullptr;
}

}  // namespace

uint16_t pcscResultStatus(long code, bool t1)
{
    if (code == SCARD_S_SUCCESS) return swCommandOK;
    const ResultRow* row = resultRow(code);
    if (!row) return swPcscError;
    // SCARD_F_COMM_ERROR is the one row with swT0Error, so it alone depends on t1.
    return row->statusWord == swT0Error && t1 ? swT1Error : row->statusWord;
}

// Returns just on success and throws CommsException otherwise, so code after a call may rely on
// the result.
void PcscReader::checkResult(long code)
{
    if (code == SCARD_S_SUCCESS) return;
    const uint16_t statusWord = pcscResultStatus(code, protocol && protocol->protocolNumber == 1);
    if (const ResultRow* row = resultRow(code); row && row->action != ResultAction::none) {
        // PowerDown clears the handle but leaves cardState alone, so the pulled state is set here.
        // CardStatus later changes it to absent or present.
        PowerDown();
        if (row->action == ResultAction::cardPulled) cardState = cardPulled;
    }
    throw CommsException(statusWord);
}

// An exclusive connection held by this reader would show as in use too, which is why CardStatus
// comes here just while card is 0.
unsigned long PcscReader::readerEventState()
{
    DWORD event = 0;
    checkResult(service->getStatusChange(pcscContext, readerName, event));
    if (event & SCARD_STATE_UNKNOWN) throw CommsException(swNoCardReader);
    if (event & (SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE)) throw CommsException(swPcscReaderBusy);
    if (event & SCARD_STATE_UNAVAILABLE) throw CommsException(swPcscError);
    return event;
}

void PcscReader::Open() { readerEventState(); }

void PcscReader::PowerDown()
{
    // Makes a repeated call harmless: after the first one there is no handle left to disconnect.
    if (card == 0) return;
    service->disconnect(SCARDHANDLE(card), SCARD_UNPOWER_CARD);
    card = 0;
}

void PcscReader::CardStatus()
{
    if (card != 0) {
        DWORD state = 0, activeProtocol = 0;
        DWORD length = sizeof atr;
        // A scratch buffer: the status call returns the ATR again, and the one stored by ResetCard
        // must stay as it is.
        uint8_t atrNow[sizeof atr];
        try {
            checkResult(service->status(SCARDHANDLE(card), state, activeProtocol, atrNow, length));
        } catch (const CommsException& e) {
            // A card pulled since the last call is reported here as no card in the reader; other
            // errors pass through unchanged.
            if (e.statusWord != swCardPulled) throw;
            cardState = cardAbsent;
            throw CommsException(swNoCardInReader);
        }
        if (state == SCARD_ABSENT) {
            cardState = cardAbsent;
            throw CommsException(swNoCardInReader);
        }
    } else if (readerEventState() & SCARD_STATE_EMPTY) {
        cardState = cardAbsent;
        throw CommsException(swNoCardInReader);
    }
    // A card already reset keeps that state, since a mere presence check must not undo it.
    if (cardState != cardIsReset) cardState = cardPresent;
}

void PcscReader::ResetCard()
{
    PowerDown();
    SCARDHANDLE handle = 0;
    DWORD activeProtocol = 0;
    checkResult(service->connect(pcscContext, readerName, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                 handle, activeProtocol));
    card = intptr_t(handle);
    cardState = cardIsReset;
    try {
        DWORD state = 0, statusProtocol = 0;
        DWORD length = sizeof atr;
        checkResult(service->status(handle, state, statusProtocol, atr, length));
        atrLength = uint16_t(length > sizeof atr ? sizeof atr : length);

        // The service has chosen and negotiated the protocol (a card offering T=0 and
        // T=1 runs T=1): the protocol object is the one for it, and no PTS from here.
        const int running = activeProtocol == SCARD_PROTOCOL_T0   ? 0
                            : activeProtocol == SCARD_PROTOCOL_T1 ? 1
                                                                  : protocolFromAtr;
        parseAtr(atr, atrLength, protocol, this, true, running);
        protocol->reader = this;
        // A connection under any other protocol (raw, T=15, none) is not one this reader speaks.
        if (running == protocolFromAtr) throw CommsException(swCardReaderError);
    } catch (...) {
        // Without the card the exclusive connection would keep the reader "in use" to
        // every port of this program too.
        PowerDown();
        if (cardState == cardIsReset) cardState = cardPresent;
        throw;
    }
}

void PcscReader::growReceiveBuffer(uint32_t capacity)
{
    // The buffer grows but does not shrink, and its old content is lost. A request for 258 bytes
    // allocates 290, so a later one for 280 needs no new memory.
    if (receiveBuffer.size() < capacity) receiveBuffer.assign(capacity + 32, 0);
}

void PcscReader::Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity)
{
    if (card == 0 || !protocol) throw CommsException(swCardNotReset);
    if (protocol->protocolNumber == 0) {
        protocol->Exchange(buffer, length, capacity);
        return;
    }
    reportCardIo(buffer, length, cardIoSent);
    growReceiveBuffer(capacity);
    DWORD received = capacity;
    const T1& t1 = static_cast<const T1&>(*protocol);
    const uint32_t cardWait = std::max(t1.blockWaitingMs, manager ? manager->responseTimeout : 0);
    const LONG result =
        service->transmit(SCARDHANDLE(card), scard.t1Pci, buffer, length, receiveBuffer.data(), received, cardWait);
    if (result == SCARD_S_SUCCESS) {
        if (received > capacity) throw CommsException(swResponseTooLong);
        memcpy(buffer, receiveBuffer.data(), received);
        length = uint16_t(received);
        reportCardIo(buffer, length, cardIoReceived);
    }
    checkResult(result);
}

uint32_t PcscReader::transmitT0(const uint8_t* bytes, uint32_t count, uint32_t answerSize, uint32_t cardWait)
{
    if (card == 0) throw CommsException(swCardNotReset);
    reportCardIo(bytes, uint16_t(count), cardIoSent);
    growReceiveBuffer(answerSize);
    DWORD received = answerSize;
    const LONG result =
        service->transmit(SCARDHANDLE(card), scard.t0Pci, bytes, count, receiveBuffer.data(), received, cardWait);
    if (result == SCARD_S_SUCCESS) {
        if (received > answerSize) throw CommsException(swT0Error);
        reportCardIo(receiveBuffer.data(), uint16_t(received), cardIoReceived);
    }
    checkResult(result);
    return uint32_t(received);
}

void PcscReader::T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    // The fifth byte is sent as 0 whatever the header holds there, and the two bytes expected back
    // are SW1 SW2.
    const uint8_t command[5] = {header[0], header[1], header[2], header[3], 0};
    if (transmitT0(command, 5, 2, timeout) != 2) throw CommsException(swT0Error);
    memcpy(answer, receiveBuffer.data(), 2);
}

void PcscReader::T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout)
{
    // command[4] is the number of data bytes after the header: with 8 of them, 13 bytes are sent.
    if (transmitT0(command, 5u + command[4], 2, timeout) != 2) throw CommsException(swT0Error);
    memcpy(answer, receiveBuffer.data(), 2);
}

uint16_t PcscReader::T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout)
{
    const uint32_t received = transmitT0(header, 5, t0DataCount(header[4]) + 2u, timeout);
    memcpy(answer, receiveBuffer.data(), received);
    return uint16_t(received);
}

}  // namespace tessaline
