// The socket transport (transport-layer id 6): Lumo frames over one TCP
// connection, as the client that connects to socket_ip:socket_port or as the
// server that listens on socket_port on every interface (socket_ip is not
// used) and talks to the newest peer, whichever address it comes from. Qt's
// non-blocking sockets deliver the connection events; SocketLumo does the
// framing, the pumps and the receive time-out. Socket errors become a panel
// text and a message line, never a dialog.
//
// Threads: main thread only, except TxKick (any thread), which queues the
// transmit pump onto the main thread.
#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Settings.h"
#include "SocketLumo.h"
#include "Transport.h"

class QTcpServer;
class QTcpSocket;

class SocketTransport : public QObject, public Transport, private SocketSignals {
 public:
  static constexpr int kRxTimerMs = 2000;
  static constexpr int kAutoConnectMs = 1000;
  // What Qt may hold for one connection in each direction; beyond it the
  // kernel's buffers and TCP itself push back on the peer and the clients.
  static constexpr qint64 kReadBuffer = 64 * 1024;
  static constexpr qint64 kSendQueue = 64 * 1024;

  using LinkStateFn = std::function<void(const std::string&)>;

  // `settings` is the port server's own record, read when it is used;
  // `linkState` writes panel 1; `frameCounter` outlives the transport.
  SocketTransport(TransportHost& host, const SocketSettings& settings, LinkStateFn linkState,
                  std::uint8_t& frameCounter);
  ~SocketTransport() override;

  // 0 always: a setting that cannot be used is logged and leaves the socket
  // inactive, and the transport still counts as open.
  int Open() override;
  void Close() override;
  void TxKick() override;
  void RxKick() override;

  // Tests and the bench: the port listened on (server mode), 0 otherwise.
  std::uint16_t ListenPort() const;
  bool Connected() const { return current_ != nullptr; }

 private:
  // The current connection for the pumps.
  class Link : public SocketLink {
   public:
    QTcpSocket* socket = nullptr;
    std::uint64_t BytesAvailable() override;
    std::uint64_t Read(std::uint8_t* into, std::uint64_t max) override;
    std::uint64_t Peek(std::uint8_t* into, std::uint64_t max) override;
    std::uint64_t Write(const std::uint8_t* bytes, std::uint64_t n) override;
  };

  // SocketSignals
  void StartRxTimer() override;
  void StopRxTimer() override;
  void PostRxKick() override;
  void PostTxKick() override;

  bool Configure(SocketConfig* config);
  void Wire(QTcpSocket* s);
  void OnConnecting();
  void OnConnected(QTcpSocket* s);
  // Server mode: a peer that connected; it takes over the link.
  void OnPeer(QTcpSocket* s);
  // The current connection's complete frames, before it goes.
  void DrainCurrent();
  void OnDisconnected(QTcpSocket* s);
  void OnError(QTcpSocket* s, QAbstractSocket::SocketError e);
  void OnAcceptError();
  void OnAutoConnectTimer();
  void StartAutoConnect();
  void DropCurrent();
  void Retire(QTcpSocket* s);
  void Linger(QTcpSocket* s);
  void RunTxPump();

  TransportHost& host_;
  const SocketSettings& settings_;
  LinkStateFn linkState_;
  SocketLumo lumo_;
  Link link_;
  bool open_ = false;
  bool server_ = false;
  QTcpSocket* client_ = nullptr;     // client mode: the one socket
  QTcpServer* listener_ = nullptr;   // server mode
  QTcpSocket* current_ = nullptr;    // the connection frames go over
  QTimer rxTimer_, autoConnectTimer_;
  // When the frame under way is abandoned; none between frames.
  std::optional<std::chrono::steady_clock::time_point> rxDue_;
  bool rxKickPending_ = false;
  std::atomic<bool> txKickPending_{false};
};

// The factory the window layer registers for VORN_TL_SOCKET. The frame
// counter behind it runs for the life of the program, apart from the UART's.
std::unique_ptr<Transport> MakeSocketTransport(TransportHost& host, const SocketSettings& settings,
                                               SocketTransport::LinkStateFn linkState);
