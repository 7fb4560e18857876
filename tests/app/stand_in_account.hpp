#pragma once

// The real program pointed at the stand-in backend and signed in to it as a
// driver does, with a device code, for end-to-end suites that need an
// account rather than the sign-in itself: the backend is told which account
// the next approval belongs to, and the program asks for the codes and
// polls once.

#include "core/hash.hpp"
#include "core/json.hpp"
#include "program_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_hosted_account.hpp"
#include "support/test_jwt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zv::app::e2e {

using test::account_token;
using test::route_device_sign_in;

// The program's home, documents and temporary folders below `root`, its
// backend the stand-in under `key`, and a desktop opener first on PATH that
// opens nothing, so that the device page never reaches a real browser.
inline void use_stand_in(std::map<std::string, std::string>& env, const std::filesystem::path& root,
                         const test::FakeBackend& backend, const std::string& key) {
    for (const char* folder : {"bin", "tmp", "home/Documents/iRacing/telemetry"}) {
        std::filesystem::create_directories(root / folder);
    }
    const std::filesystem::path opener = root / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    env["PATH"] = (root / "bin").string() + ":" + std::getenv("PATH");
    env["HOME"] = (root / "home").string();
    env["XDG_DOCUMENTS_DIR"] = (root / "home" / "Documents").string();
    env["TMPDIR"] = (root / "tmp").string();
    env["ZV_STAND_IN_ORIGIN"] = backend.origin();
    env["ZV_STAND_IN_KEY"] = key;
    env["ZV_STAND_IN_CA_FILE"] = backend.ca_file().string();
}

// The program's data folder below `root`.
inline std::filesystem::path program_data(const std::filesystem::path& root) {
    return root / "data" / "com.zarnel.vodeviv";
}

// The owner scope the program reads for, against the stand-in at `backend`:
// `owner` (an id text, or null signed out) at `epoch`, in the workspace the
// program published.
inline Json stand_in_scope(const std::filesystem::path& root, const test::FakeBackend& backend, Json owner,
                           std::uint64_t epoch) {
    std::ifstream file(program_data(root) / "analysis-workspace-id");
    std::string workspace;
    std::getline(file, workspace);
    return Json{{"ownerId", std::move(owner)},
                {"environment", "production:" + core::sha256_hex(backend.origin())},
                {"workspaceId", workspace},
                {"accountEpoch", epoch}};
}

// Signs `p` in as `user`; false (with the failure recorded) when it did not take.
inline bool sign_in_as(Program& p, test::FakeBackend& backend, const std::string& user, const std::string& token) {
    route_device_sign_in(backend, user, token);
    const Json codes = p.call({{"id", "sign-in-codes"}, {"cmd", "start_device_auth"}, {"args", Json::object()}});
    EXPECT_TRUE(codes.contains("ok")) << codes;
    const Json approved = p.call(
        {{"id", "sign-in-poll"}, {"cmd", "poll_device_auth"}, {"args", {{"deviceCode", test::kStandInDeviceCode}}}});
    EXPECT_EQ(approved.value("ok", Json()), true) << approved;
    return approved.value("ok", Json()) == true;
}

inline bool sign_out(Program& p) {
    const Json out = p.call({{"id", "sign-out"}, {"cmd", "logout"}, {"args", Json::object()}});
    EXPECT_TRUE(out.contains("ok")) << out;
    return out.contains("ok");
}

}  // namespace zv::app::e2e
