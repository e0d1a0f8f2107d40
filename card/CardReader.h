// The reader interface every card reader of the executor implements, whatever the
// hardware behind it: PC/SC, serial, virtual, or the test readers.
#pragma once

#include "card/CardIoObserver.h"
#include "card/Encryptor.h"
#include "card/Protocol.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline {

class ProcessorCardReaderManager;
class EncryptionParameters;

// What the reader knows of the card in it.
enum CardState : uint8_t {
    cardAbsent = 0,  // no card (also the initial value)
    cardPresent = 1,  // a card that has not been reset, or has lost its reset
    cardIsReset = 2,  // powered, answer-to-reset read, protocol chosen: commands may go
    cardPulled = 3,  // removed while in use; the next CardStatus with a card makes it 1
};

// A reader of processor cards: what the manager keeps of it (port, name, card state)
// and the transfers. The transfer primitives take time-outs in milliseconds.
// Where an answer buffer is named it may be the same memory as the command: an
// implementation has taken every byte of the command before it writes the answer.
class ProcessorCardReader {
public:
    ProcessorCardReader();
    virtual ~ProcessorCardReader();
    ProcessorCardReader(const ProcessorCardReader&) = delete;
    ProcessorCardReader& operator=(const ProcessorCardReader&) = delete;

    // Called once right after the manager made the reader: check it answers, fetch its name.
    virtual void Open() = 0;
    // Switch the card off (or disconnect). The manager calls it before destroying the reader.
    virtual void PowerDown() = 0;
    // Look at the reader and update cardState; throws swNoCardInReader without a card.
    virtual void CardStatus() = 0;

    // Power the card up (after PowerDown), read and parse its answer-to-reset, set
    // cardState to 2.
    virtual void ResetCard() = 0;
    // One command APDU out; its response data followed by SW1 SW2 back in the buffer.
    virtual void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) = 0;

    // The three T=0 transfers: no data (header CLA INS P1 P2), data to the card
    // (header, P3 = Lc, data), data from the card (header, P3 = Le; returns the
    // number of bytes received, data and SW1 SW2).
    virtual void T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout);
    virtual void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout);
    virtual uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout);
    // Send one T=1 block and receive the card's next block.
    virtual void T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                         uint32_t firstTimeout, uint32_t nextTimeout);
    // Bytes out, answer bytes in, no protocol. receiveLength: the maximum in, the count out.
    virtual void TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                             uint32_t firstTimeout, uint32_t nextTimeout);
    virtual void PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                             uint32_t firstTimeout, uint32_t nextTimeout);
    virtual void GenerateParityError();
    // Discard received bytes until the line has been quiet for the time-out.
    virtual void FlushInput(uint32_t timeout);

    // The command exchange of the card-command paths: check the card, let the
    // encryptor see the command, Exchange, let it see the response, then normalise a
    // successful status against the expected length. cardStatus, when given, receives the
    // status word as the card gave it, before the normalisation.
    void exchangeCommand(EncryptionParameters& parameters, uint8_t* buffer, uint16_t& length, uint16_t capacity,
                         uint16_t* cardStatus = nullptr);

    // Tells the observer, if the reader has one, of bytes exchanged with the card.
    void reportCardIo(const uint8_t* bytes, uint16_t count, int kind) const
    {
        if (observer) observer->cardIo(port, bytes, count, kind);
    }

    int32_t port = 0;
    CardIoObserver* observer = nullptr;  // told of every byte string; not owned
    const uint8_t* name = nullptr;  // the reader's name bytes, not zero-terminated
    uint32_t nameLength = 0;
    ProcessorCardReaderManager* manager = nullptr;
    uint8_t cardState = cardAbsent;
    uint8_t atr[33] = {};
    uint16_t atrLength = 0;
    std::unique_ptr<Protocol> protocol;
    Encryptor encryptor;

protected:
    // A name the reader keeps itself (serial, virtual and test readers).
    void setOwnedName(std::string text);
    // A name that lives elsewhere for as long as the reader (the PC/SC reader list).
    void setBorrowedName(const char* text, uint32_t length);

private:
    std::string ownedName;
};

}  // namespace tessaline
