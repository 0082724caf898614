// A channel server host that takes every post and acts on none: packets
// stay in the channels for the test to take. Hosts that act on some posts
// (a router's transmit kick) derive from it and override just those.
// Threads: the server thread calls in; nothing here keeps state.
#pragma once

#include <memory>

#include "VornServer.h"

namespace qhtest {

class QuietServerHost : public VornServerHost {
 public:
  void PostTxKick() override {}
  void PostClientConnected(VornProgramIdType, int) override {}
  void PostClientDisconnected(VornProgramIdType, int) override {}
  void PostQuit() override {}
  // Answered at once, so a client's transport-layer request never waits.
  void PostTransportLayerRequest(std::shared_ptr<VornTlRequest> r) override { r->Complete(0); }
  bool ClientGetServerVersion(VornVersionInfoType* v) override {
    *v = {2, 12, 0, 0};
    return true;
  }
};

}  // namespace qhtest
