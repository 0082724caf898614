// Threads: see HalyardTransport.h. The library's callbacks reach the open
// transport through gActive, set before HalyardInitialize and cleared only
// after HalyardTerminate.
#include "HalyardTransport.h"

#include <cerrno>
#include <cstring>

#include "ErrorBox.h"

namespace {

std::atomic<HalyardTransport*> gActive{nullptr};

}  // namespace

std::vector<std::string> HalyardBinding::Candidates(const std::string& programDir) {
  std::vector<std::string> c = {kFileName};
  if (!programDir.empty()) {
    c.push_back(programDir + "/../Dll/" + kFileName);
    c.push_back(programDir + "/../../Halyard/Dll/" + kFileName);
  }
  return c;
}

int HalyardBinding::Load(const std::vector<std::string>& candidates) {
  if (bound_) return 0;
  int e = ELIBACC;
  for (const std::string& file : candidates)
    if ((e = lib_.Open(file)) == 0) break;
  if (e) return e;
  HalyardEntryPoints a;
  const plat::Library& l = lib_;
  const bool ok =
      l.Bind("HalyardGetDllVersion", a.GetDllVersion) && l.Bind("HalyardGetDriverVersion", a.GetDriverVersion) &&
      l.Bind("HalyardInitialize", a.Initialize) && l.Bind("HalyardTerminate", a.Terminate) &&
      l.Bind("HalyardEnumerate", a.Enumerate) && l.Bind("HalyardGetDevicePath", a.GetDevicePath) &&
      l.Bind("HalyardOpenDevice", a.OpenDevice) && l.Bind("HalyardCloseDevice", a.CloseDevice) &&
      l.Bind("HalyardCyclePort", a.CyclePort) && l.Bind("HalyardResetDevice", a.ResetDevice) &&
      l.Bind("HalyardGetDeviceDescriptor", a.GetDeviceDescriptor) &&
      l.Bind("HalyardGetConfigDescriptor", a.GetConfigDescriptor) &&
      l.Bind("HalyardGetStringDescriptor", a.GetStringDescriptor) &&
      l.Bind("HalyardControlRequest", a.ControlRequest) && l.Bind("HalyardFeatureRequest", a.FeatureRequest) &&
      l.Bind("HalyardSelectInterface", a.SelectInterface) && l.Bind("HalyardGetPipeInfo", a.GetPipeInfo) &&
      l.Bind("HalyardResetPipe", a.ResetPipe) && l.Bind("HalyardAbortPipe", a.AbortPipe) &&
      l.Bind("HalyardOpenPipe", a.OpenPipe) && l.Bind("HalyardClosePipe", a.ClosePipe) &&
      l.Bind("HalyardSetupPipeQueue", a.SetupPipeQueue) && l.Bind("HalyardSetupPipeQueueEx", a.SetupPipeQueueEx) &&
      l.Bind("HalyardWritePipe", a.WritePipe) && l.Bind("HalyardReadPipe", a.ReadPipe);
  if (!ok) {
    lib_.Close();
    return ELIBBAD;
  }
  api_ = a;
  bound_ = true;
  return 0;
}

HalyardTransport::HalyardTransport(TransportHost& host, const HalyardEntryPoints& api, std::uint16_t vendorId,
                                   std::uint16_t productId, std::atomic<std::uint8_t>& frameCounter,
                                   std::uint32_t closeWaitMs)
    : UsbLink(host, frameCounter, "Halyard", vendorId, productId),
      api_(api),
      closeWaitMs_(closeWaitMs),
      rx_(kRxBufferSize) {}

HalyardTransport::~HalyardTransport() { Close(); }

HalyardDevice* HalyardTransport::Current() {
  std::lock_guard<std::mutex> g(lock_);
  return current_;
}

int HalyardTransport::Open() {
  host_.PostTlDeviceState(false, true);
  gActive = this;
  if (api_.Initialize(&HalyardTransport::OnDevice) != 0) {
    gActive = nullptr;
    return kFailed;
  }
  open_ = true;
  if (!StartTx()) {
    Close();
    return kFailed;
  }
  return kOpened;
}

void HalyardTransport::Close() {
  if (!open_) return;
  open_ = false;
  // A transmit thread that overstays is reported and still waited for: the
  // library ends only once nothing of ours can call into it.
  StopTx(closeWaitMs_);
  api_.Terminate();
  gActive = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    current_ = nullptr;
    in_ = out_ = nullptr;
  }
  host_.PostTlDeviceState(false, false);
}

void HalyardTransport::OnDevice(std::uint32_t event, HalyardDevice* device) {
  HalyardTransport* t = gActive.load();
  if (!t || !device) return;
  if (event == HALYARD_EVENT_ARRIVED) t->Arrived(device);
  else if (event == HALYARD_EVENT_REMOVED) t->Removed(device);
}

