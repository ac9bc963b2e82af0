#pragma once
// The bounds of the embedded HTTP server, apart from the server, so that a
// caller that never serves a page needs no HTTP library to name them.

#include <chrono>
#include <cstddef>

namespace quillon::web {

struct ServerLimits {
    unsigned threads = 8;  // requests served at once; a page's event stream holds one
    unsigned queue = 8;    // connections waiting for a thread; one more is refused
    std::size_t maxBody = 4096;
    // The request line and headers, and the body, in all.
    std::size_t maxRequest = std::size_t{32} * 1024;
    // From the connection on, for the whole request to arrive.
    std::chrono::milliseconds readDeadline{10000};
    // For a write to make headway: a client that stops reading is dropped.
    std::chrono::milliseconds writeTimeout{5000};
};

}  // namespace quillon::web
