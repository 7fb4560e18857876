// The suites are compiled by clang and linked with libraries compiled by g++.
// The two compilers mangle a signature that names a dependent type
// differently, so Asio's executor conversions, compiled once by g++ in
// core/asio_impl.cpp, are not found under clang's names: these are the same
// conversions under clang's names.
#include <asio/any_io_executor.hpp>

namespace asio {

#define ZV_EXECUTOR_CONVERSION(name, property)                                        \
    template <>                                                                       \
    any_io_executor any_io_executor::name(const execution::property& p, int) const {  \
        return static_cast<const base_type&>(*this).name(p);                          \
    }

ZV_EXECUTOR_CONVERSION(require, blocking_t::never_t)
ZV_EXECUTOR_CONVERSION(prefer, blocking_t::possibly_t)
ZV_EXECUTOR_CONVERSION(prefer, outstanding_work_t::tracked_t)
ZV_EXECUTOR_CONVERSION(prefer, outstanding_work_t::untracked_t)
ZV_EXECUTOR_CONVERSION(prefer, relationship_t::fork_t)
ZV_EXECUTOR_CONVERSION(prefer, relationship_t::continuation_t)

#undef ZV_EXECUTOR_CONVERSION

}  // namespace asio
