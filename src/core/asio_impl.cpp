// Asio's non-template code, compiled once for the whole tree
// (ASIO_SEPARATE_COMPILATION is set for every user of zv_core).
#include "core/async.hpp"

#include <asio/impl/src.hpp>
