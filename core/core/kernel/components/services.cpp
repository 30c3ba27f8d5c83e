// The service factory: one table from service name to maker.
#include <korvane/kernel/service_factory.hpp>

#include <korvane/audio_service/service.hpp>
#include <korvane/capabilities_service/service.hpp>
#include <korvane/clipboard_service/service.hpp>
#include <korvane/coding_kernel_service/service.hpp>
#include <korvane/hotspot_service/service.hpp>
#include <korvane/lock_service/service.hpp>
#include <korvane/mirror_service/service.hpp>
#include <korvane/pairing_service/service.hpp>
#include <korvane/presence_service/service.hpp>
#include <korvane/transfer_service/service.hpp>
#include <korvane/unlock_service/service.hpp>
#include <korvane/webcam_service/service.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace korvane::kernel {

namespace {

struct Entry {
  std::string_view name;
  ServiceMaker make;
};

// The services that have a real form, by their name in the service table. A maker gets the core's
// handles as every service does and the components provider, through which it reaches the store,
// the MLS worker, the transport and the identity once the kernel has initialized; its parts on
// the real components live in a unit of their own (their headers and the core runtime's share
// type names). Adding a service is one line here and its library in this directory's CMake list.
const std::vector<Entry>& makers() {
  static const std::vector<Entry> table = {
      {"pairing", pairing_service::make_service},
      {"mirror", &mirror_service::make_service},
      {"microphone", &audio_service::make_microphone_service},
      {"speaker", &audio_service::make_speaker_service},
      {"webcam", &webcam_service::make_webcam_service},
      {"clipboard", clipboard::make_clipboard_service},
      {"transfer", transfer::make_transfer_service},
      {"capabilities", capabilities::make_capabilities_service},
      {"lock", lock::make_lock_service},
      {"presence", presence::make_presence_service},
      {"unlock", unlock::make_unlock_service},
      {"hotspot", hotspot::make_hotspot_service},
      {"coding", coding::make_coding_service},
  };
  return table;
}

}  // namespace

ServiceMaker service_maker(std::string_view name) {
  for (const auto& e : makers())
    if (e.name == name) return e.make;
  return nullptr;
}

services::ServiceFactory service_factory(std::shared_ptr<const ServiceComponents> components) {
  return [components = std::move(components)](const services::ServiceSpec& spec,
                                               const services::SharedHandles& handles,
                                               const std::optional<hosts::HostReceivers>& hosts)
             -> std::unique_ptr<services::Service> {
    if (auto make = service_maker(spec.name)) return make(spec, handles, hosts, components);
    // Every service of the table has its maker above; a name without one is a programming error.
    std::fprintf(stderr, "korvane core: no service named %.*s\n", static_cast<int>(spec.name.size()), spec.name.data());
    std::abort();
  };
}

}  // namespace korvane::kernel
