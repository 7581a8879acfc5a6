// The simulated device server, spoken to over a plain socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/sim/remote/RemoteServer.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using ztk_sim::RemoteServer;

// A connection that sends requests and collects whole replies.
class Peer {
public:
    explicit Peer(uint16_t port)
    {
        // A failed connect is recorded as a test failure, and the socket is kept either way.
        sock_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~Peer() { close(sock_); }

    // The request goes out with its trailing NUL (size() + 1), the same terminator Reply looks for
    // in answers.
    void Send(const std::string& request) { send(sock_, request.c_str(), request.size() + 1, MSG_NOSIGNAL); }

    // The next reply; what came before the end of the stream when it ends.
    std::optional<std::string> Reply(std::string* partial = nullptr)
    {
        std::string text;
        char c;
        // Reading one byte at a time consumes nothing past the NUL, so the next reply stays in the
        // socket for the next call.
        while (recv(sock_, &c, 1, 0) == 1) {
            if (c == '\0') {
                return text;
            }
            text += c;
        }
        // When the stream ends, the call returns nullopt, and partial receives whatever had
        // arrived, which shows a reply that was cut short.
        if (partial != nullptr) {
            *partial = text;
        }
        return std::nullopt;
    }
    std::optional<std::string> Ask(const std::string& request)
    {
        Send(request);
        return Reply();
    }

private:
    int sock_ = -1;
};

class RemoteServerTest : public ::testing::Test {
protected:
    void Serve(int minor)
    {
        server = std::make_unique<RemoteServer>(RemoteServer::Options{.minor = minor});
        device->AddSpace(3, 0x1000);
        device->I2c().AddTarget(0x50, std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13});
        server->AddDevice("dev0", device, true);
        // dev1 has another ID word and false as the last argument; opening it answers "O 0" where
        // dev0 answers "O 1".
        server->AddDevice("dev1", std::make_shared<DeviceModel>(0x2a0), false);
        server->Start();
        // The peer connects after Start, to the port the server reports.
        peer = std::make_unique<Peer>(server->Port());
    }

    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(0x0003021e);
    std::unique_ptr<RemoteServer> server;
    std::unique_ptr<Peer> peer;
};

TEST_F(RemoteServerTest, NeedsAnOpenDevice)
{
    Serve(7);
    // V answers the protocol version, here 1.7 for minor 7.
    EXPECT_EQ(peer->Ask("V"), "O 1.7");
    // Until a device is open, R is refused, and so is an open of a name the server lacks.
    EXPECT_EQ(peer->Ask("R 0x00001000"), "E");
    EXPECT_EQ(peer->Ask("O 0x00000001 nothing"), "E");
    EXPECT_EQ(peer->Ask("O 0x00000001 dev1"), "O 0");
    EXPECT_EQ(peer->Ask("O 0x00000001 dev0"), "O 1");
    EXPECT_EQ(peer->Ask("D"), "O 0x3021e");
    EXPECT_EQ(peer->Ask("C"), "O");
    EXPECT_EQ(peer->Reply(), std::nullopt) << "the session ends with the close";
    // Requests() logs the requests as received, beginning with V.
    EXPECT_EQ(server->Requests().front(), "V");
}

TEST_F(RemoteServerTest, WhatEachVersionUnderstands)
{
    struct Case {
        const char* request;
        int since;  // first minor version that answers 'O'
    } cases[] = {{"R 0x00001000", 0},
                 {"S", 0},
                 {"B 0x00001000 0x00000004", 2},
                 {"U 0x00001000 0x00000004 0x00000001", 2},
                 {"P", 3},
                 {"I 0x1234 0x0004 R", 5},
                 {"D", 6},
                 {"s 80", 7},
                 {"A 0x3", 4}};
    // Each minor version gets a new server and peer; the peer is reset before the server, and
    // Serve makes both again on the next pass.
    for (int minor = 0; minor <= 7; ++minor) {
        Serve(minor);
        // From minor 4 an open answers with a value after the O; older versions answer a bare O.
        EXPECT_EQ(peer->Ask("O 0x00000001 dev0"), minor >= 4 ? "O 1" : "O");
        // Commands run on a firmware that accepts every opcode.
        server->SetIcmdExecutor([](DeviceModel&, uint16_t, std::vector<uint8_t>&, bool) {
            return RemoteServer::IcmdAnswer{};
        });
        for (const auto& c : cases) {
            auto reply = peer->Ask(c.request);
            ASSERT_TRUE(reply) << c.request;
            // Every request is checked against every version: O from its minor on, E before.
            EXPECT_EQ((*reply)[0], minor >= c.since ? 'O' : 'E') << "minor " << minor << ": " << c.request;
        }
        peer.reset();
        server.reset();
    }
}

