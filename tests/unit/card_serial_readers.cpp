// The serial readers against simulated devices: detection by the modem lines and by the
// COM<n>Model setting, the bytes each reader puts on the line, and what a device that
// misbehaves gets: garbage, empty and oversized frames, endless talk.
#include "card_serial_fixture.h"
#include "card/serial/EMMarinReader.h"
#include "card/serial/GemCore.h"
#include "card/serial/Kestrel.h"
#include "card/serial/Pellan.h"
#include "card/T0.h"
#include "sim/EMMarinDevice.h"
#include "sim/GemCoreDevice.h"
#include "sim/KestrelDevice.h"
#include "sim/PellanDevice.h"
#include "sim/SerialDevices.h"

#include <unistd.h>
#include <fstream>

namespace tessaline {

using namespace serialtest;

namespace {

// A device that also keeps every write of the host with the parity it went at.
template <class D>
struct Recorded : D {
    // One entry for each write, never joined, so that tests can check how a reader splits its
    // bytes as well as what it sends.
    struct Write {
        Bytes bytes;
        uint8_t parity;
        uint32_t baud;
    };
    void fromHost(const uint8_t* bytes, size_t count, const LineSettings& line) override
    {
        writes.push_back({Bytes(bytes, bytes + count), line.parity, line.baud});
        D::fromHost(bytes, count, line);
    }
    // Matches a whole write only: a frame sent in two pieces, or with bytes in front of it, is not
    // found.
    bool wrote(const Bytes& wanted) const
    {
        for (const auto& w : writes)
            if (w.bytes == wanted) return true;
        return false;
    }
    std::vector<Write> writes;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The model detection finds, by the reader class made.
template <class D>
std::string detectedModel(bool modemSignals)
{
    D dev;
    // Must be set before makeSimulatedLine, which dereferences it. The reader and the port are
    // declared after dev, so they are destroyed before the device they talk to.
    device = &dev;
    // The parameter hides the fixture's variable of the same name, hence the qualifier. The line
    // copies the value when it is made, so a later change would not reach it.
    serialtest::modemSignals = modemSignals;
    SerialPort port(1, makeSimulatedLine(1));
    EXPECT_EQ(port.open(), serialOk);
    std::unique_ptr<ProcessorCardReader> reader = detectSerialReader(port);
    if (dynamic_cast<Pellan*>(reader.get())) return "Pellan";
    if (dynamic_cast<EMMarinReader*>(reader.get())) return "EM-Marin";
    if (dynamic_cast<GemCore*>(reader.get())) return "GemCore";
    if (dynamic_cast<Kestrel*>(reader.get())) return "Kestrel";
    return "?";
}

class Detection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One file per process: the same test of another build may run beside this one.
        registry = ::testing::TempDir() + "serial-registry-" + std::to_string(getpid()) + ".reg";
        setenv("QVREGISTRY", registry.c_str(), 1);
        // A file with the section but no values: no model is named, so detection has to go by the
        // modem lines.
        writeSettings("");
    }
    void TearDown() override { std::remove(registry.c_str()); }
    void writeSettings(const std::string& values)
    {
        // Opening the stream empties the file, so each call replaces the earlier settings instead
        // of adding to them.
        std::ofstream(registry) << "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro\\Ports]\n" << values;
    }
    std::string registry;
};

TEST_F(Detection, ModemLinesTellTheModelsApart)
{
    EXPECT_EQ(detectedModel<PellanDevice>(true), "Pellan");
    EXPECT_EQ(detectedModel<EMMarinDevice>(true), "EM-Marin");
    EXPECT_EQ(detectedModel<GemCoreDevice>(true), "GemCore");
    EXPECT_EQ(detectedModel<KestrelDevice>(true), "Kestrel");
    // A line without modem signals reads CTS and DSR as off.
    EXPECT_EQ(detectedModel<GemCoreDevice>(false), "Kestrel");
}

TEST_F(Detection, TheModelSettingSkipsDetection)
{
    // The device is a Kestrel without modem signals, which detection would call "Kestrel"; another
    // answer can only come from the setting. The lower-case name also shows that case does not
    // matter.
    writeSettings("\"COM1Model\"=\"gemcore\"\n");
    EXPECT_EQ(detectedModel<KestrelDevice>(false), "GemCore");
    writeSettings("\"COM1Model\"=\"Pellan\"\n");
    EXPECT_EQ(detectedModel<KestrelDevice>(false), "Pellan");
    // A name that is not known is refused; it does not fall back to detection.
    writeSettings("\"COM1Model\"=\"Falcon\"\n");
    EXPECT_EQ(statusOf([] { detectedModel<KestrelDevice>(false); }), swInvalidComPort);
    writeSettings("\"COM2Model\"=\"Pellan\"\n");
    EXPECT_EQ(detectedModel<KestrelDevice>(false), "Kestrel") << "another port's setting";
}

using KestrelBytes = SerialRig<Recorded<KestrelDevice>>;
using GemCoreBytes = SerialRig<Recorded<GemCoreDevice>>;
using PellanBytes = SerialRig<Recorded<PellanDevice>>;
using EMMarinBytes = SerialRig<Recorded<EMMarinDevice>>;

TEST_F(KestrelBytes, PowerDownFrame)
{
    reader().ResetCard();
    manager.removeAllReaders();
    // Between STX and ETX stand the hex digits of 01 81 00 80, where the last byte is the LRC: 01
    // ^ 81 ^ 00 = 80.
    EXPECT_TRUE(dev.wrote({0x02, '0', '1', '8', '1', '0', '0', '8', '0', 0x03}));
}

TEST_F(GemCoreBytes, PowerDownFrameAndProtocolFromTheStatusAnswer)
{
    // Protocol and IFSC differ from a plain T=0 card, so the checks below show that the reader
    // took them from the device.
    dev.card.atrSettings.t1 = true;
    dev.card.atrSettings.ifsc = 0x40;
    ProcessorCardReader& r = reader();
    r.ResetCard();
    EXPECT_EQ(r.protocol->protocolNumber, 1);
    EXPECT_EQ(r.protocol->ifsc, 0x40);
    // The high half of the second ATR byte (T0 in ISO 7816-3) says which of TA1 to TD1 follow;
    // here all four do.
    EXPECT_EQ(r.atr[1] & 0xF0, 0xF0);
    manager.removeAllReaders();
    // Length 01, the command byte 11 and the LRC, 60 ^ 01 ^ 11 = 70, all as hex digits and closed
    // by ETX.
    EXPECT_TRUE(
        dev.wrote(text("600111"
                       "70\x03")));
}

TEST_F(PellanBytes, SpeedCommandsAndIndicator)
{
    EXPECT_EQ(Pellan::speedByte(9600), 0xA0);
    dev.card.atrSettings.offerT1 = true;
    dev.card.atrSettings.ta1 = 0x13;
    ProcessorCardReader& r = reader();
    r.ResetCard();
    EXPECT_EQ(r.protocol->protocolNumber, 1) << "PTS moved the card to T=1";
    EXPECT_EQ(r.protocol->baudRate, 19200u);
    bool found = false;
    // The two writes must follow each other directly, but may come anywhere in the session.
    // Comparing i + 1 with the size keeps the loop from running when nothing was written, where
    // size() - 1 would wrap round.
    for (size_t i = 0; i + 1 < dev.writes.size(); ++i)
        found |= dev.writes[i].bytes == Bytes{0x00, 0x48, 0x01, 0xD0, 0xD0} &&
                 dev.writes[i + 1].bytes == Bytes{0x00, 0x4B, 0x01, 0x00, 0x00};
    EXPECT_TRUE(found) << "setSpeed(19200)";
    exchange({0x00, 0x30, 0x00, 0x00, 0x01, 0x41, 0x01});
    // Guards the index size() - 2 below. The last two indicator commands belong to the exchange
    // just made: busy at its start, idle at its end.
    ASSERT_GE(dev.indicators.size(), 3u);
    EXPECT_EQ(dev.indicators[dev.indicators.size() - 2], (Bytes{0x4B, 0x01, 0x13, 0x13})) << "busy";
    EXPECT_EQ(dev.indicators.back(), (Bytes{0x4B, 0x01, 0x12, 0x12})) << "idle";
}

TEST_F(PellanBytes, CardPulledWhileWaitingForAck)
{
    ProcessorCardReader& r = reader();
    r.ResetCard();
    dev.faults.pullAfter = 0;
    EXPECT_EQ(statusOf([&] { exchange({0x00, 0x30, 0x00, 0x00, 0x01, 0x41, 0x01}); }), swCardPulled);
    EXPECT_EQ(r.cardState, cardPulled);
    uint8_t answer[2];
    const uint8_t header[4] = {0x00, 0x30, 0x00, 0x00};
    // The pulled state sticks: a direct T=0 call is refused with the same word, even though no new
    // event arrives. CardStatus then takes the state on to "no card".
    EXPECT_EQ(statusOf([&] { r.T0NoData(header, answer, 100); }), swCardPulled) << "until CardStatus or ResetCard";
    EXPECT_EQ(statusOf([&] { r.CardStatus(); }), swNoCardInReader);
}

TEST_F(EMMarinBytes, EchoChunksParityErrorAndHighSpeed)
{
    dev.card.atrSettings.t1 = true;
    // In ISO 7816-3, 0x18 means F = 372 and D = 12, so the card runs at 12 times the basic rate:
    // 12 x 9,600 = 115,200 bit/s.
    dev.card.atrSettings.ta1 = 0x18;
    ProcessorCardReader& r = reader();
    r.ResetCard();
    EXPECT_EQ(line->settings.baud, 115200u);
    EXPECT_EQ(r.protocol->baudRate, 115200u);
    // A T=1 block: NAD 00, PCB C1, length 01, the size 0B and the LRC, 00 ^ C1 ^ 01 ^ 0B = CB.
    // Five bytes go out as four and one, so the write may end before the LRC; either form counts.
    EXPECT_TRUE(dev.wrote({0x00, 0xC1, 0x01, 0x0B, 0xCB}) || dev.wrote({0x00, 0xC1, 0x01, 0x0B})) << "the IFS request";

    // Five bytes: four, their echo, then the fifth alone.
    dev.writes.clear();
    uint8_t raw[5] = {0x00, 0x30, 0x00, 0x00, 0x00};
    uint8_t answer[8];
    // No answer bytes are asked for: only the writes matter here.
    uint16_t wanted = 0;
    r.TransmitRaw(raw, 5, answer, wanted, 100, 100);
    ASSERT_EQ(dev.writes.size(), 2u);
    EXPECT_EQ(dev.writes[0].bytes.size(), 4u);
    EXPECT_EQ(dev.writes[1].bytes.size(), 1u);

    // With a parity error asked for, the first byte goes alone with odd parity.
    dev.writes.clear();
    r.GenerateParityError();
    // The call ends in an exception, so the check of the line's parity below also shows that even
    // parity comes back on the failing path.
    EXPECT_EQ(statusOf([&] { r.TransmitRaw(raw, 5, answer, wanted, 100, 100); }), swCardTimedOut);
    ASSERT_GE(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0].bytes.size(), 1u);
    EXPECT_EQ(dev.writes[0].parity, 1);
    EXPECT_EQ(dev.parityErrorsSeen, 1u);
    EXPECT_EQ(line->settings.parity, 2) << "even parity again";
}

