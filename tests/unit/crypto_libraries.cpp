// The crypto libraries and system calls as a program reaches them: frames and string
// descriptors on the machine's stack, results in string variables and LibError.
#include "crypto/Des.h"
#include "crypto/RandomGenerator.h"
#include "crypto/Rijndael.h"
#include "crypto/Sha1.h"
#include "crypto_vectors.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tessaline {

namespace {

// Gives each test a machine and two cursors into its data memory, one for string texts and one for
// string variables. Tests set m.sp back to 0 between calls, but the cursors only move forward, so
// a result read later has not been overwritten by newer texts or variables.
class Library : public testing::Test {
protected:
    TestMachine m;
    uint16_t nextText = 0x2000;
    uint16_t nextVariable = 0x3000;

    // Copies the text into data memory and pushes its descriptor, a length byte and a 16-bit
    // address. The text must stay below 255 bytes, since the length is cut to one byte and 255 is
    // what pushVariable pushes for a dynamic string.
    void pushString(const Bytes& text)
    {
        for (size_t i = 0; i < text.size(); ++i) m.writeByteAt(uint16_t(nextText + i), text[i]);
        m.pushStringRef(uint8_t(text.size()), nextText);
        // The extra 1 leaves a gap after the text and gives even an empty string an address of its
        // own.
        nextText = uint16_t(nextText + text.size() + 1);
    }
    void pushString(const std::string& text) { pushString(Bytes(text.begin(), text.end())); }

    // A dynamic string variable, empty; its descriptor is pushed.
    uint16_t pushVariable()
    {
        const uint16_t at = nextVariable;
        nextVariable = uint16_t(nextVariable + 2);
        m.writeWordAt(at, 0);
        m.pushStringRef(255, at);
        return at;
    }

    std::string valueOf(uint16_t variable)
    {
        // Length 255 makes resolveString follow the variable to its current text. The answer is
        // hex, so binary results can be compared with the vector files and an empty variable gives
        // "".
        const StringRef s = m.resolveString({variable, 255});
        return toHex(m.dataMemory + s.address, s.length);
    }

