// The exceptions with which the executor's layers report failures. They sit at the
// bottom of the library tree so that every layer can throw and catch them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tessaline {

// A condition that ends the run. The message is cut to 127 characters, as the
// driver's fixed-size message buffer holds no more.
class FatalError : public std::exception {
public:
    explicit FatalError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "*** Internal error at line %d in file %s ***"
    static FatalError internal(int line, const char* sourceName);

    const char* what() const noexcept override { return message; }

private:
    FatalError() = default;
    char message[128] = {};
};

// A one-byte file error code (see the file-error table of the file services).
class FileException {
public:
    explicit FileException(uint8_t code) : code(code) {}
    uint8_t code;
};

// Internal to the interpreter: 4 = a P-code error was raised, 5 = the program ended.
class ExecutionException {
public:
    static constexpr uint8_t pcodeError = 4;
    static constexpr uint8_t endOfProgram = 5;
    explicit ExecutionException(uint8_t code) : code(code) {}
    uint8_t code;
};

// A card status word reported by the card stack instead of a card's answer.
class CommsException {
public:
    explicit CommsException(uint16_t statusWord) : statusWord(statusWord) {}
    uint16_t statusWord;
};

// A token or name from outside (a file name, a word of a source file) as a message can
// show it: control bytes and bytes that are not UTF-8 as \xNN, and cut to about limit
// bytes with "..." so that a megabyte of junk does not flood the terminal.
std::string printableToken(std::string_view text, size_t limit = 60);

}  // namespace tessaline
