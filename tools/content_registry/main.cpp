// Writes the built-in registry of reviewed Le Mans Ultimate content from the
// invented catalogue of the test-support writer, with the digest the build
// checks it against:
//   content_registry FOLDER   writes FOLDER/content_registry.json and .json.sha256
//   content_registry --check FOLDER   fails when either differs from what it would write

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "support/content_registry_writer.hpp"

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_all(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: content_registry [--check] FOLDER\n");
        return 2;
    }
    const std::string folder = argv[argc - 1];
    const std::string document =
        zv::test::registry_text(zv::test::invented_registry(zv::test::RegistrySize::Shipped));
    const std::string digest = zv::core::sha256_hex(document) + "\n";
    const std::string document_path = folder + "/content_registry.json";
    const std::string digest_path = document_path + ".sha256";

    if (check) {
        if (read_all(document_path) != document || read_all(digest_path) != digest) {
            std::fprintf(stderr, "%s is stale: run content_registry %s\n", document_path.c_str(), folder.c_str());
            return 1;
        }
        return 0;
    }
    if (!write_all(document_path, document) || !write_all(digest_path, digest)) {
        std::fprintf(stderr, "cannot write %s\n", document_path.c_str());
        return 1;
    }
    std::printf("%zu bytes, sha256 %s", document.size(), digest.c_str());
    return 0;
}
