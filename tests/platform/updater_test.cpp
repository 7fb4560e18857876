// The updater's platform side: signatures checked against the configured key,
// and the in-place replacement of an executable.

#include "platform/updater.hpp"

#include "core/base64url.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zv::platform {
namespace {

// A view without a copy: the characters behind `text` must outlive the use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Swaps one Base64 line of a signature file for another.
std::string with_line(const std::string& signature_base64, std::size_t index, const std::string& line) {
    const std::string file = core::decode_base64(signature_base64).value();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The last line must end in a newline too: without one `find` gives npos, `end + 1` wraps to 0
    // and the split starts over.
    while (start < file.size()) {
        const std::size_t end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return test::base64_of(out);
}

// Each refused case spoils one thing and also compares the message, so a refusal by some other
// check does not count.
TEST(ReleaseSignature, AcceptsOnlyTheConfiguredKeysSignatureOfTheseBytes) {
    const test::ReleaseSigner signer;
    const test::ReleaseSigner stranger;
    const std::string installer = "installer bytes";
    const std::string comment = "timestamp:1\tfile:Zarnel Vodeviv_1.6.0_x64-setup.exe";

    EXPECT_TRUE(verify_release_signature(bytes_of(installer), signer.sign(installer, comment), signer.public_key()));
    EXPECT_TRUE(verify_release_signature(bytes_of(installer), signer.sign(installer, comment, false),
                                         signer.public_key()));

    struct Case {
        const char* what;
        std::string bytes;
        std::string signature;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {"altered bytes", "installer bytez", signer.sign(installer, comment),
         "The update signature does not match the download"},
        {"another key", installer, stranger.sign(installer, comment), "The update was signed with another key"},
        {"trusted comment changed", installer,
         with_line(signer.sign(installer, comment), 2, "trusted comment: file:Zarnel Vodeviv_9.9.9_x64-setup.exe"),
         "The update signature's trusted comment is not signed"},
        {"not Base64", installer, "not base64!", "The update signature is not readable"},
        {"two lines only", installer, test::base64_of("untrusted comment: x\nRWQ=\n"),
         "The update signature is not readable"},
    };
    for (const auto& c : refused) {
        const auto verdict = verify_release_signature(bytes_of(c.bytes), c.signature, signer.public_key());
        // Stops here if the signature was accepted, as there is then no error to read.
        ASSERT_FALSE(verdict) << c.what;
        EXPECT_EQ(verdict.error(), c.expected) << c.what;
    }
    // The configured key itself must be readable.
    const auto bad_key = verify_release_signature(bytes_of(installer), signer.sign(installer, comment), "AAAA");
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error(), "The update public key is not readable");
}

// The quotes keep a path with spaces in one piece; a single quote inside the path would end it
// early. A status that is not a normal exit gives -1, and a shell that cannot start the program
// exits with 126 or 127, so neither passes for the 0 and 1 expected below.
int run_program(const std::filesystem::path& program) {
    const std::string command = "'" + program.string() + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `/bin/true` exits with 0 and `/bin/false` with 1, so the exit code tells which of them is in
// place.
TEST(ExecutableReplacement, RenamesTheNewProgramOverTheOldInOneStep) {
    const test::TempDir dir;
    const auto program = dir / "program";
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(run_program(program), 0);

    const std::string replacement = file_bytes("/bin/false");
    ASSERT_FALSE(replacement.empty());
    ASSERT_TRUE(replace_executable(program, bytes_of(replacement)));

    // `replace_executable` was handed bytes and no mode, so a run that exits with 1 also shows
    // that the new file was made executable.
    EXPECT_EQ(run_program(program), 1);
    EXPECT_EQ(file_bytes(program), replacement);
    // Only the program is left: the new file was renamed, not copied.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1U);
}

}  // namespace
}  // namespace zv::platform
