// Threads: see SocketTransport.h.
#include "SocketTransport.h"

#include <QHostAddress>
#include <QSignalBlocker>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

std::string peerName(const QTcpSocket* s) {
  return s->peerAddress().toString().toStdString() + ":" + std::to_string(s->peerPort());
}

// How long a closed connection may take to hand the peer what Qt still
// queues for it.
constexpr int kLingerMs = 5000;
// Read buffers a going connection's last bytes may fill.
constexpr int kDrainReads = 16;

}  // namespace

std::uint64_t SocketTransport::Link::BytesAvailable() {
  const qint64 n = socket->bytesAvailable();
  return n > 0 ? std::uint64_t(n) : 0;
}

std::uint64_t SocketTransport::Link::Read(std::uint8_t* into, std::uint64_t max) {
  const qint64 n = socket->read(reinterpret_cast<char*>(into), qint64(std::min<std::uint64_t>(max, kReadBuffer)));
  return n > 0 ? std::uint64_t(n) : 0;
}

std::uint64_t SocketTransport::Link::Peek(std::uint8_t* into, std::uint64_t max) {
  const qint64 n = socket->peek(reinterpret_cast<char*>(into), qint64(std::min<std::uint64_t>(max, kReadBuffer)));
  return n > 0 ? std::uint64_t(n) : 0;
}

std::uint64_t SocketTransport::Link::Write(const std::uint8_t* bytes, std::uint64_t n) {
  // Qt would queue any amount; taking only what fits the bound is what lets
  // a slow peer push back on the clients instead of growing memory.
  const qint64 room = kSendQueue - socket->bytesToWrite();
  if (room <= 0) return 0;
  const qint64 w = socket->write(reinterpret_cast<const char*>(bytes), std::min<qint64>(room, qint64(n)));
  return w > 0 ? std::uint64_t(w) : 0;
}

SocketTransport::SocketTransport(TransportHost& host, const SocketSettings& settings, LinkStateFn linkState,
                                 std::uint8_t& frameCounter)
    : host_(host), settings_(settings), linkState_(std::move(linkState)), lumo_(host, *this, frameCounter) {
  rxTimer_.setSingleShot(true);
  autoConnectTimer_.setInterval(kAutoConnectMs);
  connect(&rxTimer_, &QTimer::timeout, this, [this] {
    if (!rxDue_) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*rxDue_ - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      rxTimer_.start(int(left.count()));
      return;
    }
    lumo_.RxTimeout();
    PostRxKick();
  });
  connect(&autoConnectTimer_, &QTimer::timeout, this, [this] { OnAutoConnectTimer(); });
}

SocketTransport::~SocketTransport() { Close(); }

bool SocketTransport::Configure(SocketConfig* c) {
  c->Server = settings_.Mode == 1;
  c->Multiplexer = settings_.Protocol == 1;
  c->IgnoreChecksum = settings_.IgnoreChecksum;
  if (!ParseSocketPort(settings_.PortText, &c->Port)) {
    host_.LogMessage("Wrong format in socket port");
    return false;
  }
  // The id goes into every chunk as one byte: a larger one is refused
  // rather than cut.
  if (c->Multiplexer && !ParseTraceId(settings_.TraceIdText, &c->TraceId)) {
    host_.LogMessage("Wrong format in socket trace id");
    return false;
  }
  // Only the client uses the address. A server ignores it: its field is
  // disabled in server mode and holds a default or a stale client address,
  // and the target that connects may come from anywhere on the network.
  if (!c->Server) {
    QHostAddress a;
    if (!a.setAddress(QString::fromStdString(settings_.Ip)) || a.protocol() != QAbstractSocket::IPv4Protocol) {
      host_.LogMessage("Wrong format in socket address");
      return false;
    }
    c->Ip = settings_.Ip;
  }
  return true;
}

