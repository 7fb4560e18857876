#pragma once

// The updater area of the shell: the update facility it builds.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::shell {

struct Release {
    std::string version;
    std::string url;
    std::string signature;
};

// The update facility. Every call blocks; callers run them on the blocking pool.
class Updater {
public:
    virtual ~Updater() = default;
    // A newer release, none, or the error's display text.
    virtual std::expected<std::optional<Release>, std::string> check() = 0;
    // The installer's bytes, fetched with the updater's request settings.
    virtual std::expected<std::vector<std::uint8_t>, std::string> download(const Release& release) = 0;
    virtual std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> bytes,
                                                              const Release& release) = 0;
    virtual std::expected<void, std::string> check_installer_binding(const Release& release) = 0;
    virtual std::expected<void, std::string> install(std::span<const std::uint8_t> bytes) = 0;
};

class Updates {
public:
    virtual ~Updates() = default;

    virtual std::expected<std::shared_ptr<Updater>, std::string> build_updater() = 0;
};

}  // namespace zv::shell
