// File digests through OpenSSL's libcrypto: a project's documents are hashed
// several times per run, and its SHA-256 is many times Qt's here.
#include "corvane/file_digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>
#include <span>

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
#ifdef _WIN32
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(_wfopen(path.c_str(), L"rb"), &std::fclose);
#else
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
#endif
  if (!file) unreadable(path);
  // Unbuffered: each block is read straight into ours, with no stream buffer to allocate and copy through.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Fetched once and kept for the process (an implicit fetch per file looks the algorithm up every time);
  // never freed, so that no exit order can free it after OpenSSL's own clean-up.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!context || !sha256 || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1)
    throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  // One block per thread, reused: zeroing and mapping 1 MiB for every file cost more than hashing a drawing.
  thread_local const std::unique_ptr<char[]> buffer(new char[FILE_DIGEST_BLOCK]);
  const std::span<char> block(buffer.get(), FILE_DIGEST_BLOCK);
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
    if (got > 0 && EVP_DigestUpdate(context.get(), block.data(), got) != 1)
      throw RuntimeError("SHA-256 недоступен в OpenSSL.");
    if (got < block.size()) break;
  }
  if (std::ferror(file.get())) unreadable(path);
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
