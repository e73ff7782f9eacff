/*
 * Every fixed-width read goes through read_bytes and then big_endian, which folds the bytes most
 * significant first, so the integer reads share one length check and one position count.
 */
#include "tavik_frame_protocol/kaitai_stream.hpp"

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {

namespace {

// Bytes 0x01 0x02 give 0x0102, which is 258.
std::uint32_t big_endian(const std::string& bytes) {
  std::uint32_t value = 0;
  for (const unsigned char byte : bytes) value = value << 8 | byte;
  return value;
}

}  // namespace

std::string KaitaiStream::read_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  io_.read(bytes.data(), static_cast<std::streamsize>(count));
  const auto got = static_cast<std::size_t>(io_.gcount());
  // The position grows by the bytes actually got, even when the read then fails short.
  pos_ += got;
  if (got < count) {
    throw quarn_vorare::util::EOFError(fmt::format("requested {} bytes, but only {} bytes available", count, got));
  }
  return bytes;
}

std::uint8_t KaitaiStream::read_u1() { return static_cast<std::uint8_t>(big_endian(read_bytes(1))); }

std::uint16_t KaitaiStream::read_u2be() { return static_cast<std::uint16_t>(big_endian(read_bytes(2))); }

std::uint32_t KaitaiStream::read_u4be() { return big_endian(read_bytes(4)); }

}  // namespace tavik_frame_protocol
