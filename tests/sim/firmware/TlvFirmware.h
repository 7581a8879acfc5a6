#pragma once

// The register store of a simulated firmware, reached through the TLV
// packets of the command mailboxes.
//
// A packet starts with an Operation TLV (16 bytes: type 1 in bits 0-4, its
// length in words in bits 5-15, the response bit 16, the status in bits
// 17-23, the register id in bits 32-47, the method in bits 49-55 and the
// class in bits 56-63); further TLVs follow, each with a type and a length in
// words that counts its own header: an optional String TLV (type 2) in which
// the firmware may put a text, and the Reg TLV (type 3) with the register
// image behind its 4-byte header. The firmware answers in the same packet:
// the response bit set, the status, and for a GET the image.
//
// Statuses: 3 for a packet it cannot take apart, 4 for a register it does
// not have, 5 for a class other than 1, 6 for a method other than GET (1)
// and SET (2); any status can be injected for the next accesses of a
// register.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ztk_sim {

class IcmdEngine;
class ToolsHcrEngine;

class TlvFirmware {
public:
    struct Access {
        uint16_t registerId;
        uint8_t method;
        uint32_t imageBytes; // what the Reg TLV carried
        bool withStringTlv;
        uint8_t status;      // the answer
    };

    // A register of this many bytes, zero-filled; its image afterwards.
    // Either makes the register a plain store again.
    void AddRegister(uint16_t id, uint32_t size);
    void SetRegister(uint16_t id, std::vector<uint8_t> image);

    // A register whose accesses firmware code answers: it gets the method and
    // the image the Reg TLV carries, answers in place and gives the status.
    // Runs under the store's lock.
    using RegisterHandler = std::function<uint8_t(uint8_t method, uint8_t* image, size_t size)>;
    void SetRegisterHandler(uint16_t id, RegisterHandler handler);
    std::vector<uint8_t> Register(uint16_t id) const;

    // The next `count` accesses of the register answer this status instead.
    void InjectStatus(uint16_t id, uint8_t status, int count = 1);
    // The text put into the String TLV of a request that carries one.
    void SetStringText(std::string text);

    // Answers one packet in place. The class a packet must carry is the
    // transport's: 1 through the mailboxes and SMPs, 0x0A in the vendor's
    // class 0x0A MADs.
    void Answer(std::vector<uint8_t>& packet, uint8_t operationClass = 1);

    // A register image reached without TLVs, a slice at a time (the vendor's
    // chunked register MADs): GET copies size bytes from offset into bytes
    // (zeros past the image), SET stores them. The status as in a packet.
    uint8_t AccessImage(uint16_t id, uint8_t method, size_t offset, uint8_t* bytes, size_t size);

    // Register accesses through the ICMD opcodes 0x9001 and 0x9003, or
    // through the tools HCR's opcode 0x3b. The firmware must outlive the
    // engine.
    void Serve(IcmdEngine& icmd);
    void Serve(ToolsHcrEngine& hcr);

    std::vector<Access> Accesses() const;

private:
    uint8_t Perform(const Access& access, uint8_t opClass, uint8_t acceptedClass, std::vector<uint8_t>& packet,
                    size_t image);
    bool TakeInjected(uint16_t id, uint8_t& status);

    mutable std::mutex mutex_;
    std::map<uint16_t, std::vector<uint8_t>> registers_;
    std::map<uint16_t, RegisterHandler> handlers_;
    std::map<uint16_t, std::vector<uint8_t>> injected_; // statuses still to answer, in order
    std::string text_;
    std::vector<Access> accesses_;
};

}  // namespace ztk_sim