// A device that answers each write of the host with the next scripted bytes, after a
// greeting when DTR is raised.
struct ScriptedDevice : SerialDevice {
    void fromHost(const uint8_t*, size_t, const LineSettings& line) override
    {
        speed = line.baud;  // it answers at whatever speed the host talks
        // One reply is used up per write, whatever the write holds; once the script is empty the
        // device stays silent. An empty entry uses up its turn and sends nothing.
        if (!replies.empty()) {
            send(replies.front());
            replies.pop_front();
        }
    }
    void modemControl(bool dtrOn, bool rtsOn) override
    {
        // Only a rise of DTR brings the greeting. The test needs the old state, so the base class
        // gets the new one last.
        if (dtrOn && !dtr) {
            // An earlier session may have left another speed behind; the greeting goes out at
            // 9,600.
            speed = 9600;
            send(greeting);
        }
        SerialDevice::modemControl(dtrOn, rtsOn);
    }
    const char* modelName() const override { return "scripted"; }
    void noise(size_t count) { send(Bytes(count, 'z')); }
    Bytes greeting;
    std::deque<Bytes> replies;
};

// A Kestrel answer frame: hex of the bytes, their LRC, ETX.
Bytes kestrelFrame(uint16_t status, const Bytes& data, size_t statedLength, uint8_t spoil = 0)
{
    Bytes bytes{0x01, uint8_t(status >> 8), uint8_t(status)};
    // FF marks the long form, so a length of 255 takes it too. 258 becomes FF 01 02; 16 is the
    // single byte 10.
    if (statedLength > 254) {
        bytes.push_back(0xFF);
        bytes.push_back(uint8_t(statedLength >> 8));
    }
    // The low byte serves both forms. The stated length is not tied to the size of data, so a
    // frame can promise 600 bytes and carry none.
    bytes.push_back(uint8_t(statedLength));
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Starting from 0 gives the right LRC; another value leaves it wrong by exactly those bits.
    // Status 9000 without data gives 01 ^ 90 ^ 00 ^ 00 = 91.
    uint8_t lrc = spoil;
    for (uint8_t b : bytes) lrc ^= b;
    bytes.push_back(lrc);
    // STX and ETX travel as raw bytes, outside both the hex digits and the LRC.
    Bytes characters{0x02};
    for (uint8_t b : bytes) {
        // Two digits and the terminating zero that snprintf adds.
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        characters.push_back(uint8_t(two[0]));
        characters.push_back(uint8_t(two[1]));
    }
    characters.push_back(0x03);
    return characters;
}

