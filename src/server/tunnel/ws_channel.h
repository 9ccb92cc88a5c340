// One WebSocket connection over TCP, plain or TLS, behind a small interface that shows no Beast
// or Asio template: the relay connection and the tests' relay both use it, so that Beast's
// WebSocket stream is compiled once, in ws_channel.cpp, for one stream type.
//
// A channel belongs to the io_context it was made on: call its operations on that context's
// thread (drop() excepted), and their callbacks are called there. One read and one write (a
// message, a part of one, a Ping or the Close) may run at a time, side by side.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace korvani::tunnel {

// TLS settings (an OpenSSL context) that many channels may share.
class WsTls;
// For a client: the server is verified with the system's roots (or SSL_CERT_FILE /
// SSL_CERT_DIR, read now) and must match the host it was connected to.
std::shared_ptr<WsTls> ws_tls_client();
// For a server: this certificate chain and key, both PEM. Throws when OpenSSL refuses them.
std::shared_ptr<WsTls> ws_tls_server(const std::string& certificate_pem, const std::string& key_pem);

struct WsOptions {
  std::size_t read_message_max = 0;    // largest whole message read; 0: no limit
  std::size_t write_buffer_bytes = 0;  // size of the frames a message is written in; 0: Beast's own
  bool plain_handshake = false;        // a client's upgrade request without the agent name
  bool keep_read_buffer = false;       // reuse the read buffer's memory from message to message
};

// A whole message, or how the connection ended.
struct WsMessage {
  // Closed: the peer's Close frame came; Failed: the connection broke or a limit was exceeded.
  enum class Kind { Text, Binary, Closed, Failed } kind = Kind::Failed;
  std::string data;  // the message, or why the connection ended
  bool last = true;  // read_some: this part ends its message
};

// The outcome of connecting or accepting: the failure's reason, or (accept) the upgrade
// request's head as received.
struct WsResult {
  bool ok = false;
  std::string text;
};

enum class WsControl { Ping, Pong, Close };

class WsChannel {
 public:
  virtual ~WsChannel() = default;

  // Client: name resolution, TCP, TLS when the channel has it, and the WebSocket handshake
  // with `host_field` as its Host and `target` as its path. The reason of a failure names the
  // step ("name resolution: …", "TCP connect: …", "TLS handshake: …", "WebSocket handshake: …").
  virtual void connect(std::string host, std::string port, std::string host_field, std::string target,
                       std::function<void(WsResult)> done) = 0;
  // Server, on a channel from a listener: TLS when it has it, then the upgrade request and the
  // reply to it.
  virtual void accept(std::function<void(WsResult)> done) = 0;

  // The next whole message. Control frames met on the way go to the control callback.
  virtual void read(std::function<void(WsMessage)> done) = 0;
  // The next part of a message, at most `max` bytes of it, so that a long message need not be
  // held whole; its kind is the message's, and `last` tells whether it ends the message.
  virtual void read_some(std::size_t max, std::function<void(WsMessage)> done) = 0;
  // A whole message, text or binary; false when it could not be written.
  virtual void write(std::string message, bool text, std::function<void(bool)> done) = 0;
  // A frame of a message written in parts, `last` for its final one; `bytes` stays valid until
  // `done`. The kind is the one of the message's first part.
  virtual void write_part(std::string_view bytes, bool text, bool last, std::function<void(bool)> done) = 0;
  // Whether whole messages are split into frames of write_buffer_bytes (on at first).
  virtual void auto_fragment(bool on) = 0;
  virtual void ping(std::string payload, std::function<void(bool)> done) = 0;  // payload of 125 bytes at most
  virtual void close(std::function<void(bool)> done) = 0;                        // a Close frame, code 1000
  // Called for each Ping, Pong and Close frame read, with its payload.
  virtual void on_control(std::function<void(WsControl, std::string_view)> callback) = 0;

  // Ends the connection at once, without a Close frame: a name resolution under way is
  // cancelled and a connect under way fails.
  virtual void close_now() = 0;
  // close_now() from any thread, run on the channel's context.
  virtual void drop() = 0;
};

// A client channel; without `tls` it speaks plain ws://.
std::shared_ptr<WsChannel> ws_client(boost::asio::io_context& io, std::shared_ptr<WsTls> tls, WsOptions options);

// A listening TCP socket whose connections become server channels.
class WsListener {
 public:
  virtual ~WsListener() = default;
  virtual int port() const = 0;
  // The next connection as a channel still to accept(); nothing once the listener is closed.
  virtual void next(std::function<void(std::shared_ptr<WsChannel>)> done) = 0;
  virtual void close() = 0;
};

// Listens on `address` at `port` (0: a free one); throws when it cannot. With `tls`, its
// channels are TLS.
std::shared_ptr<WsListener> ws_listen(boost::asio::io_context& io, const std::string& address, int port,
                                      std::shared_ptr<WsTls> tls, WsOptions options);

}  // namespace korvani::tunnel
