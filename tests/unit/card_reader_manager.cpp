// The reader manager: port table, reader cache, the makers of each port range, shutdown.
#include "card/ReaderManager.h"
#include "card_test_reader.h"

#include <gtest/gtest.h>

#include <map>

namespace tessaline {

namespace {

// The manager only keeps serial-port objects for the makers, so a stand-in will do.
struct FakePort {
    int com;
};
// The pointer is only a token: fromPort turns it back into a FakePort before its number is read,
// and the fakes never use it as a SerialPort.
SerialPort* asPort(FakePort* port) { return reinterpret_cast<SerialPort*>(port); }
FakePort* fromPort(SerialPort* port) { return reinterpret_cast<FakePort*>(port); }

// What the fake reader makers saw and do.
struct World {
    TessalineCard card;
    std::vector<std::string> events;
    // The subscript adds a zero for a port that is not listed, so a port opens well unless a test
    // says otherwise.
    std::map<int, uint8_t> openResults;  // COM port -> open result (default 0)
    uint32_t pcscReaders = 2;
    uint16_t pcscListFailure = 0;
    bool failOpen = false;
    int liveReaders = 0;
    int livePorts = 0;
};
// Set from SetUp to TearDown. The makers and the FakeReader destructor go through it, so the
// manager must have let go of its readers before it is null again.
World* world = nullptr;

class FakeReader : public TestCardReader {
public:
    explicit FakeReader(std::string kind) : TestCardReader(world->card), kind(std::move(kind)) { ++world->liveReaders; }
    ~FakeReader() override { --world->liveReaders; }
    void Open() override
    {
        // The event is noted before the throw, so a failed open shows in the list too.
        world->events.push_back("open " + kind);
        if (world->failOpen) throw CommsException(swNoCardReader);
    }
    // Uses the port number held by the reader, not the maker's text in kind.
    void PowerDown() override { world->events.push_back("power down " + std::to_string(port)); }
    std::string kind;
};

ReaderFactories fakeFactories()
{
    ReaderFactories f;
    f.makeVirtualReader = [](int port) -> std::unique_ptr<ProcessorCardReader> {
        return std::make_unique<FakeReader>("virtual " + std::to_string(port));
    };
    f.listPcscReaders = []() -> uint32_t {
        if (world->pcscListFailure) throw CommsException(world->pcscListFailure);
        return world->pcscReaders;
    };
    f.makePcscReader = [](uint32_t entry) -> std::unique_ptr<ProcessorCardReader> {
        return std::make_unique<FakeReader>("pcsc " + std::to_string(entry));
    };
    f.openSerialPort = [](int com, SerialLineMaker, uint8_t& result) {
        world->events.push_back("open COM" + std::to_string(com));
        result = world->openResults[com];
        // Counted whatever the result is, because a handle comes back for a refused open as well;
        // the manager has to drop that handle for the count to return to 0.
        ++world->livePorts;
        return SerialPortHandle(asPort(new FakePort{com}), [](SerialPort* port) {
            world->events.push_back("close COM" + std::to_string(fromPort(port)->com));
            --world->livePorts;
            delete fromPort(port);
        });
    };
    // The fakes make no line; the manager only needs to be given a maker.
    f.makeSerialLine = [](int) { return std::unique_ptr<SerialLine>(); };
    f.detectSerialReader = [](SerialPort& port) -> std::unique_ptr<ProcessorCardReader> {
        return std::make_unique<FakeReader>("serial " + std::to_string(fromPort(&port)->com));
    };
    return f;
}

// Only a CommsException becomes a status word; another exception passes through and fails the
// test.
uint16_t statusOf(auto&& action)
{
    try {
        action();
    } catch (const CommsException& e) {
        return e.statusWord;
    }
    return swCommandOK;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override { world = &w; }
    void TearDown() override
    {
        // Must come first: destroying readers and ports counts down through world, and the counts
        // are checked next.
        manager.removeAllReaders();
        EXPECT_EQ(w.liveReaders, 0);
        EXPECT_EQ(w.livePorts, 0);
        world = nullptr;
    }
    FakeReader& reader(int port) { return dynamic_cast<FakeReader&>(manager.getReader(port)); }

    World w;
    ProcessorCardReaderManager manager{fakeFactories()};
};

TEST_F(Manager, InvalidPortsAreRefused)
{
    // The values lie around the ranges: 5 and 99 between the serial and the PC/SC ports, 200 and
    // 205 on either side of the virtual ones.
    for (int port : {0, 5, 99, 200, 205, 255, -1})
        EXPECT_EQ(statusOf([&] { manager.getReader(port); }), swInvalidComPort) << port;
    EXPECT_TRUE(w.events.empty());
}

TEST_F(Manager, EachRangeGetsItsReaderOnceAndTheCacheStaysSorted)
{
    // Asked for out of order, so the sorted list further down is the manager's work. A PC/SC entry
    // is the port less 100: port 101 gives entry 1.
    EXPECT_EQ(reader(203).kind, "virtual 203");
    EXPECT_EQ(reader(101).kind, "pcsc 1");
    EXPECT_EQ(reader(100).kind, "pcsc 0");
    EXPECT_EQ(reader(2).kind, "serial 2");
    FakeReader& again = reader(101);
    EXPECT_EQ(&again, &reader(101));
    EXPECT_EQ(again.port, 101);
    EXPECT_EQ(again.manager, &manager);
    std::vector<int> ports;
    for (const auto& r : manager.readers) ports.push_back(r->port);
    EXPECT_EQ(ports, (std::vector<int>{2, 100, 101, 203}));
    EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "open pcsc 1"), 1);
}

