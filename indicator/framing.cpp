// Framed reads for the faces: the connection's option, on by default in this layer.
#include "indicator/indicator.h"

namespace vx::indicator {

void Indicator::set_framing(bool framed) {
  cvx().SetFramedReads(framed);
}

bool Indicator::framing() const {
  return const_cast<Indicator*>(this)->cvx().FramedReads();
}

long long Indicator::discarded_bytes() const {
  return const_cast<Indicator*>(this)->cvx().DiscardedBytes();
}

}  // namespace vx::indicator
