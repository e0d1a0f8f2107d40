// The stand-in Tessaline card: a library that answers as the maker's card does in the
// conversations the executor relies on (reset and PTS, T=0 and T=1, the encrypted
// sessions, the card file system) plus an echo command, with faults on demand for tests.
// It has no I/O of its own: a reader (the debugger front end or a test) moves its bytes.
#pragma once

#include "sim/CardAtr.h"
#include "sim/CardCipher.h"
#include "sim/CardCommandHandler.h"
#include "sim/CardFileSystem.h"
#include "sim/CardKeyFile.h"
#include "sim/CardT0.h"
#include "sim/CardT1.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace tessaline {

// The card's own commands besides the ones the executor relies on.
inline constexpr uint8_t insEcho = 0x30;  // answers with the command's data
inline constexpr uint8_t echoQuiet = 0x01;  // echo P1: take the data, answer 90 00 alone
inline constexpr uint8_t insRead = 0xCA;  // answers P2 bytes (P1, P1 + 1, ...); a wrong Le under T=0 gets 6C xx

// How the card answers a PTS request.
enum class PtsAnswer {
    echo,  // accepts: the request comes back
    keepSpeed,  // accepts the protocol, refuses the speed (a 3-byte answer)
    garbage,  // an answer that means nothing
};

// Faults for tests; each applies once, to the next occasion.
struct CardFaults {
    bool endAnswered6985 = false;  // refuse the next end-encryption command, keep the session
    bool wrongStatusCopy = false;  // encrypt the next response with another status than it carries
    bool spoilResponseCheck = false;  // spoil the last encrypted byte of the next response
    std::optional<Bytes> startAnswer;  // answer the next start command with these bytes, open nothing
};

class TessalineCard : public CardCommandHandler {
public:
    TessalineCard();
    ~TessalineCard() override;

    // The card file system lives in this host folder (created when missing).
    void setFileRoot(const std::filesystem::path& folder);

    bool inserted() const { return present; }
    void pull();
    void insert();

    // Power up and answer: the answer-to-reset. Ends any session.
    Bytes reset();
    Bytes answerPts(const uint8_t* request, size_t count);
    bool usesT1() const { return t1Active; }
    // Bytes on the I/O line under T=0: what the card sends back before it waits again.
    Bytes transmitT0(const uint8_t* bytes, size_t count) { return t0.receive(bytes, count); }
    // One T=1 block in, the card's next block out.
    Bytes transmitT1(const uint8_t* block, size_t count) { return t1.receive(block, count); }
    // A whole command APDU as T=1 carries it, for a reader that frames the blocks itself.
    Bytes transmitApdu(const Bytes& command) { return t1.answerApdu(command); }

    T0Direction commandDirection(const uint8_t* header) override;
    bool answersWrongLeWith6C(const uint8_t* header) override;
    bool answerBoundedByLe(const uint8_t* header) override;
    Bytes processCommand(const Bytes& command) override;

    CardAtrSettings atrSettings;
    PtsAnswer ptsAnswer = PtsAnswer::echo;
    bool shortDesStartAnswer = false;  // answer a DES start with the random bytes alone (6 bytes)
    CardKeys keys;
    CardFaults faults;
    CardT0 t0{*this};
    CardT1 t1{*this};
    std::unique_ptr<CardCipher> session;  // the open encrypted session, if any
    Bytes lastPlainCommand;  // the last command as the card's program saw it
    unsigned commandsProcessed = 0;

private:
    Bytes runCommand(const Bytes& command);
    Bytes startSession(const Bytes& command);
    Bytes fileCommand(const Bytes& command);

    std::unique_ptr<CardFileSystem> files;
    bool present = true;
    bool t1Active = false;
};

}  // namespace tessaline
