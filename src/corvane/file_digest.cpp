// File digests through OpenSSL's libcrypto: a project's documents are hashed
// several times per run, and its SHA-256 is many times Qt's here.
#include "corvane/file_digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane {

namespace {

[[noreturn]] void unreadable(const std::filesystem::path& path) {
  throw FileError("Не удалось прочитать файл: " + os::path_text(path), path);
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path) {
  // A folder opens as a stream that reads nothing: it must not hash as an empty file.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) unreadable(path);
  std::ifstream file(path, std::ios::binary);
  if (!file) unreadable(path);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  std::vector<char> block(FILE_DIGEST_BLOCK);
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = file.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1)
      throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  }
  if (file.bad()) unreadable(path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace corvane
