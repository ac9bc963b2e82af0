#pragma once
// Requests as the tool puts them on the wire, for tests that play the tool
// against the simulated device.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim/tessel_device.h"
#include "support/frame.h"

namespace quillon::test {

using Bytes = std::vector<std::uint8_t>;

// One Intel HEX record in the binary form the tool sends, checksum included.
inline Bytes Record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
    // Room for all of it first: GCC 12 at -O3 takes an insertion that grows
    // a vector of four for a write past its end (-Warray-bounds).
    Bytes r;
    r.reserve(4 + data.size() + 1);
    r.push_back(static_cast<std::uint8_t>(data.size()));
    r.push_back(static_cast<std::uint8_t>(address >> 8));
    r.push_back(static_cast<std::uint8_t>(address & 0xFF));
    r.push_back(type);
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : r) {
        sum += b;
    }
    r.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return r;
}

inline Bytes Linear(std::uint16_t upper) {
    return Record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
inline Bytes Segment(std::uint16_t value) {
    return Record(2, 0, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}
inline Bytes Data(std::uint16_t load, const Bytes& data) {
    return Record(0, load, data);
}

// The body of a program request carrying these records back to back.
inline Bytes ProgramBody(std::initializer_list<Bytes> records) {
    Bytes body{sim::TESSEL_PROGRAM};
    for (const Bytes& r : records) {
        body.insert(body.end(), r.begin(), r.end());
    }
    return body;
}

inline Bytes CrcBody(std::uint32_t start, std::uint32_t length, std::uint16_t toolCrc = 0) {
    Bytes body{sim::TESSEL_READ_CRC};
    for (int i = 0; i < 4; ++i) {
        body.push_back(static_cast<std::uint8_t>(start >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
        body.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    body.push_back(static_cast<std::uint8_t>(toolCrc));
    body.push_back(static_cast<std::uint8_t>(toolCrc >> 8));
    return body;
}

// Everything the device sent back, pieces joined.
inline Bytes Joined(const std::vector<sim::TesselExchange>& exchanges) {
    Bytes all;
    for (const auto& exchange : exchanges) {
        for (const Bytes& piece : exchange.reply) {
            all.insert(all.end(), piece.begin(), piece.end());
        }
    }
    return all;
}

// Sends one request and returns the reply's wire bytes (empty for none).
inline Bytes Ask(sim::CTesselDevice& device, const Bytes& body) {
    return Joined(device.Receive(Frame(body)));
}

}  // namespace quillon::test
