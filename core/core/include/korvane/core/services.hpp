// The service set: building the thirteen services with their mailboxes, status and control
// watches, run loops and status forwarders, registering their routes, and the operations the
// services share (handing a message to the kernel). Until the service subsystems exist, every
// service is a stand-in that records what it receives.
#pragma once

#include <korvane/core/router.hpp>
#include <korvane/core/service.hpp>
#include <korvane/core/supervisor.hpp>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvane::services {

using ServiceFactory = std::function<std::unique_ptr<Service>(const ServiceSpec&, const SharedHandles&,
                                                              const std::optional<hosts::HostReceivers>&)>;

struct SpawnInputs {
  asio::any_io_executor executor;
  SharedHandles handles;
  hosts::HostReceivers hosts;
  ServiceFactory factory;  // empty: the recording stand-ins, recording nowhere
};

// Builds and starts the thirteen services in table order and returns the router.
router::Router spawn_all(SpawnInputs inputs);

// Publishes service_changed for each status a service's loop publishes, until stopped or closed.
asio::awaitable<void> forward_status(async::watch::Receiver<supervisor::ServiceStatus> status,
                                     async::watch::Receiver<supervisor::ServiceControl> control,
                                     core_events::EventSender events, supervisor::ServiceKind kind);

}  // namespace korvane::services

namespace korvane::service {

// Waits for room in the outbound queue and queues the message; once the kernel has stopped the
// message is dropped and error not_initialized published.
asio::awaitable<void> enqueue_outbound(const services::SharedHandles& handles, core::ServiceOutbound message);

}  // namespace korvane::service

namespace korvane::services {

// What the stand-in services received and did, for tests and diagnostics. Thread-safe.
struct Record {
  std::string service;
  std::string op;      // build, handle, reject, resume, tick, event, stop
  std::string detail;  // e.g. "enabled" / "disabled", "command 94", "peer 11", "notification 2"
  friend bool operator==(const Record&, const Record&) = default;
};

class Recorder {
 public:
  void add(Record r);
  std::vector<Record> records() const;
  std::vector<Record> records_of(std::string_view service) const;
  size_t count(std::string_view service, std::string_view op) const;

  // Behaviour of the stand-ins, set by tests.
  void fail_commands_tagged(std::string service, uint64_t tag);  // handle answers a fault
  void fail_peer_messages(std::string service);                 // every peer message faults
  void hang_in_stop(std::string service);                        // stop never returns
  void hang_in_handle(std::string service);                      // handle waits until shutdown
  void hang_in_tick(std::string service);                        // tick waits until shutdown

  bool fails_command(const std::string& service, uint64_t tag) const;
  bool fails_peer(const std::string& service) const;
  bool hangs_stop(const std::string& service) const;
  bool hangs_handle(const std::string& service) const;
  bool hangs_tick(const std::string& service) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::set<std::pair<std::string, uint64_t>> failing_;
  std::set<std::string> failing_peer_, hang_stop_, hang_handle_, hang_tick_;
};

// A stand-in service: records every operation in the recorder (if any) and otherwise does
// nothing; routed commands are taken, and rejected commands answered, as every service does.
std::unique_ptr<Service> make_recording_service(const ServiceSpec& spec, const SharedHandles& handles,
                                                const std::optional<hosts::HostReceivers>& hosts,
                                                std::shared_ptr<Recorder> recorder);

// A factory of recording stand-ins for spawn_all.
ServiceFactory recording_factory(std::shared_ptr<Recorder> recorder);

// The text a stand-in records for a message.
std::string describe(const router::ServiceInbox& message);
// The value of a command's first whole-number field (0 when it has none): the stand-in services
// and their tests tell commands of one kind apart by it, as in "command 55 tag 7".
uint64_t command_tag(const core::CoreCommand& command);

}  // namespace korvane::services
