// The codec's reply decoders on any frame: the first input byte picks the
// object (a member of the object table, else a bare id), the rest is the
// frame. A frame decodes, or fails with FrameError, EOFError or the epoch's
// ValueError.
#include <array>
#include <sstream>

#include "fuzz_support.hpp"
#include "tavik_frame_protocol/tavik_message.hpp"

namespace tfp = tavik_frame_protocol;

namespace {

#define QV_FUZZ_MEMBER(member, id, decoder) tfp::ObjectIdEnum::member,
constexpr std::array kMembers{TAVIK_FRAME_PROTOCOL_OBJECTS(QV_FUZZ_MEMBER)};
#undef QV_FUZZ_MEMBER

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tfp::ObjectId object = data[0] < kMembers.size() ? tfp::ObjectId(kMembers[data[0]])
                                                         : tfp::ObjectId(static_cast<std::int64_t>(data[0] - kMembers.size()));
  const std::string frame(qv_fuzz::as_text(data + 1, size - 1));
  std::istringstream bytes(frame);
  tfp::KaitaiStream io(bytes);
  tfp::TavikMessage message(frame.size(), object, io);
  try {
    message._read();
  } catch (const quarn_vorare::util::ValueError&) {
  } catch (const quarn_vorare::util::EOFError&) {
  }
  (void)message.message.dump();
  (void)message.message.text();
  return 0;
}
