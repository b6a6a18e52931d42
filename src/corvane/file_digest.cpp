// File digests through OpenSSL's libcrypto: a project's documents are hashed
// several times per run, and its SHA-256 is many times Qt's here.
#include "corvane/file_digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane {

namespace {

constexpr std::uintmax_t MIN_BLOCK = 4096;
constexpr std::size_t SMALL_BLOCK = 16384;

// The algorithm fetched once for the process: an implicit fetch per hash costs as much as hashing a small file.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                       &EVP_MD_free);
  return fetched ? fetched.get() : EVP_sha256();
}

std::string hex(const unsigned char* digest, unsigned int length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0F];
  }
  return out;
}

[[noreturn]] void unreadable(const std::filesystem::path& path) {
  throw FileError("Не удалось прочитать файл: " + os::path_text(path), path);
}

// One digest context per thread, initialised again for every hash: files and
// records are hashed by the thousand, and a context costs an allocation.
EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  return context.get();
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path) {
  // The stream reads straight into the block: no buffer of its own to allocate per file.
  std::ifstream file;
  file.rdbuf()->pubsetbuf(nullptr, 0);
  file.open(path, std::ios::binary);
  if (!file) unreadable(path);
  EVP_MD_CTX* const context = thread_context();
  // Documents are mostly a few kilobytes: the first block is read into the
  // stack, with no look-up of the file's size or kind by its path. A larger
  // file goes on in a block of its own size up to 1 MiB, left uninitialised
  // (no zeroing of a 1 MiB buffer per hash); a file that grows meanwhile is
  // still read to its end, in blocks of that size.
  std::array<char, SMALL_BLOCK> small;
  std::unique_ptr<char[]> large;
  char* block = small.data();
  std::size_t block_size = SMALL_BLOCK;
  bool first = true;
  while (file) {
    file.read(block, static_cast<std::streamsize>(block_size));
    const auto got = file.gcount();
    if (got > 0 && EVP_DigestUpdate(context, block, static_cast<std::size_t>(got)) != 1)
      throw RuntimeError("SHA-256 недоступен в OpenSSL.");
    if (first && file) {
      first = false;
      std::error_code error;
      const auto size = std::filesystem::file_size(path, error);
      const std::size_t wanted =
          error ? FILE_DIGEST_BLOCK : std::clamp<std::uintmax_t>(size, MIN_BLOCK, FILE_DIGEST_BLOCK);
      if (wanted > SMALL_BLOCK) {
        large = std::make_unique_for_overwrite<char[]>(wanted);
        block = large.get();
        block_size = wanted;
      }
    }
  }
  // A folder opens as a stream whose read fails: it never hashes as an empty file.
  if (file.bad()) unreadable(path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  return hex(digest.data(), length);
}

std::string bytes_sha256(std::string_view bytes) {
  EVP_MD_CTX* const context = thread_context();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1)
    throw RuntimeError("SHA-256 недоступен в OpenSSL.");
  return hex(digest.data(), length);
}

}  // namespace corvane
