#pragma once

// The body of an HTTP answer as a libcurl transfer delivers it: kept only for
// a successful (2xx) answer, and only up to a cap. Shared by every client in
// the program that reads a bounded body.

#include <cstddef>
#include <string>

namespace zv::platform {

struct HttpBodySink {
    void* handle = nullptr;  // the transfer's CURL handle
    std::size_t cap = 0;
    std::string body;
    bool over_cap = false;
};

// The status of the transfer's answer; 0 before one arrived.
long http_response_status(void* handle);
bool is_success_status(long status);

// A write function for the transfer, with the sink as its user data: refuses
// (ends the transfer) the body of any other status and a body over the cap.
std::size_t keep_http_body(char* data, std::size_t size, std::size_t count, void* sink);

}  // namespace zv::platform
