#include "tools/qvtool/Names.h"

#include <stdexcept>

#include "vm/Machine.h"

namespace tessaline {

namespace qvtool {
namespace {

struct SystemCallName {
    uint8_t number;
    const char* name;
};

constexpr SystemCallName systemCalls[] = {
    {0, "setResponseTimeout"},
#define SYSCALL(number, name) {number, #name},
#define SYSCALL_LIB(number, name) {number, #name},
#include "services/syscalls.def"
#undef SYSCALL
#undef SYSCALL_LIB
};

struct VariableName {
    const char* name;
    uint16_t offset;
};

// Text and offset come from the same word, so a name cannot be paired with another variable's
// offset.
#define VARIABLE(name)      \
    {                       \
#name, SysVar::name \
    }
constexpr VariableName systemVariables[] = {
    VARIABLE(RamHeapStart), VARIABLE(RamHeapEnd), VARIABLE(EepromHeapStart),   VARIABLE(ErrorHandler),
    VARIABLE(Algorithm),    VARIABLE(KeyNumber),  VARIABLE(PCodeError),        VARIABLE(ResponseLength),
    VARIABLE(SW1),          VARIABLE(SW2),        VARIABLE(ForeColor),         VARIABLE(BackColor),
    VARIABLE(CursorX),      VARIABLE(CursorY),    VARIABLE(FileError),         VARIABLE(ParamCount),
    VARIABLE(ComPort),      VARIABLE(LibError),   VARIABLE(PolynomialA),       VARIABLE(PolynomialB),
    VARIABLE(Param),        VARIABLE(KeyTable),   VARIABLE(PrivateKeyAddress), VARIABLE(PublicKeyAddress),
};
#undef VARIABLE

}  // namespace

std::optional<uint8_t> opcodeOf(std::string_view mnemonic)
{
    // Searches codes 0x00 to 0x7F only. Entries without a mnemonic are skipped first, as comparing
    // with a null pointer would be undefined.
    for (int code = 0; code < 0x80; ++code)
        if (opcodeInfo[code].mnemonic != nullptr && mnemonic == opcodeInfo[code].mnemonic) return uint8_t(code);
    return std::nullopt;
}

// For names the tool itself relies on: a miss is a logic_error, not a mistake in the source.
uint8_t requiredOpcode(std::string_view mnemonic)
{
    if (auto code = opcodeOf(mnemonic)) return *code;
    throw std::logic_error("the opcode table has no '" + std::string(mnemonic) + "'");
}

// Lets a caller tell an unknown mnemonic from an offset out of range, as compactOpcode returns
// none for both.
bool isCompactMnemonic(std::string_view mnemonic)
{
    for (const CompactInfo& c : compactInfo)
        if (mnemonic == c.mnemonic) return true;
    return false;
}

std::optional<uint8_t> compactOpcode(std::string_view mnemonic, int offset)
{
    // Each entry covers 16 consecutive offsets. One with offset 16 and firstOpcode 0x90 would turn
    // offset 19 into 0x93. The search goes on past a matching name whose range misses.
    for (const CompactInfo& c : compactInfo)
        if (mnemonic == c.mnemonic && offset >= c.offset && offset < c.offset + 16)
            return uint8_t(c.firstOpcode + (offset - c.offset));
    return std::nullopt;
}

// The inverse of compactOpcode; a null name means the opcode is in no compact range.
std::pair<const char*, int> compactDecode(uint8_t opcode)
{
    for (const CompactInfo& c : compactInfo)
        if (opcode >= c.firstOpcode && opcode < c.firstOpcode + 16)
            return {c.mnemonic, c.offset + (opcode - c.firstOpcode)};
    return {nullptr, 0};
}

std::optional<uint8_t> systemCallNumber(std::string_view name)
{
    for (const SystemCallName& call : systemCalls)
        if (name == call.name) return call.number;
    return std::nullopt;
}

const char* systemCallName(uint8_t number)
{
    for (const SystemCallName& call : systemCalls)
        if (call.number == number) return call.name;
    return nullptr;
}

// The library group is a range of numbers: every number in it carries a function
// byte, whether or not a library answers it.
bool isLibraryCall(uint8_t number) { return number >= 192 && number <= 200; }

bool takesModeByte(uint8_t number)
{
    // Looked up once, on the first call. The three names must stay in syscalls.def, because each
    // result is dereferenced at once.
    static const uint8_t openFile = *systemCallNumber("openFile");
    static const uint8_t openFreeFile = *systemCallNumber("openFreeFile");
    static const uint8_t cardFileControl = *systemCallNumber("cardFileControl");
    return number == openFile || number == openFreeFile || number == cardFileControl;
}

std::optional<uint16_t> systemVariableOffset(std::string_view name)
{
    for (const VariableName& v : systemVariables)
        if (name == v.name) return v.offset;
    return std::nullopt;
}

const char* systemVariableName(uint16_t offset)
{
    // Only a variable's exact starting offset matches; an address inside a longer one gives null.
    for (const VariableName& v : systemVariables)
        if (v.offset == offset) return v.name;
    return nullptr;
}

}  // namespace qvtool

}  // namespace tessaline
