// The pieces the loopback relays in front of a test server share: a listener on a free loopback
// port, a connection to a loopback port, and the loop that passes bytes both ways.
#pragma once

#include <cstddef>
#include <functional>

namespace test_support {

// A listening socket on a free loopback port (its port in `port`), or -1.
int listen_on_loopback(int backlog, int& port);
// A connection to 127.0.0.1:`port` with Nagle off, or -1.
int connect_to_loopback(int port);
// Sets TCP_NODELAY on `fd`.
void set_no_delay(int fd);
// Closes with a reset rather than an orderly end, as a dropped link looks to a peer.
void drop(int fd);

enum class RelayEnd {
  Closed,   // a side ended or a send failed
  Stopped,  // `go_on` turned false with both sides open
  Refused,  // `pass_from_client` refused a piece, which was not forwarded
};
// Passes bytes between `client` and `server` both ways, polling every `poll_ms`, while `go_on`
// holds. Each piece the client sends is first shown to `pass_from_client` (its size), which
// may refuse it. Closes neither socket.
RelayEnd relay_bytes(int client, int server, int poll_ms, const std::function<bool()>& go_on,
                     const std::function<bool(std::size_t)>& pass_from_client);

}  // namespace test_support
