#pragma once

// What the by-hand runners of the loopback stand-ins (tools/fake_backend,
// tools/fake_engineer_server) share: where the certificate authority is kept
// between runs, and the loop that prints one line per request until Ctrl-C.

#include "support/fake_backend.hpp"

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace zv::test {

// $XDG_CACHE_HOME/zarnel-fake-backend, else ~/.cache/zarnel-fake-backend, else
// the same under the temporary folder: one authority for every stand-in, so a
// build configured once to trust it trusts every later run.
std::filesystem::path default_stand_in_ca_folder();

// Prints the origin and the authority's file, then `describe(request)` on a
// line of its own for every request, until SIGINT or SIGTERM.
void print_requests_until_interrupted(const FakeBackend& backend, std::ostream& out,
                                      const std::function<std::string(const RecordedRequest&)>& describe);

}  // namespace zv::test
