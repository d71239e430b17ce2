#pragma once
// SHA-256 digests and standard base64 (OpenSSL).
#include <string>
#include <string_view>

namespace vt::crypto {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lower-case hexadecimal digits; the object cannot be updated afterwards.
  std::string hex_digest();

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view data);

// Digest of a file read in 1 MiB pieces; throws the OS error of the open or read that failed
// (vt::raise_os_error; EISDIR for a folder, as Python's open() gives).
std::string sha256_file_hex(const std::string& path);

// Standard base64 with padding and no line breaks.
std::string base64_encode(std::string_view data);

// Standard base64 read leniently, as Python's base64.b64decode reads a text: characters outside
// the alphabet (line breaks, blanks, the URL-safe "-" and "_") are skipped, decoding ends at the
// "=" fill that closes a group of four, and a last group that no fill closes fails. Throws
// vt::Error (Value) with Python's texts: a byte beyond ASCII, a group of one data character
// ("Invalid base64-encoded string: ..."), a group of two or three ("Incorrect padding").
std::string base64_decode(std::string_view text);

}  // namespace vt::crypto
