#include "platform/http_library.hpp"

#include <curl/curl.h>

namespace zv::platform {

bool http_library_ready() {
    // A static's initialisation runs once even when threads race to it.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result == CURLE_OK;
}

}  // namespace zv::platform