int SocketTransport::Open() {
  Close();
  open_ = true;
  SocketConfig c;
  if (!Configure(&c)) return kOpened;
  lumo_.Configure(c);
  server_ = c.Server;
  if (server_) {
    listener_ = new QTcpServer(this);
    connect(listener_, &QTcpServer::newConnection, this, [this] {
      while (listener_ && listener_->hasPendingConnections()) OnPeer(listener_->nextPendingConnection());
    });
    connect(listener_, &QTcpServer::acceptError, this, [this] { OnAcceptError(); });
    // Every interface: the target is usually on the network.
    if (!listener_->listen(QHostAddress::AnyIPv4, c.Port)) {
      linkState_("Error on socket interface");
      host_.LogMessage("Socket: cannot listen on port " + std::to_string(c.Port) + ": " +
                       listener_->errorString().toStdString());
      listener_->deleteLater();
      listener_ = nullptr;
      return kOpened;
    }
    linkState_("Server Socket Ready");
    host_.LogMessage("Socket: listening on port " + std::to_string(c.Port));
    return kOpened;
  }
  client_ = new QTcpSocket(this);
  Wire(client_);
  connect(client_, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
    if (s == QAbstractSocket::ConnectingState) OnConnecting();
  });
  connect(client_, &QAbstractSocket::connected, this, [this] { OnConnected(client_); });
  client_->connectToHost(QHostAddress(QString::fromStdString(c.Ip)), c.Port);
  return kOpened;
}

void SocketTransport::Close() {
  open_ = false;
  StopRxTimer();
  rxTimer_.stop();
  autoConnectTimer_.stop();
  if (QTcpSocket* s = current_) {
    DropCurrent();
    if (s == client_) client_ = nullptr;
    Linger(s);
    // The link ends here as surely as when the peer closes it.
    linkState_("Socket Disconnected");
  }
  if (client_) {
    Retire(client_);
    client_ = nullptr;
  }
  if (listener_) {
    listener_->disconnect(this);
    listener_->close();
    listener_->deleteLater();
    listener_ = nullptr;
  }
}

std::uint16_t SocketTransport::ListenPort() const { return listener_ ? listener_->serverPort() : 0; }

void SocketTransport::Wire(QTcpSocket* s) {
  connect(s, &QIODevice::readyRead, this, [this, s] {
    if (s == current_) PostRxKick();
  });
  // Room in the send queue again: the rest of a frame, then the next.
  connect(s, &QIODevice::bytesWritten, this, [this, s] {
    if (s == current_) PostTxKick();
  });
  connect(s, &QAbstractSocket::disconnected, this, [this, s] { OnDisconnected(s); });
  connect(s, &QAbstractSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError e) { OnError(s, e); });
}

void SocketTransport::Retire(QTcpSocket* s) {
  // Its events are no longer this transport's business: a replaced peer's
  // end must not touch the current connection.
  s->disconnect(this);
  s->abort();
  s->deleteLater();
}

void SocketTransport::Linger(QTcpSocket* s) {
  // Frames the socket took are the peer's: a closing transport lets them go
  // out before the connection ends, rather than dropping them with it. The
  // socket then belongs to no transport and deletes itself.
  s->disconnect(this);
  s->setParent(nullptr);
  if (s->state() != QAbstractSocket::ConnectedState || s->bytesToWrite() == 0) {
    s->abort();
    s->deleteLater();
    return;
  }
  QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
  QObject::connect(s, &QAbstractSocket::errorOccurred, s, [s] {
    s->abort();
    s->deleteLater();
  });
  QTimer::singleShot(kLingerMs, s, [s] {
    s->abort();
    s->deleteLater();
  });
  s->disconnectFromHost();
}

void SocketTransport::DropCurrent() {
  current_ = nullptr;
  lumo_.SetConnection(nullptr);
  link_.socket = nullptr;
  // Packets the lost connection pushed back into the channels are dropped
  // now, not handed to whichever peer connects next.
  if (open_) PostTxKick();
}

void SocketTransport::OnConnecting() {
  autoConnectTimer_.stop();
  linkState_("Connecting to socket");
}

void SocketTransport::OnPeer(QTcpSocket* s) {
  // Any peer may connect, so the log names each one.
  host_.LogMessage("Socket: peer " + peerName(s) + " connected");
  Wire(s);
  OnConnected(s);
}

void SocketTransport::DrainCurrent() {
  // What Qt holds, then what the kernel still holds for this socket, a
  // read buffer at a time; a peer that keeps sending cannot hold the main
  // thread here for more than kDrainReads of them.
  for (int reads = 0; current_ && reads < kDrainReads; ++reads) {
    for (std::uint64_t left = link_.BytesAvailable(); left > 0;) {
      lumo_.RxPump();
      const std::uint64_t now = link_.BytesAvailable();
      if (now >= left) break;
      left = now;
    }
    // Its signals would re-enter this transport from inside the read.
    const QSignalBlocker quiet(current_);
    if (!current_->waitForReadyRead(0)) break;
  }
}