using BadDevice = SerialRig<ScriptedDevice>;

TEST_F(BadDevice, KestrelGetsClearStatusWords)
{
    const Bytes greeting = kestrelFrame(0xFF00, {0x12}, 1);
    const Bytes speedOk = kestrelFrame(0x9000, {}, 0);
    struct Case {
        const char* what;
        Bytes answer;
        uint16_t expected;
    };
    // Each answer comes third, after the greeting and the reply to the speed switch, and stands
    // for the information block. Sixteen bytes with a good LRC would be accepted there, so in
    // "wrong LRC" the check byte is the only thing amiss.
    const Case cases[] = {
        {"garbage", text("\x02zz not a frame at all\x03"), swCardReaderError},
        {"no STX", text("0190000000"), swCardReaderError},
        {"empty information block", kestrelFrame(0x9000, {}, 0), swCardReaderError},
        {"300 bytes", kestrelFrame(0x9000, Bytes(300, 0x41), 300), swCardReaderError},
        {"longer than 512", kestrelFrame(0x9000, {}, 600), swResponseTooLong},
        {"wrong LRC", kestrelFrame(0x9000, Bytes(16, 0), 16, 0x55), swCardReaderError},
        {"status of no meaning", kestrelFrame(0x1234, {}, 0), swCardReaderError},
        {"an event with data", kestrelFrame(0xFF01, {0x01}, 1), swCardReaderError},
        {"nothing", {}, swCardTimedOut},
    };
    for (const Case& c : cases) {
        dev.dropPending(DeviceClock::time_point::min());  // the rest of the last case's answer
        dev.greeting = greeting;
        dev.replies = {speedOk, c.answer};
        EXPECT_EQ(statusOf([&] { reader(); }), c.expected) << c.what;
        // A reader that failed to open is not kept, so the next case makes a new one.
        EXPECT_EQ(manager.readers.size(), 0u);
        // DTR has to fall here: the device greets only when it rises again for the next case.
        dev.modemControl(false, false);
    }
}

