/*
 * Computes SHA-256 digests with OpenSSL's EVP interface and spells them in lower-case hex. Text in
 * memory is hashed in one call, while a file is fed piece by piece into a context that is
 * finalised at end of file; both end in the same hex helper. File errors come back as a StepError
 * naming the path, with the system error behind it.
 */
#include "korvex_sandbox/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace korvex_sandbox {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The high four bits come first: byte 0xA7 gives "a7", so 32 digest bytes give 64 digits.
std::string hex(const unsigned char* digest, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

tl::expected<std::string, StepError> file_sha256(const std::filesystem::path& path) {
  auto fail = [&](int err) {
    return tl::unexpected(StepError::with_cause(fmt::format("failed to read Korvex wheel {}", path.string()),
                                                StepError::os(std::error_code(err, std::system_category()))));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // Declared only once open has succeeded, so each later return closes a valid descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(ENOMEM);
  // Read in pieces: the digest is the same as over the whole file at once,
  // without holding a large wheel in memory.
  std::array<unsigned char, 1 << 16> buf;
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  return hex(digest, n);
}

}  // namespace korvex_sandbox
