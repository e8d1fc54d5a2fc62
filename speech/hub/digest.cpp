#include "speech/hub/digest.h"

#include "speech/hub/shared_library.h"
#include "speech/hub/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvo::speech::hub {

namespace {

// libcurl already depends on this library, so a download maps it anyway;
// linking it instead would make every start of every program pay for it.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
constexpr size_t kSha256HexDigits = 64;
constexpr size_t kSha1HexDigits = 40;
constexpr size_t kReadBytes = 1 << 20;

#define TOLVO_CRYPTO_FUNCTIONS(F)                                                        \
  F(EVP_MD_CTX_new) F(EVP_MD_CTX_free) F(EVP_DigestInit_ex) F(EVP_DigestUpdate)          \
  F(EVP_DigestFinal_ex) F(EVP_sha256) F(EVP_sha1)

struct Crypto {
#define TOLVO_CRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  TOLVO_CRYPTO_FUNCTIONS(TOLVO_CRYPTO_POINTER)
#undef TOLVO_CRYPTO_POINTER
  std::optional<std::string> problem;
};

Crypto loadCrypto() {
  Crypto api;
  void* library = openLibrary(kCryptoLibrary, api.problem);
  if (!library) return api;
#define TOLVO_CRYPTO_LOOKUP(name) &&lookUp(library, kCryptoLibrary, #name, api.name, api.problem)
  const bool complete = true TOLVO_CRYPTO_FUNCTIONS(TOLVO_CRYPTO_LOOKUP);
#undef TOLVO_CRYPTO_LOOKUP
  if (!complete) {
    Crypto unusable;
    unusable.problem = api.problem;
    return unusable;
  }
  return api;
}

const Crypto& crypto() {
  static const Crypto api = loadCrypto();
  return api;
}

bool allHex(const std::string& text) {
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::optional<ChecksumKind> checksumKindOf(const std::string& etag) {
  if (!allHex(etag)) return std::nullopt;
  if (etag.size() == kSha256HexDigits) return ChecksumKind::sha256;
  if (etag.size() == kSha1HexDigits) return ChecksumKind::gitBlobSha1;
  return std::nullopt;
}

Result<std::string> fileChecksum(const std::string& path, ChecksumKind kind) {
  const Crypto& api = crypto();
  if (api.problem) return Error{*api.problem};
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return Error{"cannot read " + path + ": " + std::strerror(errno)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error{"cannot read " + path + ": " + std::strerror(errno)};

  std::unique_ptr<EVP_MD_CTX, decltype(api.EVP_MD_CTX_free)> context(api.EVP_MD_CTX_new(),
                                                                     api.EVP_MD_CTX_free);
  const EVP_MD* method = kind == ChecksumKind::sha256 ? api.EVP_sha256() : api.EVP_sha1();
  if (!context || api.EVP_DigestInit_ex(context.get(), method, nullptr) != 1)
    return Error{"cannot compute the checksum of " + path};
  if (kind == ChecksumKind::gitBlobSha1) {
    const std::string prefix = "blob " + std::to_string(info.st_size);
    // The terminating zero belongs to git's header.
    api.EVP_DigestUpdate(context.get(), prefix.c_str(), prefix.size() + 1);
  }
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot read " + path + ": " + std::strerror(errno)};
    }
    if (n == 0) break;
    api.EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (api.EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
    return Error{"cannot compute the checksum of " + path};
  return hex(digest, size);
}

}  // namespace tolvo::speech::hub
