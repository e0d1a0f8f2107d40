// The encrypted card session of one reader: notices the start- and end-encryption
// commands in the command stream, owns the session cipher while a session is open, and
// encrypts every command and checks and decrypts every successful response.
#pragma once

#include <cstdint>
#include <memory>

namespace tessaline {

class EncryptionAlgorithm;
class EncryptionParameters;

class Encryptor {
public:
    Encryptor();
    ~Encryptor();  // destroys the cipher without touching the system variables
    Encryptor(const Encryptor&) = delete;
    Encryptor& operator=(const Encryptor&) = delete;

    // Called with every command just before it goes to the card.
    void beforeCommand(EncryptionParameters& parameters, uint8_t* command, uint16_t& length);
    // Called with every response (SW1 SW2 included) just after it arrives.
    void afterResponse(EncryptionParameters& parameters, uint8_t* response, uint16_t& length);
    // Closes any open session; Algorithm and KeyNumber become 0.
    void endSession(EncryptionParameters& parameters);

    std::unique_ptr<EncryptionAlgorithm> cipher;  // none while no session is open
    bool startPending = false;  // a start command was sent, its response is awaited
    bool endPending = false;  // an end command was sent, its response is awaited
    uint8_t startCommand[32] = {};
    uint16_t startCommandLength = 0;
};

}  // namespace tessaline