TEST_F(RemoteServerTest, BlocksAndPartWords)
{
    Serve(2);
    peer->Ask("O 0x00000001 dev0");
    device->Poke(DeviceModel::kCrSpace, 0x104, 0xffffffff);
    // Six bytes from 0x100: 0x11223344 fills the word at 0x100, and 0xaabb takes the two low bytes
    // at 0x104, giving 0xffffaabb.
    EXPECT_EQ(peer->Ask("U 0x00000100 0x00000006 0x11223344 0xaabb"), "O");
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x100), 0x11223344u);
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x104), 0xffffaabbu) << "the bytes beyond the block stay";
    // The block read returns whole words, so the word at 0x104 comes back with its unwritten top
    // half.
    EXPECT_EQ(peer->Ask("B 0x00000100 0x00000006"), "O 0x11223344 0xffffaabb");
    // Word counts that do not match the byte count are refused.
    EXPECT_EQ(peer->Ask("U 0x00000100 0x00000008 0x1"), "E");
    // Unlike 0xaabb above, 0xaabbcc does not fit the two bytes left after the first word.
    EXPECT_EQ(peer->Ask("U 0x00000100 0x00000006 0x1 0xaabbcc"), "E");
    EXPECT_EQ(peer->Ask("B 0x00fffffc 0x00000008"), "E") << "beyond the CR space";
    EXPECT_EQ(peer->Ask("R 0x00000102"), "E") << "misaligned";
}

TEST_F(RemoteServerTest, AddressSpacesAndI2c)
{
    Serve(7);
    peer->Ask("O 0x00000001 dev0");
    device->Poke(3, 0x10, 0x33);
    // A selects the space that later R requests read; space 3 exists and space 5 does not.
    EXPECT_EQ(peer->Ask("A 0x3"), "O");
    EXPECT_EQ(peer->Ask("R 0x00000010"), "O 0x00000033");
    EXPECT_EQ(peer->Ask("A 0x5"), "E");
    // The fields are address width, target, count and offset: two bytes from offset 1 come back
    // after the count as 1112.
    EXPECT_EQ(peer->Ask("r 1 0x50 0x2 0x1"), "O 2 1112");
    // The previous read left the pointer at 3, so 0x13 is read and then the pointer wraps to 0x10.
    EXPECT_EQ(peer->Ask("r 0 0x50 0x2 0x0"), "O 2 1310") << "without an offset the pointer goes on, and wraps";
    // Writes one byte, 0xee, at offset 2 with a one-byte address.
    EXPECT_EQ(peer->Ask("w 1 0x50 0x1 0x2 ee"), "O");
    EXPECT_EQ(device->I2c().Memory(0x50)[2], 0xee);
    EXPECT_EQ(peer->Ask("r 1 0x51 0x1 0x0"), "E") << "no target answers";
    EXPECT_EQ(peer->Ask("r 3 0x50 0x1 0x0"), "E") << "no such address width";
    // S reports 80, and s 80 is accepted.
    EXPECT_EQ(peer->Ask("S"), "O 80");
    peer->Send("i 80");  // no reply
    EXPECT_EQ(peer->Ask("s 80"), "O");
}

TEST_F(RemoteServerTest, IcmdCommands)
{
    Serve(6);
    peer->Ask("O 0x00000001 dev0");
    EXPECT_EQ(peer->Ask("I 0x9001 0x0002 W 0x0102"), "E 0x207 0x0") << "no firmware to run it";
    // The executor flips image[0] for opcode 0x9001 and fails every other opcode with status 2 and
    // syndrome 0x55.
    server->SetIcmdExecutor([](DeviceModel&, uint16_t opcode, std::vector<uint8_t>& image, bool) {
        if (opcode != 0x9001) {
            return RemoteServer::IcmdAnswer{2, 0x55};
        }
        image[0] ^= 0xff;
        return RemoteServer::IcmdAnswer{};
    });
    // The image 0x0102 comes back with its first byte flipped, 0x01 ^ 0xff = 0xfe, giving 0xfe02.
    EXPECT_EQ(peer->Ask("I 0x9001 0x0002 W 0x0102"), "O 0xfe02");
    // With R no image is sent; the executor flips a first byte of 0x00, so the image starts from
    // zeros and not from the last result.
    EXPECT_EQ(peer->Ask("I 0x9001 0x0002 R"), "O 0xff00");
    EXPECT_EQ(peer->Ask("I 0x9003 0x0002 R"), "E 0x2 0x55");
    EXPECT_EQ(peer->Ask("I 0x9001 0x0002 W 0x010"), "E") << "an image of another size";
}

TEST_F(RemoteServerTest, Misbehaviour)
{
    Serve(7);
    peer->Ask("O 0x00000001 dev0");
    // The faults apply to the next R requests in the order injected: the first gets the scripted
    // reply, the second none.
    server->Inject('R', RemoteServer::Fault::kReply, 1, "O junk");
    server->Inject('R', RemoteServer::Fault::kSilent);
    EXPECT_EQ(peer->Ask("R 0x00001000"), "O junk");
    peer->Send("R 0x00001000");  // no answer to this one
    EXPECT_EQ(peer->Ask("W 0x00001000 0x00000001"), "O") << "the session goes on";

    // This fault sends the start of the reply, "O 0x00", and then closes the connection.
    server->Inject('R', RemoteServer::Fault::kCloseMidReply);
    peer->Send("R 0x00001000");
    std::string partial;
    EXPECT_EQ(peer->Reply(&partial), std::nullopt);
    EXPECT_EQ(partial, "O 0x00");
    EXPECT_EQ(server->Connections(), 1);
}