void HalyardTransport::OnOutQueue(void*) {
  if (HalyardTransport* t = gActive.load()) t->TxKick();
}

void HalyardTransport::OnInQueue(void*) {
  if (HalyardTransport* t = gActive.load()) t->host_.PostRxKick();
}

bool HalyardTransport::Matches(HalyardDevice* device, const std::uint8_t* d) {
  const std::uint16_t vendor = static_cast<std::uint16_t>(d[8] | (d[9] << 8));
  const std::uint16_t product = static_cast<std::uint16_t>(d[10] | (d[11] << 8));
  if (IsTarget(vendor, product)) return true;
  if (d[4] != 0xFF || d[5] != 0x01 || d[6] != 0x01) return false;
  std::uint8_t s[50] = {};
  api_.GetStringDescriptor(device, HALYARD_STRING_MANUFACTURER, 0, s, sizeof s);
  // The first three UTF-16LE characters after the 2-byte header, case kept.
  return s[2] == 'Q' && s[3] == 0 && s[4] == 'v' && s[5] == 0 && s[6] == 'x' && s[7] == 0;
}

void HalyardTransport::Arrived(HalyardDevice* device) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (current_) return;
  }
  if (api_.OpenDevice(device) != 0) return;
  std::uint8_t descriptor[18] = {};
  // A device that cannot be read or is not ours is closed again at once.
  if (api_.GetDeviceDescriptor(device, descriptor) != 0 || !Matches(device, descriptor)) {
    api_.CloseDevice(device);
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    current_ = device;
  }
  SetUpPipes(device);
  host_.PostTlDeviceState(true, true);
}

void HalyardTransport::SetUpPipes(HalyardDevice* device) {
  for (std::uint32_t i = 0; i < 2; ++i) {
    HalyardPipeInfo info{};
    if (api_.GetPipeInfo(device, i, &info) != 0) break;
    if (info.PipeType != HALYARD_PIPE_BULK) continue;
    const bool in = info.EndpointAddress & 0x80;
    HalyardPipe* pipe = nullptr;
    if (const int e = api_.OpenPipe(device, i, &pipe); e != 0 || !pipe) {
      // A pipe that did not open is never used.
      errorbox::ErrorBox(e ? e : EIO, in ? "Cannot open RX pipe" : "Cannot open TX pipe");
      continue;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      if (in) {
        in_ = pipe;
      } else {
        out_ = pipe;
        outMaxPacket_ = info.MaxPacketSize;
      }
    }
    if (const int e = api_.SetupPipeQueue(pipe, kQueueTransfers, kQueueTransferSize,
                                          in ? &HalyardTransport::OnInQueue : &HalyardTransport::OnOutQueue))
      errorbox::ErrorBox(e, in ? "Cannot setup RX pipe queue" : "Cannot setup TX pipe queue");
  }
}

void HalyardTransport::Removed(HalyardDevice* device) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Another device leaving leaves the target in use.
    if (!current_ || device != current_) return;
    api_.CloseDevice(current_);
    current_ = nullptr;
    in_ = out_ = nullptr;
  }
  host_.PostTlDeviceState(false, true);
}

bool HalyardTransport::Ready() {
  std::lock_guard<std::mutex> g(lock_);
  return current_ && out_;
}

int HalyardTransport::Send(const std::uint8_t* frame, std::uint32_t size) {
  std::lock_guard<std::mutex> g(lock_);
  if (!current_ || !out_) return ENODEV;
  if (const int e = api_.WritePipe(out_, frame, size)) return e;
  // A transfer that fills its last packet is ended by a zero-length one.
  if (outMaxPacket_ && size % outMaxPacket_ == 0) api_.WritePipe(out_, frame, 0);
  return 0;
}

void HalyardTransport::RxKick() {
  // A bounded round, then the next kick queues behind the main thread's
  // other work: answers arriving as fast as they are read (a busy device,
  // a slow machine) would otherwise keep it here, away from every client's
  // transport-layer request.
  for (int pass = 0; pass < kRxPasses; ++pass) {
    std::uint32_t count = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!current_ || !in_) return;
      if (api_.ReadPipe(in_, rx_.data(), kRxBufferSize, &count) != 0) return;
    }
    // An empty read ends this round rather than spinning the main thread.
    if (count == 0) return;
    Deliver(rx_.data(), std::min<std::uint32_t>(count, kRxBufferSize));
  }
  host_.PostRxKick();
}

namespace {

HalyardBinding& binding() {
  static HalyardBinding b;
  return b;
}

}  // namespace

std::unique_ptr<Transport> MakeHalyardTransport(TransportHost& host, std::uint16_t vendorId, std::uint16_t productId) {
  static std::atomic<std::uint8_t> counter{0};
  if (binding().Load(HalyardBinding::Candidates(plat::ProgramDir())) != 0) return nullptr;
  return std::make_unique<HalyardTransport>(host, binding().Api(), vendorId, productId, counter);
}
