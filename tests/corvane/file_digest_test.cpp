// The file digest: known vectors, a file across block boundaries checked
// against Qt's independent SHA-256, and an unreadable file.
#include "corvane/file_digest.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <fstream>
#include <string>

#include "corvane/errors.hpp"
#include "helpers/temp_dir.hpp"

namespace {

TEST(FileDigest, HashesWholeFilesInBlocksAndRefusesAMissingOne) {
  test_helpers::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  EXPECT_EQ(corvane::file_sha256(write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(corvane::file_sha256(write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Small files read in one block on the stack, larger ones in a block of their size up to 1 MiB.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{16384},
                                 std::size_t{16385}, std::size_t{70000}, corvane::FILE_DIGEST_BLOCK,
                                 corvane::FILE_DIGEST_BLOCK + 1, 2 * corvane::FILE_DIGEST_BLOCK + 17}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    const auto expected =
        QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
    EXPECT_EQ(corvane::file_sha256(write("blocks", bytes)), expected);
  }
  std::filesystem::create_directories(dir.path() / "папка.cdw");
  for (const char* name : {"нет.cdw", "папка.cdw"}) {
    SCOPED_TRACE(name);
    try {
      corvane::file_sha256(dir.path() / name);
      ADD_FAILURE() << "hashed what is no file";
    } catch (const corvane::FileError& error) {
      EXPECT_EQ(std::string(error.what()), "Не удалось прочитать файл: " + (dir.path() / name).string());
    }
  }
}

}  // namespace
