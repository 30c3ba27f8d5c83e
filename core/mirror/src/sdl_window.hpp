// The SDL window system of the program.
#pragma once

#include <korvane/mirror/session.hpp>

#include <cstdint>

namespace korvane::mirror {

class SdlSystem : public WindowSystem {
 public:
  std::optional<std::string> init() override;
  std::optional<std::pair<uint32_t, uint32_t>> display_size() override;
  base::Result<std::unique_ptr<Window>, std::string> create_window(const std::string& title, uint32_t w,
                                                                  uint32_t h) override;
  void wake() override;
  void start_text_input() override;
  void shutdown() override;

 private:
  uint32_t wake_type_ = 0;
  bool started_ = false;
};

}  // namespace korvane::mirror
