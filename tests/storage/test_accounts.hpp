#pragma once

// The account the scoped-query tests sign in as; one definition, since the
// suite is built in unity batches.

#include "storage/account_scope.hpp"

namespace zv::storage::testing {

inline const AccountScope kAlice{"alice", "prod"};

}  // namespace zv::storage::testing