void SocketTransport::OnConnected(QTcpSocket* s) {
  linkState_("Socket Connected");
  QTcpSocket* previous = current_;
  if (previous && previous != s) {
    // Frames the replaced peer sent before are its last word: delivered
    // before its connection closes.
    DrainCurrent();
    host_.LogMessage("Socket: peer " + peerName(s) + " takes over from peer " + peerName(previous));
  }
  DropCurrent();
  if (previous && previous != s) Retire(previous);
  current_ = s;
  // Frames go out from here on, and none taken before: the log says when.
  if (s == client_) host_.LogMessage("Socket: connected to " + peerName(s));
  s->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
  // Frames are written whole, so holding small ones back gains nothing.
  s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  s->setReadBufferSize(kReadBuffer);
  link_.socket = s;
  lumo_.SetConnection(&link_);
  // Bytes may have come with the connection, and packets waited for it.
  PostRxKick();
  PostTxKick();
}

void SocketTransport::OnDisconnected(QTcpSocket* s) {
  if (s != current_) return;
  // What the peer sent before it closed is still in the socket: take it
  // all, since nothing will read this socket again.
  DrainCurrent();
  DropCurrent();
  linkState_("Socket Disconnected");
  if (open_ && settings_.AutoConnect) autoConnectTimer_.start();
  if (s != client_) s->deleteLater();
}

void SocketTransport::OnError(QTcpSocket* s, QAbstractSocket::SocketError e) {
  // The peer's orderly close: the disconnected event follows, and the bytes
  // it sent last are still to be read then.
  if (e == QAbstractSocket::RemoteHostClosedError) return;
  linkState_("Error on socket interface");
  host_.LogMessage("Socket error: " + s->errorString().toStdString());
  if (open_ && settings_.AutoConnect) autoConnectTimer_.start();
  if (s == current_) DropCurrent();
  if (s == client_) {
    client_->abort();
    return;
  }
  Retire(s);
}

void SocketTransport::OnAcceptError() {
  // Only the listening socket failed: the current peer stays.
  linkState_("Error on socket interface");
  host_.LogMessage("Socket error: " + listener_->errorString().toStdString());
  if (open_ && settings_.AutoConnect) autoConnectTimer_.start();
  listener_->close();
}

void SocketTransport::OnAutoConnectTimer() {
  autoConnectTimer_.stop();
  // Re-opening the transport makes a new connection; a server keeps
  // listening by itself.
  if (open_ && settings_.Mode == 0 && settings_.AutoConnect) host_.PostTlRestart();
}

void SocketTransport::StartRxTimer() {
  // Every frame starts and stops the timer: it is a time to keep, and the
  // Qt timer behind it is armed only when it does not run already (under a
  // flood of bogus frames, re-arming it each time cost more than the rest).
  if (rxDue_) return;
  rxDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRxTimerMs);
  if (!rxTimer_.isActive()) rxTimer_.start(kRxTimerMs);
}

void SocketTransport::StopRxTimer() { rxDue_.reset(); }

void SocketTransport::PostRxKick() {
  if (rxKickPending_) return;
  rxKickPending_ = true;
  // As the window's receive kick: nine pumps, the flag cleared, one more,
  // so that a pump that re-posts while data is there is heard.
  QMetaObject::invokeMethod(
      this,
      [this] {
        for (int i = 0; i < 9; ++i) lumo_.RxPump();
        rxKickPending_ = false;
        lumo_.RxPump();
      },
      Qt::QueuedConnection);
}

void SocketTransport::PostTxKick() { TxKick(); }

void SocketTransport::TxKick() {
  if (txKickPending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        txKickPending_ = false;
        RunTxPump();
      },
      Qt::QueuedConnection);
}

void SocketTransport::RunTxPump() {
  // A closed transport takes nothing: the packets wait for the next one.
  if (!open_) return;
  lumo_.TxPump();
  // Out now rather than on the next turn of the event loop.
  if (current_) current_->flush();
}

void SocketTransport::RxKick() { lumo_.RxPump(); }

namespace {
// This transport's frames are numbered for the life of the program, apart
// from the serial line's.
std::uint8_t gSocketFrameCounter = 0;
}  // namespace

std::unique_ptr<Transport> MakeSocketTransport(TransportHost& host, const SocketSettings& settings,
                                               SocketTransport::LinkStateFn linkState) {
  return std::make_unique<SocketTransport>(host, settings, std::move(linkState), gSocketFrameCounter);
}
