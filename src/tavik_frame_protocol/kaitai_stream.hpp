// The byte stream that the codec's message types parse from: big-endian
// reads over any std::istream, usually an in-memory one over a reply frame.
// No Kaitai Struct runtime for C++ is packaged in Debian, and the codec needs
// only these few reads, so the stream is ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace tavik_frame_protocol {

class KaitaiStream {
 public:
  // The stream must outlive this object.
  explicit KaitaiStream(std::istream& io) : io_(io) {}

  // Fail with util::EOFError when the stream holds fewer bytes than asked.
  std::string read_bytes(std::size_t count);
  std::uint8_t read_u1();
  std::uint16_t read_u2be();
  std::uint32_t read_u4be();
  std::int32_t read_s4be() { return static_cast<std::int32_t>(read_u4be()); }

  // Bytes read so far through this object.
  std::size_t pos() const { return pos_; }

 private:
  std::istream& io_;
  std::size_t pos_ = 0;
};

}  // namespace tavik_frame_protocol
