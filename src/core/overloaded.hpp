#pragma once

// A visitor for std::visit made of several lambdas. One template for the whole
// tree: a copy in each file's anonymous namespace is a redefinition once
// those files are built together in one unity unit.

namespace zv::core {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace zv::core
