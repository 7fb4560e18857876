// The suites are compiled by clang and linked with libraries compiled by g++.
// The two compilers mangle a signature that names a dependent type
// differently, so Asio's executor conversions, compiled once by g++ in
// core/asio_impl.cpp, are not found under clang's names: these are the same
// conversions under clang's names.
#include <asio/any_io_executor.hpp>

namespace asio {

template <>
any_io_executor any_io_executor::require(const execution::blocking_t::never_t& p, int) const {
    return static_cast<const base_type&>(*this).require(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::blocking_t::possibly_t& p, int) const {
    return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::outstanding_work_t::tracked_t& p, int) const {
    return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::outstanding_work_t::untracked_t& p, int) const {
    return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::relationship_t::fork_t& p, int) const {
    return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::relationship_t::continuation_t& p, int) const {
    return static_cast<const base_type&>(*this).prefer(p);
}

}  // namespace asio