TEST(I2cBusTest, EepromsTakeTheirOwnAddressWidth)
{
    I2cBus bus;
    bus.AddTarget(0x50, {1, 2, 3});
    std::vector<uint8_t> wide(0x200);
    wide[0x123] = 0x5a;
    // The third argument is the address width in bytes; this EEPROM takes two-byte offsets.
    bus.AddTarget(0x51, wide, 2);
    uint8_t data[4] = {};
    EXPECT_FALSE(bus.Read(0x52, 1, 0, data, 1)) << "no target acknowledges";
    // Offset 4 in three bytes of memory is 4 mod 3 = 1, so the read gives 2, 3, 1, 2.
    EXPECT_TRUE(bus.Read(0x50, 1, 0x04, data, 4)) << "the pointer is taken modulo the memory";
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[3], 2) << "wraps at the end";
    // The read before left the pointer at (1 + 4) mod 3 = 2, so this read gives 3.
    EXPECT_TRUE(bus.Read(0x50, 0, 0xdead, data, 1)) << "no address bytes: the pointer goes on";
    EXPECT_EQ(data[0], 3);
    EXPECT_TRUE(bus.Read(0x51, 2, 0x123, data, 1));
    EXPECT_EQ(data[0], 0x5a);
    const uint8_t twoBytes[] = {0x01, 0x23};
    EXPECT_EQ(bus.Transfer(0x51, twoBytes, 1, data, 1), I2cTarget::Answer::kAck)
        << "a short address moves the pointer by what came";
    EXPECT_EQ(data[0], 0x00) << "pointer 0x01";
    const uint8_t write[] = {0x02, 0xee};
    // One address byte, 0x02, then the data byte 0xee written there.
    EXPECT_EQ(bus.Transfer(0x50, write, 2, nullptr, 0), I2cTarget::Answer::kAck);
    EXPECT_EQ(bus.Memory(0x50), (std::vector<uint8_t>{1, 2, 0xee}));
    EXPECT_EQ(bus.Secondaries(), (std::vector<uint8_t>{0x50, 0x51}));
    // 0x80 is refused as a target address, and 4 is refused as an EEPROM address width.
    EXPECT_THROW(bus.AddTarget(0x80, {1}), std::invalid_argument);
    EXPECT_THROW(bus.AddTarget(0x10, {1}, 4), std::invalid_argument);
}

TEST(I2cBusTest, WireLogWriteCycleCrSpaceAndHungTargets)
{
    I2cBus bus;
    // The fourth argument is how many reads are refused after a write: two NAKs, then the data.
    bus.AddTarget(0x50, std::vector<uint8_t>(16), 1, 2);
    auto chip = std::make_shared<ztk_sim::DeviceModel>(0x1234);
    bus.AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(chip));
    bus.AddDevice(0x30, std::make_shared<ztk_sim::I2cHungTarget>());
    const uint8_t data[] = {7};
    ASSERT_TRUE(bus.Write(0x50, 1, 3, data, 1));
    uint8_t read[4] = {};
    EXPECT_FALSE(bus.Read(0x50, 1, 3, read, 1)) << "busy with its write cycle";
    EXPECT_FALSE(bus.Read(0x50, 1, 3, read, 1));
    EXPECT_TRUE(bus.Read(0x50, 1, 3, read, 1));
    EXPECT_EQ(read[0], 7);

    bus.ClearTransfers();
    // The CR-space target takes a 4-byte address and answers big-endian words, so the ID word
    // 0x1234 reads as 00 00 12 34.
    ASSERT_TRUE(bus.Read(0x48, 4, 0xf0014, read, 4));
    EXPECT_EQ(read[2], 0x12) << "big-endian words";
    EXPECT_EQ(read[3], 0x34);
    const uint8_t word[] = {0x00, 0x00, 0x10, 0x00, 0xca, 0xfe};
    ASSERT_EQ(bus.Transfer(0x48, word, sizeof(word), nullptr, 0), I2cTarget::Answer::kAck);
    // Address 0x1000 with two data bytes: 0xca and 0xfe fill the top of the word, and the rest
    // stays 0.
    EXPECT_EQ(chip->Peek(ztk_sim::DeviceModel::kCrSpace, 0x1000), 0xcafe0000u) << "a partial word merges";
    EXPECT_EQ(bus.Transfer(0x48, word, 2, read, 1), I2cTarget::Answer::kNak) << "an address of two bytes";
    EXPECT_EQ(bus.Transfer(0x30, nullptr, 0, read, 1), I2cTarget::Answer::kHold);
    auto wires = bus.Transfers();
    // Since ClearTransfers four wires are logged: the read, the write, the NAK and the hold.
    ASSERT_EQ(wires.size(), 4u);
    EXPECT_EQ(wires[0], (I2cBus::Wire{0x48, {0x00, 0x0f, 0x00, 0x14}, 4, I2cTarget::Answer::kAck}));
    EXPECT_EQ(wires[3].answer, I2cTarget::Answer::kHold);
}

}  // namespace
