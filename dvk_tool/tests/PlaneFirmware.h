#pragma once

// The registers a plane device's firmware answers for the planarized device
// file, from what the test says of its local port 1, and the file as the
// JSON library's styled writer lays it out, written out by hand.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/firmware/TlvFirmware.h"

namespace dvk_tool_test {

struct PlanePort {
    int labelPort, ipil, split, plane, module;
    bool primary;
};

inline PlanePort PortOfPlane(int index)
{
    return PlanePort{10 + index * 100, index, 2, index, 0x20 + index, index == 0};
}

inline void ServePlaneRegisters(ztk_sim::TlvFirmware& registers, const PlanePort& port, const std::string& partNumber,
                                bool systemType = true)
{
    std::vector<uint8_t> msgi(128);
    std::copy(partNumber.begin(), partNumber.end(), msgi.begin() + 0x20);
    registers.SetRegister(0x9021, msgi);
    // The registers of a port answer for the port asked (byte 1); other ports are down (zeros).
    auto forPort = [](auto fill) {
        return [fill](uint8_t method, uint8_t* image, size_t size) -> uint8_t {
            if (method != 1) {
                return 6;
            }
            bool portOne = image[1] == 1;
            std::fill(image + 4, image + size, 0);
            if (portOne) {
                fill(image);
            }
            return 0;
        };
    };
    registers.SetRegisterHandler(0x504a, forPort([port](uint8_t* image) {
        image[2] = static_cast<uint8_t>(port.labelPort >> 8) & 3;
        image[3] = static_cast<uint8_t>(port.labelPort);
        image[6] = static_cast<uint8_t>(port.ipil);
        image[7] = static_cast<uint8_t>(port.split);
    }));
    registers.SetRegisterHandler(0x504c, forPort([port](uint8_t* image) { image[9] = static_cast<uint8_t>(port.plane); }));
    registers.SetRegisterHandler(0x5002, forPort([port](uint8_t* image) { image[7] = static_cast<uint8_t>(port.module); }));
    // PMAOS answers for the module asked.
    registers.SetRegisterHandler(0x5012, [port](uint8_t method, uint8_t* image, size_t size) -> uint8_t {
        std::fill(image + 4, image + size, 0);
        if (method == 1 && image[1] == port.module && port.primary) {
            image[4] = 0x20;
        }
        return method == 1 ? 0 : 6;
    });
    std::vector<uint8_t> pmdr(72);
    pmdr[68] = systemType ? 0x80 : 0;
    registers.SetRegister(0x503c, pmdr);
}

inline std::string PlanarizedFile(const std::vector<std::pair<std::string, PlanePort>>& planes, int systemType)
{
    std::string text = "[\n";
    for (const auto& [device, p] : planes) {
        text += "\t{\n\t\t\"Device\" : \"" + device + "\",\n";
        text += "\t\t\"IPIL\" : " + std::to_string(p.ipil) + ",\n";
        text += "\t\t\"Label port\" : " + std::to_string(p.labelPort) + ",\n";
        text += "\t\t\"Module number\" : " + std::to_string(p.module) + ",\n";
        text += "\t\t\"Plane\" : " + std::to_string(p.plane) + ",\n";
        text += "\t\t\"Primary\" : " + std::string(p.primary ? "1" : "0") + ",\n";
        text += "\t\t\"Split\" : " + std::to_string(p.split) + "\n\t},\n";
    }
    return text + "\t{\n\t\t\"System Type\" : " + std::to_string(systemType) + "\n\t}\n]";
}

}  // namespace dvk_tool_test