TEST_F(Manager, PcscPortsBeyondTheListAndListFailures)
{
    reader(102);
    EXPECT_EQ(statusOf([&] { manager.getReader(103); }), swNoCardReader);
    // Port 100 has no cached reader yet, so the manager has to ask for the list, and the failure's
    // own word comes through.
    w.pcscListFailure = swNoPcscDriver;
    EXPECT_EQ(statusOf([&] { manager.getReader(100); }), swNoPcscDriver);
}

TEST_F(Manager, SerialPortOpenResults)
{
    w.openResults[1] = 2;
    w.openResults[3] = 3;
    EXPECT_EQ(statusOf([&] { manager.getReader(1); }), swComPortBusy);
    EXPECT_EQ(statusOf([&] { manager.getReader(3); }), swInvalidComPort);
    EXPECT_EQ(w.livePorts, 0);
    // Slot 0 belongs to COM1.
    EXPECT_EQ(manager.serialPorts[0], nullptr);
}

TEST_F(Manager, AReaderThatFailsToOpenIsDroppedWithItsSerialPort)
{
    w.failOpen = true;
    EXPECT_EQ(statusOf([&] { manager.getReader(4); }), swNoCardReader);
    // A virtual reader has no serial port behind it, so both kinds of clean-up are covered.
    EXPECT_EQ(statusOf([&] { manager.getReader(201); }), swNoCardReader);
    EXPECT_EQ(w.liveReaders, 0);
    EXPECT_EQ(w.livePorts, 0);
    EXPECT_EQ(manager.readerCount(), 0u);
    // The failure must not be remembered: the same port 4 now gives a reader.
    w.failOpen = false;
    EXPECT_EQ(reader(4).kind, "serial 4");
}

TEST_F(Manager, RemoveAllReadersPowersDownAndClosesPortsThenStartsAfresh)
{
    reader(2);
    reader(201);
    w.events.clear();
    manager.removeAllReaders();
    // Each reader is powered down while its port is still open, and the port closes before the
    // next reader's turn.
    EXPECT_EQ(w.events, (std::vector<std::string>{"power down 2", "close COM2", "power down 201"}));
    EXPECT_EQ(manager.readerCount(), 0u);
    w.events.clear();
    reader(2);
    EXPECT_EQ(w.events, (std::vector<std::string>{"open COM2", "open serial 2"}));
}

TEST(ManagerWithoutReaders, RangesWithoutMakersAnswerAsAMachineWithoutThem)
{
    // No makers are given and no World is set, so the answers come from the manager alone.
    ProcessorCardReaderManager manager;
    EXPECT_EQ(statusOf([&] { manager.getReader(1); }), swInvalidComPort);
    EXPECT_EQ(statusOf([&] { manager.getReader(100); }), swNoPcscDriver);
    EXPECT_EQ(statusOf([&] { manager.getReader(150); }), swNoPcscDriver);
    EXPECT_EQ(statusOf([&] { manager.getReader(204); }), swInvalidComPort);
}

}  // namespace

}  // namespace tessaline
