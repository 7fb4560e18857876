#pragma once

// The two names of the shared runtime that every coroutine signature uses, in
// a header of their own so that core/async_channel.hpp can name them without
// reaching back into core/async.hpp, whose Notify is built on its channels.

// Asio's own non-template code is compiled once, in core/asio_impl.cpp
// (ASIO_SEPARATE_COMPILATION). Every file must see Asio with the same
// settings, so zv_core passes them on as compile definitions; they are
// repeated here for a file built on its own. Coroutine frames come from the
// ordinary allocator: with Asio's frame recycling g++ 12 at -O2 reports a
// mismatched new/delete pair.
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_SEPARATE_COMPILATION
#define ASIO_SEPARATE_COMPILATION
#endif
#ifndef ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING
#define ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING
#endif
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace zv::core::async {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

}  // namespace zv::core::async
