/*
 * Hashes memory and files with SHA-256 through OpenSSL's EVP interface and converts base64 in both
 * directions. The two one-shot hash functions drive a Sha256 object in the same order: construct,
 * update, then a single hex_digest. Encoding is left to OpenSSL, while decoding is a small state
 * machine that tracks its position within a group of four characters.
 */
#include "common/crypto.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/errors.hpp"

namespace vt::crypto {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    raise(ErrorKind::Runtime, "SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hex_digest();
}

std::string sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  // Closes the descriptor on each way out, the throws below included. They pass errno on before
  // unwinding runs close(), so the close cannot alter the reported error.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A folder opens for reading; open() in Python refuses it, as does this.
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, path);
  if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, path);
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that arrives before any byte was read is no failure; the read is repeated.
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(got));
  }
  return sha.hex_digest();
}

std::string base64_encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  // Checks the whole text first, so a byte beyond ASCII fails even after the fill where decoding
  // would have ended.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) raise(ErrorKind::Value, "string argument should contain only ASCII characters");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int position = 0;  // data characters of the current group read so far
  int fill = 0;      // "=" seen since the last data character, counted once the group has two
  unsigned left = 0; // bits of the last data character not written yet
  for (char c : text) {
    if (c == '=') {
      // A fill ends the text once it completes the group; elsewhere it is skipped.
      if (position >= 2 && position + ++fill >= 4) return out;
      continue;
    }
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    const unsigned value = static_cast<unsigned>(v);
    fill = 0;
    switch (position) {
      case 0: left = value; break;
      // "TWE=" has the values 19, 22, 4: 19 << 2 | 22 >> 4 is 77 ("M") with 6 left, then 6 << 4 |
      // 4 >> 2 is 97 ("a").
      case 1: out += static_cast<char>((left << 2) | (value >> 4)); left = value & 0x0f; break;
      case 2: out += static_cast<char>((left << 4) | (value >> 2)); left = value & 0x03; break;
      default: out += static_cast<char>((left << 6) | value); left = 0; break;
    }
    position = (position + 1) % 4;
  }
  if (position == 1)
    raise(ErrorKind::Value, "Invalid base64-encoded string: number of data characters (" +
                                std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  if (position > 1) raise(ErrorKind::Value, "Incorrect padding");
  return out;
}

}  // namespace vt::crypto
