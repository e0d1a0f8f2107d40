// The virtual reader: a reader whose card the kit's debugger simulates in another
// process. Every reader operation is a message written into the debugger session's
// shared block and announced with the port's event; the debugger answers in the block
// and signals the terminal event. The reader speaks to the card at the byte level: it
// emulates the T=0 procedure bytes itself and passes T=1 blocks as they are.
#pragma once

#include "card/CardReader.h"
#include "platform/IpcEvent.h"

#include <memory>

namespace tessaline {

class VirtualReader : public ProcessorCardReader {
public:
    // Ports 201..204; any other throws swInvalidComPort. Throws swDebuggerPidTaken when
    // the process cannot take its participant number.
    explicit VirtualReader(int port);
    ~VirtualReader() override;

    void ResetCard() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;
    void T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout) override;
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T1Block(const uint8_t* block, uint16_t length, uint8_t* receive, uint16_t& received, uint16_t capacity,
                 uint32_t firstTimeout, uint32_t nextTimeout) override;
    void TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                     uint32_t firstTimeout, uint32_t nextTimeout) override;
    void PtsExchange(const uint8_t* request, uint16_t length, uint8_t* answer, uint16_t& answerLength,
                     uint32_t firstTimeout, uint32_t nextTimeout) override;
    void GenerateParityError() override;
    void Open() override {}
    void PowerDown() override {}
    void CardStatus() override;

    int pidIndex;  // the simulated reader's participant number, 5..8
    NamedEvent portEvent;  // "Quorvantine Virtual Reader COM%d Event"
    std::unique_ptr<NamedMutex> simulator;  // the simulated reader's PID mutex while it exists

private:
    bool simulatorStillThere();
    void postRequest(uint8_t code, const uint8_t* data, uint16_t count);
    void awaitAnswer(uint8_t code, int internalErrorLine);
    uint16_t exchangeT0(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t capacity);

    bool sessionOpen = false;  // false when the shared block is of an incompatible version
    uint32_t simulatorHolder = 0;  // the thread that held the simulated reader's PID when the request went out
};

// The maker the reader manager uses for ports 201..204.
std::unique_ptr<ProcessorCardReader> makeVirtualReader(int port);

// The process's link flag: what the executor passes in the link byte of its requests.
extern uint8_t virtualReaderLinkFlag;

}  // namespace tessaline
