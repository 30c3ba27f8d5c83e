// Watching the host's network addresses through netlink (NETLINK_ROUTE address groups), so that
// listeners on unspecified addresses can report new and expired concrete addresses; and, when
// asked, the links that come up (an address outlives its link going down and up again).
#pragma once

#include <p2p/error.hpp>
#include <p2p/multiaddr.hpp>

#include <asio/io_context.hpp>

#include <functional>
#include <memory>

namespace p2p {

struct AddressChange {
  bool added = false;
  IpPort address;  // port 0
  unsigned interface_index = 0;
};

// A link whose carrier came up (IFF_RUNNING set where it was clear or not seen before).
struct LinkUp {
  unsigned interface_index = 0;
};

class InterfaceWatcher {
 public:
  using Callback = std::function<void(const AddressChange&)>;
  using LinkCallback = std::function<void(const LinkUp&)>;
  // Opens the netlink socket; fails when it cannot be created or bound. With on_link_up the
  // link group is watched as well.
  static Result<std::unique_ptr<InterfaceWatcher>> create(asio::io_context& io, Callback on_change,
                                                          LinkCallback on_link_up = {});
  ~InterfaceWatcher();

  struct Impl;

 private:
  explicit InterfaceWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses one buffer of netlink messages into address changes (RTM_NEWADDR / RTM_DELADDR);
// malformed or unrelated messages are skipped.
std::vector<AddressChange> parse_address_messages(base::ByteView buffer);

// The link states one buffer of netlink messages reports (RTM_NEWLINK): interface index and
// whether its carrier is up (IFF_RUNNING); other messages are skipped.
std::vector<std::pair<unsigned, bool>> parse_link_messages(base::ByteView buffer);

}  // namespace p2p