// A GemCore answer frame: 60, the length, the bytes, the LRC, in hex; then ETX.
Bytes gemCoreFrame(const Bytes& data, bool lowerCase = false)
{
    // The length is a single byte, and no STX goes in front. The data 00 'G' 'C' give 60 03 00 47
    // 43 with the LRC 67.
    Bytes bytes{0x60, uint8_t(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t lrc = 0;
    for (uint8_t b : bytes) lrc ^= b;
    bytes.push_back(lrc);
    Bytes characters;
    for (uint8_t b : bytes) {
        char two[3];
        // Case shows only in the digits A to F, so a test of lower case needs data with such a
        // digit, such as AB.
        snprintf(two, sizeof two, lowerCase ? "%02x" : "%02X", b);
        characters.push_back(uint8_t(two[0]));
        characters.push_back(uint8_t(two[1]));
    }
    characters.push_back(0x03);
    return characters;
}

TEST_F(BadDevice, GemCoreGetsClearStatusWords)
{
    struct Case {
        const char* what;
        Bytes answer;
        uint16_t expected;
    };
    // The first data byte is the reader's status. In "no ETX" length and LRC are right (60 ^ 01 ^
    // 00 = 61), and a '0' stands where ETX belongs.
    const Case cases[] = {
        {"empty frame", gemCoreFrame({}), swCardReaderError},
        {"lower-case digits", gemCoreFrame({0x00, 0xAB}, true), swCardReaderError},
        {"status 0xFB", gemCoreFrame({0xFB}), swCardPulled},
        {"status 0xF8", gemCoreFrame({0xF8}), swCardError},
        {"status 0xA1 before any protocol", gemCoreFrame({0xA1}), swCardError},
        {"unknown status", gemCoreFrame({0x77}), swCardReaderError},
        {"E7 with data is success", gemCoreFrame({0xE7, 'G', 'C'}), swCommandOK},
        {"no ETX", Bytes{'6', '0', '0', '1', '0', '0', '6', '1', '0'}, swCardReaderError},
    };
    // With the model named, detection is skipped and the single scripted reply goes to the
    // reader's own first command.
    setModel("GemCore");
    for (const Case& c : cases) {
        dev.dropPending(DeviceClock::time_point::min());
        dev.replies = {c.answer};
        EXPECT_EQ(statusOf([&] { reader(); }), c.expected) << c.what;
        // Needed after a case that succeeds: the cached reader would otherwise answer the next
        // case without opening again.
        manager.removeAllReaders();
    }
}

TEST_F(BadDevice, GemCoreShortAnswerToALongReadIsTooLong)
{
    setModel("GemCore");
    // The first reply lets Open succeed; the second answers the read with a status byte and ten
    // bytes of data.
    dev.replies = {gemCoreFrame({0x00, 'G', 'C'}), gemCoreFrame(Bytes(1 + 10, 0))};
    ProcessorCardReader& r = reader();
    const uint8_t header[5] = {0x00, 0xCA, 0x00, 0x00, 0xFF};
    uint8_t answer[300];
    // Set by hand, because ResetCard would need replies that the script does not have.
    r.cardState = cardIsReset;
    EXPECT_EQ(statusOf([&] { r.T0ReceiveData(header, answer, 100); }), swResponseTooLong);
    r.cardState = cardPresent;  // nothing to power down
}

TEST_F(BadDevice, KestrelTakes256BytesForP3Of00)
{
    Bytes answer;
    // The values 0 to 255 all differ, so a lost, repeated or misplaced byte shows in the
    // comparison.
    for (int i = 0; i < 256; ++i) answer.push_back(uint8_t(i));
    answer.insert(answer.end(), {0x90, 0x00});
    dev.greeting = kestrelFrame(0xFF00, {0x12}, 1);
    // The replies in order: speed switch, information block, then the read, whose 256 data bytes
    // and two status bytes make 258.
    dev.replies = {kestrelFrame(0x9000, {}, 0), kestrelFrame(0x9000, Bytes(16, 0), 16),
                   kestrelFrame(0x9000, answer, 258)};
    ProcessorCardReader& r = reader();
    r.cardState = cardIsReset;
    // The last byte is P3. In a T=0 read 00 asks for 256 bytes, so the count must not be taken as
    // zero or kept in eight bits.
    const uint8_t header[5] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    uint8_t buffer[300];
    EXPECT_EQ(r.T0ReceiveData(header, buffer, 100), 258);
    EXPECT_EQ(Bytes(buffer, buffer + 258), answer);
    r.cardState = cardPresent;  // nothing to power down
}

// A device that never stops talking ends every wait of the reader within its limits.
TEST_F(BadDevice, EndlessTalkEndsInAStatusWord)
{
    setModel("Pellan");
    // Queued before the reader is asked for, so the talk is already there when Open starts to
    // listen.
    dev.noise(40000);
    EXPECT_EQ(statusOf([&] { reader(); }), swNoCardReader);
}

// The byte-level T=0 that Pellan and EM-Marin share, on a card line that plays a script.
class ScriptedCardLine : public ByteLevelReader {
public:
    // The base class is constructed before unusedPort, so its constructor may keep the reference
    // but must not use the port.
    ScriptedCardLine() : ByteLevelReader(unusedPort) {}
    void Open() override {}
    void PowerDown() override {}
    void CardStatus() override {}
    void ResetCard() override {}
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override
    {
        // The test must set protocol first. T0 then calls back into T0ReceiveData below, which
        // runs the shared byte loop over the script.
        protocol->Exchange(buffer, length, capacity);
    }
    uint16_t T0ReceiveData(const uint8_t* header, uint8_t* answer, uint32_t timeout) override
    {
        return t0Transfer(header, answer, timeout, Direction::fromCard);
    }
    Bytes sent, fromCard;

private:
    void SendToCard(const uint8_t* bytes, uint16_t count) override { sent.insert(sent.end(), bytes, bytes + count); }
    uint8_t ReadFromCard(uint32_t) override
    {
        // A script that has run out acts like a silent card, so a loop that reads too much fails
        // with a time-out instead of hanging.
        if (fromCard.empty()) throw CommsException(swCardTimedOut);
        const uint8_t b = fromCard.front();
        fromCard.erase(fromCard.begin());
        return b;
    }
    // Has no line at all. SendToCard and ReadFromCard are both replaced, so no card byte goes
    // through it.
    SerialPort unusedPort{1, nullptr};
};

TEST(ByteLevelT0, P3Of00ReadsAll256Bytes)
{
    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(uint8_t(i));
    ScriptedCardLine line;
    // A procedure byte equal to INS (0x84 here) tells the reader to transfer all the data in one
    // go.
    line.fromCard = {0x84};  // the acknowledgement, then 256 bytes and the status
    line.fromCard.insert(line.fromCard.end(), data.begin(), data.end());
    line.fromCard.insert(line.fromCard.end(), {0x90, 0x00});
    line.protocol = std::make_unique<T0>(&line);
    // The buffer holds the command on entry and the answer afterwards, so it needs room for 258
    // bytes.
    uint8_t buffer[300] = {0x00, 0x84, 0x00, 0x00, 0x00};
    uint16_t length = 5;
    line.Exchange(buffer, length, sizeof buffer);
    EXPECT_EQ(line.sent, (Bytes{0x00, 0x84, 0x00, 0x00, 0x00}));
    data.insert(data.end(), {0x90, 0x00});
    EXPECT_EQ(Bytes(buffer, buffer + length), data);
    // All 259 scripted bytes were read: the acknowledgement, 256 of data and two of status. A byte
    // left over would be taken for the start of the next answer.
    EXPECT_TRUE(line.fromCard.empty());
}

}  // namespace

}  // namespace tessaline
