#include "cli/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_file.h"

namespace quillon::cli {
namespace {

// FIPS 180-2's examples, and the empty message.
struct Vector {
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Messages that end just before, at and after the length field's place in
// the last block, and a whole block; their digests are Python hashlib's.
const Vector kPaddingEdges[] = {
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
};

TEST(Sha256, StandardVectors) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(Sha256Hex(v.message), v.digest) << v.message.size() << " bytes";
    }
}

TEST(Sha256, PaddingEdges) {
    for (const Vector& v : kPaddingEdges) {
        EXPECT_EQ(Sha256Hex(v.message), v.digest) << v.message.size() << " bytes";
    }
}

// Pieces of every size up to two blocks, so that each way of straddling a
// block boundary (and the padding's) is taken.
TEST(Sha256, SameDigestWhateverThePieces) {
    const std::string& message = kVectors[3].message;
    for (std::size_t piece = 1; piece <= 129; ++piece) {
        Sha256 sha;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            sha.Update(message.data() + at, std::min(piece, message.size() - at));
        }
        ASSERT_EQ(Sha256::Hex(sha.Finish()), kVectors[3].digest) << "pieces of " << piece;
    }
    // The object is ready for the next message after Finish.
    Sha256 again;
    again.Update("abc", 3);
    EXPECT_EQ(Sha256::Hex(again.Finish()), kVectors[1].digest);
    EXPECT_EQ(Sha256::Hex(again.Finish()), kVectors[0].digest);
}

TEST(Sha256, FileSizeAndDigest) {
    // Larger than one read, and not a multiple of it.
    const std::string contents = std::string(1000000, 'a') + std::string(1500000, 'b');
    const test::TempFile file(contents, ".bin");
    const FileDigest digest = Sha256File(file.Path());
    ASSERT_TRUE(digest.ok) << digest.error;
    EXPECT_EQ(digest.size, contents.size());
    EXPECT_EQ(digest.sha256, Sha256Hex(contents));

    const test::TempFile empty("", ".bin");
    EXPECT_EQ(Sha256File(empty.Path()).sha256, kVectors[0].digest);
}

TEST(Sha256, FileThatCannotBeRead) {
    const FileDigest missing = Sha256File("/nonexistent/quillon/app.hex");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_TRUE(missing.sha256.empty());

    const FileDigest folder = Sha256File(std::filesystem::temp_directory_path().string());
    EXPECT_FALSE(folder.ok);
    EXPECT_NE(folder.error, 0);
}

}  // namespace
}  // namespace quillon::cli
