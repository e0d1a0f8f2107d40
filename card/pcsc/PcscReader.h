// Ports 100-199: card readers reached through the PC/SC service. The service's library
// is loaded on first use; the reader list, with the default reader from the settings
// in front, is built once per process. Connections are exclusive; T=0 cards go through
// the executor's T=0 engine one transmission per transfer, T=1 cards get whole APDUs.
#pragma once

#include "card/CardReader.h"

#include <cstdint>
#include <vector>

namespace tessaline {

class PcscReader : public ProcessorCardReader {
public:
    // entry: the reader's entry of the list (0 the default reader).
    explicit PcscReader(uint32_t entry);
    ~PcscReader() override = default;

    void Open() override;
    void PowerDown() override;
    void CardStatus() override;
    void ResetCard() override;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override;
    void T0NoData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;
    void T0SendData(const uint8_t* command, uint8_t* answer, uint32_t timeout) override;
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override;

    // A service return code as the status word it means; 0 is success. Some codes
    // disconnect the card first.
    void checkResult(long code);

    intptr_t card = 0;  // the service's card handle, 0 while not connected

private:
    // Looks at the reader without connecting: the checks Open and CardStatus share.
    unsigned long readerEventState();
    void growReceiveBuffer(uint32_t capacity);
    // One transmission with the T=0 control information, reported both ways; cardWait:
    // the protocol's time for the card's answer (ms).
    uint32_t transmitT0(const uint8_t* bytes, uint32_t count, uint32_t answerSize, uint32_t cardWait);

    const char* readerName;  // zero-terminated; the list lives as long as the process
    std::vector<uint8_t> receiveBuffer;
};

// The status word a service return code stands for (0x9000 for success); t1: the
// card's protocol is T=1, which tells a T=1 failure from a T=0 one.
uint16_t pcscResultStatus(long code, bool t1);

// Builds the reader list once per process and returns the number of readers listed.
// A failure is remembered: every later call throws the same status word.
uint32_t listReaders();
// The name of list entry n (0 the default reader, 1..count the service's order);
// the list must exist and n must be in it.
const char* pcscReaderName(uint32_t entry);

// True once the list could not be made because the PC/SC service is not running (its
// library found no daemon); the list's status word is swNoCardReader all the same.
bool pcscServiceAbsent();

// The makers the reader manager uses for ports 100-199.
std::unique_ptr<ProcessorCardReader> makePcscReader(uint32_t entry);

}  // namespace tessaline