    template <class F>
    uint8_t errorOf(F&& f)
    {
        return m.errorOf(std::forward<F>(f));
    }
};

TEST_F(Library, Sha1AndMd5OneShotOverThePublishedMessages)
{
    for (const auto& [library, file] : {std::pair{194, "sha1.vec"}, std::pair{197, "md5.vec"}})
        for (const auto& v : readVectors(file)) {
            // One descriptor holds the text once, so vectors that need repetition cannot be passed
            // to the one-shot function.
            if (v.at("repeat") != "1") continue;
            m.sp = 0;
            // The result variable goes on the stack before the input. desMac and desBlock below
            // take it last instead.
            const uint16_t digest = pushVariable();
            pushString(v.at("text"));
            if (library == 194)
                sha1Library(m, 0);
            else
                md5Library(m, 0);
            EXPECT_EQ(valueOf(digest), v.at("digest")) << v.at("text");
            // Two descriptors of 3 bytes each (length byte and 16-bit address) are still there
            // after the call, which is why the loop sets sp to 0 before each message.
            EXPECT_EQ(m.sp, 6);  // a library call leaves its frame
        }
}

// A message hashed in pieces on the kept context, the cut falling inside a 64-byte
// block, gives the one-shot digest.
TEST_F(Library, IncrementalHashingOnTheKeptContext)
{
    // 80 characters: the first piece of 70 fills one block and leaves 6 bytes waiting, the second
    // adds 10 to them.
    const std::string message = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    for (int library : {194, 197}) {
        // Function 0 hashes in one call, 1 starts the kept context, 2 adds a string to it, and 3
        // writes the digest to a variable.
        auto call = [&](uint8_t f) { library == 194 ? sha1Library(m, f) : md5Library(m, f); };
        m.sp = 0;
        const uint16_t oneShot = pushVariable();
        pushString(message);
        call(0);

        m.sp = 0;
        call(1);
        pushString(message.substr(0, 70));
        call(2);
        // Dropping the frame does not disturb the hash in progress, because the context is kept
        // outside the stack.
        m.sp = 0;
        pushString(message.substr(70));
        call(2);
        m.sp = 0;
        const uint16_t digest = pushVariable();
        call(3);
        EXPECT_EQ(valueOf(digest), valueOf(oneShot)) << library;
    }
}

TEST_F(Library, EntropyAndUnknownFunctions)
{
    const uint16_t entropy = pushVariable();
    sha1Library(m, 4);
    // valueOf returns hex, so it is turned back into bytes to get at the clock value in the first
    // four, least significant byte first.
    const Bytes bytes = fromHex(valueOf(entropy));
    ASSERT_EQ(bytes.size(), 8u);
    const uint32_t seconds = uint32_t(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
    // The subtraction is unsigned: a clock value ahead of the present would wrap to a huge number
    // and fail, while up to 2 seconds of delay between the call and this line pass.
    EXPECT_LE(uint32_t(std::time(nullptr)) - seconds, 2u);

    // The numbers sit next to valid ones. SHA-1 has function 4 but MD5 stops at 3, AES is called
    // with 0, and IDEA with 100 and 200.
    EXPECT_EQ(errorOf([&] { sha1Library(m, 5); }), pcBadLibraryCall);
    EXPECT_EQ(errorOf([&] { md5Library(m, 4); }), pcBadLibraryCall);
    EXPECT_EQ(errorOf([&] { aesLibrary(m, 1); }), pcBadLibraryCall);
    EXPECT_EQ(errorOf([&] { ideaLibrary(m, 150); }), pcBadLibraryCall);
}

// The numbers beside each run of a library's functions: gaps in the function tables.
TEST_F(Library, NumbersBesideTheFunctionsAreBadCalls)
{
    const std::pair<void (*)(TerminalMachine&, uint8_t), uint8_t> calls[] = {
        {rsaLibrary, 11},  {ec161Library, 0},  {ec161Library, 8},   {ec167Library, 0},
        {ec167Library, 6}, {ec167Library, 99}, {ec167Library, 108}, {sha1Library, 255},
    };
    // Not a structured binding: clang 14 does not let a lambda capture one.
    for (const auto& call : calls) {
        const auto library = call.first;
        const uint8_t function = call.second;
        m.setSysWord(SysVar::LibError, 0);
        EXPECT_EQ(errorOf([&] { library(m, function); }), pcBadLibraryCall) << int(function);
        EXPECT_EQ(m.sysWord(SysVar::LibError), 0) << int(function);
    }
}

const Bytes aesKey = fromHex("000102030405060708090a0b0c0d0e0f");
const Bytes aesPlain = fromHex("00112233445566778899aabbccddeeff");

TEST_F(Library, AesBlocks)
{
    struct Case {
        int16_t selector;
        Bytes key, data;
        std::string result;
        uint16_t libError;
    };
    Bytes key40 = fromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
    key40.resize(40, 0xEE);
    const Case cases[] = {
        {128, aesKey, aesPlain, "69c4e0d86a7b0430d8cdb78070b4c55a", 0},
        {-128, aesKey, fromHex("69c4e0d86a7b0430d8cdb78070b4c55a"), toHex(aesPlain), 0},
        {192, key40, aesPlain, "dda97ca4864cdfe06eaf70a0ec0d7191", 0},
        {256, key40.size() > 24 ? Bytes(key40.begin(), key40.begin() + 24) : key40, aesPlain, "", 0x4603},
        {64, aesKey, aesPlain, "", 0x4601},
        {128, aesKey, fromHex("0011223344"), "", 0},
        {128, aesKey, Bytes{}, "", 0},  // no data at all: a block of zeros
    };
    for (const Case& c : cases) {
        m.sp = 0;
        m.setSysWord(SysVar::LibError, 0);
        const uint16_t result = pushVariable();
        m.pushWord(uint16_t(c.selector));
        pushString(c.key);
        pushString(c.data);
        aesLibrary(m, 0);
        EXPECT_EQ(m.sysWord(SysVar::LibError), c.libError) << c.selector;
        if (c.libError == 0 && c.data.size() < 16) {
            Bytes padded = c.data;
            padded.resize(16, 0);
            Rijndael reference;
            reference.SetKey(aesKey.data(), 4);
            reference.EncryptBlock(padded.data());
            EXPECT_EQ(valueOf(result), toHex(padded));
        } else {
            EXPECT_EQ(valueOf(result), c.result) << c.selector;
        }
    }
}

TEST_F(Library, IdeaBlocks)
{
    const Bytes key = fromHex("00010002000300040005000600070008");
    Bytes key20 = key;
    // Four surplus key bytes; the row that uses this key expects the same ciphertext as the
    // 16-byte key.
    key20.resize(20, 0x55);
    struct Case {
        uint8_t function;
        Bytes key, data;
        std::string result;
        uint16_t libError;
    };
    // Function 100 encrypts and 200 decrypts. The decryption row passes 10 bytes and gets 8 back,
    // so AA BB is ignored. A key of 15 bytes or data of 7 is too short: LibError becomes 0x4301
    // and the result stays empty.
    const Case cases[] = {
        {100, key, fromHex("0000000100020003"), "11fbed2b01986de5", 0},
        {200, key, fromHex("11FBED2B01986DE5AABB"), "0000000100020003", 0},
        {100, key20, fromHex("0000000100020003"), "11fbed2b01986de5", 0},
        {100, Bytes(key.begin(), key.begin() + 15), fromHex("0000000100020003"), "", 0x4301},
        {100, key, fromHex("00000001000200"), "", 0x4301},
    };
    for (const Case& c : cases) {
        m.sp = 0;
        m.setSysWord(SysVar::LibError, 0);
        const uint16_t result = pushVariable();
        pushString(c.key);
        pushString(c.data);
        ideaLibrary(m, c.function);
        EXPECT_EQ(valueOf(result), c.result);
        EXPECT_EQ(m.sysWord(SysVar::LibError), c.libError);
    }
}

TEST_F(Library, DesMac)
{
    const Bytes key8 = fromHex("133457799BBCDFF1"), key16 = fromHex("0123456789ABCDEFFEDCBA9876543210");
    struct Case {
        Bytes key, data;
        std::string expected;  // computed from the block cipher below when empty
    };
    // Encrypts a single block in place. The data is taken by value, so the caller's bytes stay as
    // they are. For a message that pads to one block, this encryption is the whole MAC.
    auto block = [](const Bytes& key, Bytes data) {
        DesCipher(key.data(), key.size()).EncryptBlock(data.data());
        return toHex(data);
    };
    Bytes key12 = key8;
    // A 12-byte key is expected to act like its first 8 bytes, so the third row's value is
    // computed with key8.
    key12.insert(key12.end(), {1, 2, 3, 4});
    // Padding is one byte 80 and then zeros up to the block: the empty message becomes 80 00 00 00
    // 00 00 00 00, and 01 02 03 04 05 becomes 01 02 03 04 05 80 00 00.
    const Case cases[] = {
        {key8, {}, block(key8, fromHex("8000000000000000"))},
        {key16, {}, block(key16, fromHex("8000000000000000"))},
        {key12, fromHex("0102030405"), block(key8, fromHex("0102030405800000"))},
    };
    for (const Case& c : cases) {
        m.sp = 0;
        pushString(c.key);
        pushString(c.data);
        const uint16_t result = pushVariable();
        desMac(m);
        EXPECT_EQ(valueOf(result), c.expected);
        // Unlike the library calls, this system call takes its three arguments off the stack.
        EXPECT_EQ(m.sp, 0);
    }
    m.sp = 0;
    pushString(Bytes(7, 1));
    pushString(std::string("data"));
    const uint16_t result = pushVariable();
    EXPECT_EQ(errorOf([&] { desMac(m); }), pcBadKey);
    EXPECT_EQ(valueOf(result), "");
}

TEST_F(Library, DesBlock)
{
    const Bytes key8 = fromHex("133457799BBCDFF1"), key16 = fromHex("0123456789ABCDEFFEDCBA9876543210");
    struct Case {
        int16_t selector;
        Bytes key, data;
        std::string result;
        uint8_t error;
    };
    // Selector 1 is single DES with 8 key bytes, 3 is triple DES with 16, and a minus sign
    // decrypts. The first row has a ninth data byte, which is ignored. Selector 2 is refused, and
    // so are 12 key bytes for triple DES, 7 for single DES, and 7 bytes of data, each group with
    // its own error.
    const Case cases[] = {
        {1, key8, fromHex("0123456789ABCDEF00"), "85e813540f0ab405", 0},
        {-1, key8, fromHex("85E813540F0AB405"), "0123456789abcdef", 0},
        {3, key16, fromHex("0123456789ABCDE7"), "7f1d0a77826b8aff", 0},
        {-3, key16, fromHex("7F1D0A77826B8AFF"), "0123456789abcde7", 0},
        {1, key16, fromHex("0123456789ABCDEF"), "85e813540f0ab405", 0 /* first 8 key bytes differ: checked below */},
        {2, key8, fromHex("0123456789ABCDEF"), "", pcBadSystemCall},
        {3, Bytes(key16.begin(), key16.begin() + 12), fromHex("0123456789ABCDEF"), "", pcBadKey},
        {1, Bytes(key8.begin(), key8.begin() + 7), fromHex("0123456789ABCDEF"), "", pcBadKey},
        {1, key8, fromHex("0123456789ABCD"), "", pcBadStringCall},
    };
    for (const Case& c : cases) {
        m.sp = 0;
        m.pushWord(uint16_t(c.selector));
        pushString(c.key);
        pushString(c.data);
        const uint16_t result = pushVariable();
        const uint8_t error = errorOf([&] { desBlock(m); });
        EXPECT_EQ(error, c.error) << c.selector;
        // Picks out the row that gives single DES a 16-byte key. Only the first 8 key bytes count,
        // and they differ from key8, so the expected block is computed here and the table's text
        // is not used.
        if (c.key == key16 && c.selector == 1) {
            Bytes expected = fromHex("0123456789ABCDEF");
            DesCipher(key16.data(), 8).EncryptBlock(expected.data());
            EXPECT_EQ(valueOf(result), toHex(expected));
        } else {
            // After an error the result is checked as well: the variable must still be empty.
            EXPECT_EQ(valueOf(result), c.result) << c.selector;
        }
    }
}

TEST_F(Library, SeedingAndTheRandomInstruction)
{
    // Seeded with the long 1, the first random long is the start of
    // SHA-1(SHA-1(fixed block, 01 00 00 00), 01 00 00 00), read least significant first.
    m.pushLong(1);
    seedRandomLong(m);
    Sha1 seedHash;
    seedHash.update(RandomGenerator::fixedBlock, 20);
    // The same four bytes serve twice, as the long 1 used for seeding and as the block counter,
    // which starts at 1.
    const uint8_t one[4] = {1, 0, 0, 0};
    seedHash.update(one, 4);
    const Sha1::Digest seed = seedHash.final();
    Sha1 blockHash;
    blockHash.update(seed.data(), seed.size());
    blockHash.update(one, 4);
    const Sha1::Digest block = blockHash.final();

    m.op_rnd();
    // The top byte is widened before the shift, because moving a byte of 128 or more up by 24
    // places does not fit a signed int.
    EXPECT_EQ(m.popLong(), uint32_t(block[0] | block[1] << 8 | block[2] << 16 | uint32_t(block[3]) << 24));

    pushString(std::string("abc"));
    seedRandomString(m);
    m.op_rnd();
    const uint32_t first = m.popLong();
    // One value has been drawn since the first seeding. The same string must bring back that first
    // value, so seeding restarts the sequence and does not mix into the old state.
    pushString(std::string("abc"));
    seedRandomString(m);
    m.op_rnd();
    EXPECT_EQ(m.popLong(), first);
    // Seeding takes its argument off the stack and popLong takes the random value, so nothing may
    // be left over.
    EXPECT_EQ(m.sp, 0);
}

}  // namespace

}  // namespace tessaline
