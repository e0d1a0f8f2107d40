#include "sim/TessalineCard.h"

#include "card/CardFileProtocol.h"
#include "platform/Exceptions.h"
#include "sim/CardStatusWords.h"

namespace tessaline {

namespace {

constexpr uint8_t claEncryption = 0xC0;
constexpr uint8_t insStart = 0x10;
constexpr uint8_t insEnd = 0x12;

Bytes status(uint16_t sw) { return {uint8_t(sw >> 8), uint8_t(sw)}; }

bool successful(const Bytes& response)
{
    // A response counts as successful when it ends in 90 00 or in 61 with any second byte.
    const size_t n = response.size();
    return n >= 2 && ((response[n - 2] == 0x90 && response[n - 1] == 0x00) || response[n - 2] == 0x61);
}

// The parts of a plain command: CLA INS P1 P2 [Lc data] [Le].
struct Apdu {
    Bytes data;
    std::optional<uint8_t> le;
};

// Five bytes mean a header and Le; with more, the fifth is Lc. So C0 18 83 00 02 AA BB 05 gives
// the data AA BB and Le 05. An Lc larger than what follows is cut to the bytes present, and four
// bytes give neither data nor Le.
Apdu split(const Bytes& command)
{
    Apdu apdu;
    if (command.size() == 5) {
        apdu.le = command[4];
    } else if (command.size() > 5) {
        const size_t lc = std::min<size_t>(command[4], command.size() - 5);
        apdu.data.assign(command.begin() + 5, command.begin() + 5 + long(lc));
        if (command.size() > 5 + lc) apdu.le = command[5 + lc];
    }
    return apdu;
}

// Card-file calls without data; under T=0 their P3 is the Le.
bool fileCallWithoutData(uint8_t call)
{
    const CardFileCallInfo* info = findCardFileCall(call);
    return info && !info->carriesData;
}

}  // namespace

TessalineCard::TessalineCard() = default;
TessalineCard::~TessalineCard() = default;

void TessalineCard::setFileRoot(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    files = std::make_unique<CardFileSystem>(folder);
}

void TessalineCard::pull()
{
    present = false;
    session.reset();
}

void TessalineCard::insert() { present = true; }

Bytes TessalineCard::reset()
{
    session.reset();
    // Each reset goes back to the protocol of the ATR settings, so a T=1 choice made by PTS does
    // not outlast it.
    t1Active = atrSettings.t1;
    t0.reset();
    t1.reset(atrSettings.ifsc);
    if (files) files->closeAll();
    return buildAtr(atrSettings);
}

Bytes TessalineCard::answerPts(const uint8_t* request, size_t count)
{
    Bytes answer(request, request + count);
    // Leaves before the protocol switch below, so the card stays with the protocol it had.
    if (ptsAnswer == PtsAnswer::garbage) return {0xFF, 0x42};
    if (ptsAnswer == PtsAnswer::keepSpeed && count >= 3) {
        // Clearing bit 10 says that no speed byte follows, and the check byte is the XOR of the
        // two before it: FF 11 95 7B is answered FF 01 FE.
        answer = {0xFF, uint8_t(request[1] & ~0x10), 0};
        answer[2] = answer[0] ^ answer[1];
    }
    if (count >= 2 && (answer[1] & 0x0F) == 1 && (atrSettings.t1 || atrSettings.offerT1)) t1Active = true;
    return answer;
}

T0Direction TessalineCard::commandDirection(const uint8_t* header)
{
    // Every encrypted form but the plain shrinking generator's carries data. In a session
    // the card deciphers every command, known or not, so that both ends stay in step.
    if (session && session->algorithm != 0x11) return T0Direction::incoming;
    const uint8_t cla = header[0], ins = header[1];
    if (ins == insRead) return T0Direction::outgoing;
    if (cla == cardFileCla && ins == cardFileIns && files)
        return fileCallWithoutData(header[2]) ? T0Direction::outgoing : T0Direction::incoming;
    if (ins == insEcho || (cla == claEncryption && (ins == insStart || ins == insEnd)) || session)
        return T0Direction::incoming;
    return T0Direction::unknown;
}

// Not in a session: the answer has already been encrypted, and running the command
// again would encrypt a second one.
bool TessalineCard::answersWrongLeWith6C(const uint8_t* header) { return header[1] == insRead && !session; }

// A session's Le counts the plain answer; a card file call's Le is the executor's own
// count, which leaves out the file code byte under T=1.
bool TessalineCard::answerBoundedByLe(const uint8_t* header)
{
    return !session && !(header[0] == cardFileCla && header[1] == cardFileIns);
}

Bytes TessalineCard::processCommand(const Bytes& command)
{
    ++commandsProcessed;
    Bytes plain = command;
    // Noted before the command runs, because running it may open or close the session. A start
    // thus answers in the clear although a session exists afterwards.
    const bool encrypted = session != nullptr;
    if (encrypted) {
        try {
            session->decryptCommand(plain);
        } catch (const CommsException& refused) {
            return status(refused.statusWord);
        }
    }
    lastPlainCommand = plain;
    Bytes response = runCommand(plain);
    // The start and end answers themselves travel in the clear.
    if (!encrypted || !session || (plain.size() >= 2 && plain[0] == claEncryption && plain[1] == insEnd))
        return response;

    if (faults.wrongStatusCopy && successful(response)) {
        faults.wrongStatusCopy = false;
        const uint8_t sw1 = response[response.size() - 2], sw2 = response.back();
        // The cipher sees another status than the host will: 90 00 is encrypted as 61 01, then the
        // outer bytes are put back to 90 00.
        response[response.size() - 2] = 0x61;
        response.back() = uint8_t(sw2 + 1);
        session->encryptResponse(response);
        response[response.size() - 2] = sw1;
        response.back() = sw2;
        return response;
    }
    session->encryptResponse(response);
    // The byte spoiled is the last one before the status, so a response of two bytes leaves the
    // fault waiting for a longer one.
    if (faults.spoilResponseCheck && response.size() > 2) {
        faults.spoilResponseCheck = false;
        response[response.size() - 3] ^= 0x01;
    }
    return response;
}

Bytes TessalineCard::runCommand(const Bytes& command)
{
    if (command.size() < 4) return status(cardSwWrongLength);
    const uint8_t cla = command[0], ins = command[1];
    const Apdu apdu = split(command);

    if (cla == claEncryption && ins == insStart) {
        if (session) return status(cardSwConditionsNotSatisfied);
        return startSession(command);
    }
    if (cla == claEncryption && ins == insEnd) {
        if (!session) return status(cardSwConditionsNotSatisfied);
        if (command.size() != 4) return status(cardSwWrongLength);
        if (faults.endAnswered6985) {
            faults.endAnswered6985 = false;
            return status(cardSwConditionsNotSatisfied);
        }
        session.reset();
        return status(cardSwOK);
    }
    if (cla == cardFileCla && ins == cardFileIns) return fileCommand(command);
    if (ins == insEcho) {
        Bytes response = command[2] == echoQuiet ? Bytes{} : apdu.data;
        response.insert(response.end(), {0x90, 0x00});
        return response;
    }
    if (ins == insRead) {
        Bytes response;
        for (unsigned i = 0; i < command[3]; ++i) response.push_back(uint8_t(command[2] + i));
        response.insert(response.end(), {0x90, 0x00});
        return response;
    }
    return status(cardSwInsNotSupported);
}

Bytes TessalineCard::startSession(const Bytes& command)
{
    if (faults.startAnswer) {
        Bytes answer = std::move(*faults.startAnswer);
        // Moving the bytes out leaves the optional set, so it needs this reset for the fault to
        // apply once.
        faults.startAnswer.reset();
        return answer;
    }
    // Under T=0 the Le of a command with data does not travel; the start does not need it.
    Bytes full = command;
    if (full.size() > 5 && full.size() == size_t(5 + full[4])) full.push_back(0);
    Bytes answer;
    try {
        // If start throws, the assignment does not happen and no session is open.
        session = CardCipher::start(full.data(), full.size(), keys, answer);
    } catch (const CommsException& refused) {
        return status(refused.statusWord);
    }
    // Five bytes become four, which with 90 00 make the six-byte answer.
    if (shortDesStartAnswer && answer.size() == 5) answer.erase(answer.begin());
    answer.insert(answer.end(), {0x90, 0x00});
    return answer;
}

Bytes TessalineCard::fileCommand(const Bytes& command)
{
    if (!files) return status(cardSwInsNotSupported);
    const Apdu apdu = split(command);
    // The executor's Le counts the code byte under T=0 only.
    std::optional<size_t> wanted;
    if (apdu.le) wanted = t1Active ? *apdu.le : (*apdu.le ? *apdu.le - 1u : 0u);
    Bytes response = files->command(command[2], command[3], apdu.data, wanted);
    response.insert(response.end(), {0x90, 0x00});
    return response;
}

}  // namespace tessaline
