#include "sim/hostile_replies.h"

#include <algorithm>

#include "protocol/frame_codec.h"

namespace quillon::sim {
namespace {
constexpr std::size_t kRemembered = 8;
constexpr std::size_t kLongestNoise = 64;
constexpr std::size_t kFloodPieces = 100;
constexpr std::size_t kLongestWrongPayload = 8;

void Append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// The command byte of a stuffed frame; 0 for none.
std::uint8_t CodeOf(const Bytes& wire) {
    if (wire.size() < 3) {
        return 0;
    }
    return wire[1] == DLE ? wire[2] : wire[1];
}
}  // namespace

std::vector<Bytes> CHostileReplies::Answer(const Bytes& reply) {
    return Answer(
        reply, static_cast<HostileKind>(Below(static_cast<std::size_t>(HostileKind::KIND_COUNT))));
}

std::vector<Bytes> CHostileReplies::Answer(const Bytes& reply, HostileKind kind) {
    std::vector<Bytes> pieces;
    const std::uint8_t code = CodeOf(reply);
    // A reply that does not exist (run app) stays absent where the kind
    // would only repeat or wrap it; the garbage goes out all the same.
    const auto addReply = [&] {
        if (!reply.empty()) {
            pieces.push_back(reply);
        }
    };
    switch (kind) {
        case HostileKind::Honest:
            addReply();
            break;
        case HostileKind::NoiseAround: {
            Bytes piece = Noise(1 + Below(kLongestNoise));
            Append(piece, reply);
            Append(piece, Noise(1 + Below(kLongestNoise)));
            pieces.push_back(std::move(piece));
            break;
        }
        case HostileKind::WrongCode:
            pieces.push_back(WrongCodeFrame(code));
            break;
        case HostileKind::WrongCodeFirst:
            pieces.push_back(WrongCodeFrame(code));
            addReply();
            break;
        case HostileKind::StrayMarks: {
            // A DLE that ends a piece escapes the SOH of the next one, so the
            // reply after it cannot start a frame.
            static const Bytes kMarks[] = {{EOT}, {DLE}, {SOH}, {DLE, EOT}, {SOH, DLE}, {EOT, EOT}};
            for (std::size_t i = 1 + Below(4); i > 0; --i) {
                pieces.push_back(kMarks[Below(std::size(kMarks))]);
            }
            addReply();
            pieces.push_back(kMarks[Below(std::size(kMarks))]);
            break;
        }
        case HostileKind::Oversized: {
            // Either plain noise or a frame with a good CRC whose body is past
            // what the tool's decoder can hold.
            Bytes piece;
            if (Below(2) == 0) {
                piece = Noise(FRAME_BUFFER_SIZE + Below(LONGEST_PIECE - FRAME_BUFFER_SIZE));
            } else {
                Bytes body = Noise(FRAME_BUFFER_SIZE + Below(200));
                body.resize(body.size() + 2);
                AppendFrameCrc(body.data(), static_cast<std::uint16_t>(body.size() - 2));
                piece.resize(StuffedFrameSize(body.data(), body.size()));
                StuffFrame(body.data(), body.size(), piece.data(), piece.size());
                piece.resize(std::min(piece.size(), LONGEST_PIECE));
            }
            pieces.push_back(std::move(piece));
            addReply();
            break;
        }
        case HostileKind::Flood:
            for (std::size_t i = kFloodPieces + Below(kFloodPieces); i > 0; --i) {
                pieces.push_back(Below(4) == 0 ? WrongCodeFrame(code) : Noise(1 + Below(16)));
            }
            addReply();
            break;
        case HostileKind::Replay: {
            // Only a reply to another command: an old answer to this same
            // command would be a lie no loader could see through.
            std::vector<const Bytes*> others;
            for (const Bytes& old : m_sent) {
                if (CodeOf(old) != code) {
                    others.push_back(&old);
                }
            }
            if (!others.empty()) {
                pieces.push_back(*others[Below(others.size())]);
            }
            break;
        }
        case HostileKind::Silence:
            break;
        case HostileKind::ByteByByte:
            for (std::uint8_t b : reply) {
                pieces.push_back({b});
            }
            break;
        case HostileKind::Twice:
            addReply();
            addReply();
            break;
        case HostileKind::KIND_COUNT:
            break;
    }
    if (!reply.empty()) {
        m_sent.push_back(reply);
        if (m_sent.size() > kRemembered) {
            m_sent.pop_front();
        }
    }
    return pieces;
}

Bytes CHostileReplies::Noise(std::size_t count) {
    // One byte in four a frame mark, so that noise starts, escapes and ends
    // frames as often as it fills them.
    static constexpr std::uint8_t kMarks[] = {SOH, EOT, DLE};
    Bytes noise(count);
    for (std::uint8_t& b : noise) {
        b = Below(4) == 0 ? kMarks[Below(3)] : static_cast<std::uint8_t>(m_random());
    }
    return noise;
}

Bytes CHostileReplies::WrongCodeFrame(std::uint8_t honestCode) {
    // Half the time one of the five codes the tool knows, never the code of
    // the honest reply, with a payload that says nothing true.
    std::uint8_t code = honestCode;
    while (code == honestCode) {
        code = static_cast<std::uint8_t>(Below(2) == 0 ? 1 + Below(5) : m_random());
    }
    Bytes body{code};
    const Bytes payload = Noise(Below(kLongestWrongPayload + 1));
    Append(body, payload);
    body.resize(body.size() + 2);
    AppendFrameCrc(body.data(), static_cast<std::uint16_t>(body.size() - 2));
    Bytes wire(StuffedFrameSize(body.data(), body.size()));
    StuffFrame(body.data(), body.size(), wire.data(), wire.size());
    return wire;
}

}  // namespace quillon::sim
