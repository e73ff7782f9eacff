#include "tavik_frame_protocol/kaitai_stream.hpp"

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace tavik_frame_protocol {

std::string KaitaiStream::read_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  io_.read(bytes.data(), static_cast<std::streamsize>(count));
  const auto got = static_cast<std::size_t>(io_.gcount());
  if (got < count) {
    throw quarn_vorare::util::EOFError(
        fmt::format("requested {} bytes, but only {} bytes available", count, got));
  }
  return bytes;
}

std::uint16_t KaitaiStream::read_u2be() {
  const std::string bytes = read_bytes(2);
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]));
}

}  // namespace tavik_frame_protocol
