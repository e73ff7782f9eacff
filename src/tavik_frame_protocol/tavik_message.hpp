// A meter message decoded from the reply frame of one object, for the
// mediator client's element reads.
#pragma once

#include <cstddef>

#include "quarn_vorare/util/value.hpp"
#include "tavik_frame_protocol/kaitai_stream.hpp"
#include "tavik_frame_protocol/object_id_enum.hpp"

namespace tavik_frame_protocol {

class TavikMessage {
 public:
  // The frame is `length` bytes of `io` and holds the value of `object_id`.
  TavikMessage(std::size_t length, ObjectId object_id, KaitaiStream& io);

  // Decodes the frame into `message`. A bare id is decoded as the member with
  // that value. Fails with util::ValueError for an object the codec cannot
  // decode and util::EOFError for a frame too short for its object.
  void _read();

  quarn_vorare::util::Value message;

 private:
  std::size_t length_;
  ObjectId object_id_;
  KaitaiStream& io_;
};

}  // namespace tavik_frame_protocol
