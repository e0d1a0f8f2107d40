// The stand-in card's command analysis: which T=0 headers it takes data for, which it
// answers with data and which it refuses at once; T=1 answers bounded by the Le; and
// the protocols an answer-to-reset names.
#include "sim/CardAtr.h"
#include "sim/TessalineCard.h"

#include <gtest/gtest.h>

namespace tessaline {

namespace {

Bytes hex(const char* text)
{
    Bytes bytes;
    for (const char* c = text; *c;) {
        if (*c == ' ') {
            ++c;
            continue;
        }
        bytes.push_back(uint8_t(std::stoul(std::string(c, 2), nullptr, 16)));
        c += 2;
    }
    return bytes;
}

Bytes t0(TessalineCard& card, const Bytes& bytes) { return card.transmitT0(bytes.data(), bytes.size()); }

// Each header on a fresh T=0 card, what the card sends before it waits, and then an echo
// that shows the card still takes headers (no data byte is awaited).
TEST(CardT0Analysis, EachHeaderGetsItsProcedureOrStatusAtOnce)
{
    const struct {
        const char* header;
        const char* answer;
    } cases[] = {
        {"00 B0 00 00 08", "6D 00"},  // READ BINARY: not this card's, refused before any data
        {"00 84 00 00 08", "6D 00"},  // GET CHALLENGE
        {"00 84 00 00 00", "6D 00"},  //   Le 00
        {"00 20 00 81 00", "6D 00"},  // VERIFY as a case 1 with P3 = 00
        {"00 30 00 00 00", "30 90 00"},  // echo without data: the procedure byte, then 90 00
        {"00 30 00 00 02", "30"},  // echo with data: the card waits for its 2 bytes
        {"80 CA 05 03 03", "CA 05 06 07 90 00"},  // a command with data from the card
        {"80 CA 05 03 02", "6C 03"},  //   a wrong Le
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        TessalineCard card;
        card.reset();
        EXPECT_EQ(t0(card, hex(c.header)), hex(c.answer));
        if (hex(c.answer).size() == 1) t0(card, hex("AA BB"));
        EXPECT_EQ(t0(card, hex("00 30 01 00 00")), hex("30 90 00")) << "the next header";
    }
}

// A T=1 command's Le bounds the answer: the rest waits behind 61 xx for GET RESPONSE,
// or 6C xx for a command that wants its exact length.
TEST(CardApduAnswers, NeverMoreThanTheLe)
{
    const Bytes sixteen = hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    auto echo = [&](uint8_t le) {
        Bytes command = hex("00 30 00 00 10");
        command.insert(command.end(), sixteen.begin(), sixteen.end());
        command.push_back(le);
        return command;
    };
    auto with = [](Bytes data, const char* sw) {
        const Bytes status = hex(sw);
        data.insert(data.end(), status.begin(), status.end());
        return data;
    };
    TessalineCard card;
    card.atrSettings.t1 = true;
    card.reset();
    const Bytes first(sixteen.begin(), sixteen.begin() + 8), rest(sixteen.begin() + 8, sixteen.end());
    EXPECT_EQ(card.transmitApdu(echo(8)), with(first, "61 08"));
    EXPECT_EQ(card.transmitApdu(hex("00 C0 00 00 08")), with(rest, "90 00"));
    EXPECT_EQ(card.transmitApdu(echo(8)), with(first, "61 08"));
    EXPECT_EQ(card.transmitApdu(hex("00 C0 00 00 04")), with(Bytes(rest.begin(), rest.begin() + 4), "61 04"));
    EXPECT_EQ(card.transmitApdu(hex("00 C0 00 00 00")), with(Bytes(rest.begin() + 4, rest.end()), "90 00"));
    EXPECT_EQ(card.transmitApdu(echo(0)), with(sixteen, "90 00")) << "Le 00: up to 256";
    EXPECT_EQ(card.transmitApdu(echo(32)), with(sixteen, "90 00")) << "fewer than the Le";
    EXPECT_EQ(card.transmitApdu(hex("80 CA 00 10 08")), hex("6C 10"));
    EXPECT_EQ(card.transmitApdu(hex("80 CA 00 03 08")), hex("00 01 02 90 00"));

    // The same through T=1 blocks: an I-block with the echo and Le 8.
    card.reset();
    Bytes block{0x00, 0x00, uint8_t(echo(8).size())};
    const Bytes command = echo(8);
    block.insert(block.end(), command.begin(), command.end());
    uint8_t lrc = 0;
    for (uint8_t b : block) lrc ^= b;
    block.push_back(lrc);
    const Bytes answer = card.transmitT1(block.data(), block.size());
    ASSERT_EQ(answer.size(), 4u + 10u);
    EXPECT_EQ(Bytes(answer.begin() + 3, answer.end() - 1), with(first, "61 08"));
}

TEST(CardAtrProtocols, FirstProtocolTheOthersAndTheIfsc)
{
    CardAtrSettings t1;
    t1.t1 = true;
    t1.ifsc = 0x80;
    const struct {
        Bytes atr;
        unsigned first;
        bool t0, t1;
        int ifsc;  // -1: none
    } cases[] = {
        {hex("3B 02 14 50"), 0, true, false, -1},  // no TD1: T=0 alone
        {hex("3B D5 18 FF 80 91 FE 1F C3 80 73 C8 21 13 08"), 0, true, true, 0xFE},
        {hex("3B 88 80 01 00 00 00 00 00 00 00 00 09"), 0, true, true, -1},  // contactless
        {hex("3B 81 81 71 20 45 01 41 54"), 1, false, true, 0x20},
        {buildAtr(t1), 1, false, true, 0x80},
        {hex("3B 80 80 1F 03 00"), 0, true, false, -1},  // a TA after T=15 is no IFSC
        {hex("3B 9F"), 0, true, false, -1},  // cut short
    };
    for (const auto& c : cases) {
        const AtrProtocols p = atrProtocols(c.atr);
        SCOPED_TRACE(::testing::Message() << "ATR of " << c.atr.size() << " bytes, first " << c.first);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.t0, c.t0);
        EXPECT_EQ(p.t1, c.t1);
        EXPECT_EQ(p.ifsc ? int(*p.ifsc) : -1, c.ifsc);
    }
}

}  // namespace

}  // namespace tessaline
