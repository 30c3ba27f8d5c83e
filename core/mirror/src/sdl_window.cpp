/*
 * Implements the window and windowing-system interfaces on SDL. SdlSystem starts SDL, registers
 * one custom event type for waking, creates windows and shuts SDL down; `init` has to come first
 * because each window receives a copy of that event type. The window turns SDL events into the
 * program's own event types and offers drawing calls, whose result appears only on `present`. One
 * streaming texture holds the phone picture between frames.
 */
#include "sdl_window.hpp"

#include <SDL.h>

#include <cmath>

namespace korvane::mirror {
namespace we = window_event;

namespace {

std::string sdl_error() { return SDL_GetError(); }

void set_colour(SDL_Renderer* r, Rgba c) { SDL_SetRenderDrawColor(r, c.r, c.g, c.b, c.a); }

SDL_FRect frect(FRect r) {
  return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w), static_cast<float>(r.h)};
}

// Owns the SDL window and renderer it is given, and at most one picture texture.
class SdlWindow : public Window {
 public:
  SdlWindow(SDL_Window* window, SDL_Renderer* renderer, uint32_t wake_type)
      : window_(window), renderer_(renderer), wake_type_(wake_type) {
    // Lets the alpha of filled rectangles and lines take effect; without blending they would
    // overwrite what lies beneath.
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  }
  ~SdlWindow() override {
    // Goes from dependent to owner: the texture belongs to the renderer, and the renderer to the
    // window.
    destroy_picture_texture();
    SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
  }

  // Returns nothing on a timeout or an SDL error alike; the caller just goes on with its pass.
  std::optional<WindowEvent> wait_event(int timeout_ms) override {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, timeout_ms) != 1) return std::nullopt;
    return convert(e);
  }
  std::optional<WindowEvent> poll_event() override {
    SDL_Event e;
    if (SDL_PollEvent(&e) != 1) return std::nullopt;
    return convert(e);
  }
  // Gives the state at the time of the call, not at the time of an event. Left and right keys
  // count alike; Ctrl with Shift gives 1 + 2 = 3.
  uint8_t modifiers() override {
    SDL_Keymod m = SDL_GetModState();
    return static_cast<uint8_t>(((m & KMOD_CTRL) ? 1 : 0) | ((m & KMOD_SHIFT) ? 2 : 0) | ((m & KMOD_ALT) ? 4 : 0) |
                                ((m & KMOD_GUI) ? 8 : 0));
  }

  // Uses window coordinates, the same units as SDL's mouse events, so hit tests can compare the
  // two directly.
  std::pair<uint32_t, uint32_t> size() override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
  }
  void set_size(uint32_t w, uint32_t h) override { SDL_SetWindowSize(window_, int(w), int(h)); }
  void set_title(const std::string& title) override { SDL_SetWindowTitle(window_, title.c_str()); }
  // The desktop variant keeps the display's current mode and stretches the window over it.
  bool set_fullscreen(bool on) override {
    return SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
  }
  void set_on_top(bool on) override { SDL_SetWindowAlwaysOnTop(window_, on ? SDL_TRUE : SDL_FALSE); }
  // SDL hands over an allocated string, so it is copied and then released with SDL's own free
  // function.
  std::string clipboard_text() override {
    char* text = SDL_GetClipboardText();
    if (text == nullptr) return {};
    std::string out(text);
    SDL_free(text);
    return out;
  }

  void clear(Rgba c) override {
    set_colour(renderer_, c);
    SDL_RenderClear(renderer_);
  }
  void fill_rect(FRect r, Rgba c) override {
    set_colour(renderer_, c);
    SDL_FRect f = frect(r);
    SDL_RenderFillRectF(renderer_, &f);
  }
  void draw_line(int x0, int y0, int x1, int y1, Rgba c) override {
    set_colour(renderer_, c);
    SDL_RenderDrawLine(renderer_, x0, y0, x1, y1);
  }
  // Replaces any earlier texture. If creation fails the pointer stays null, and uploading and
  // copying then do nothing. The format stores Y, U and V as separate planes in that order, as the
  // picture does.
  bool create_picture_texture(uint32_t w, uint32_t h) override {
    destroy_picture_texture();
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, int(w), int(h));
    return texture_ != nullptr;
  }
  void destroy_picture_texture() override {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    texture_ = nullptr;
  }
  // The null rectangle means the whole texture, so the caller must have created it at this
  // picture's size; SDL reads as many rows as the texture has, stepping by the given strides.
  bool upload_picture(const Picture& p) override {
    if (texture_ == nullptr) return false;
    return SDL_UpdateYUVTexture(texture_, nullptr, p.y.data(), int(p.luma_stride), p.u.data(), int(p.chroma_stride),
                                p.v.data(), int(p.chroma_stride)) == 0;
  }
  void copy_picture(FRect dst) override {
    if (texture_ == nullptr) return;
    SDL_FRect f = frect(dst);
    SDL_RenderCopyF(renderer_, texture_, nullptr, &f);
  }
  // Builds a texture for this one call and destroys it afterwards, so nothing is kept for the
  // image. The pitch is in bytes: a width of 100 gives 400.
  void draw_image(const TextImage& image, FRect dst) override {
    SDL_Texture* t = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, int(image.width),
                                       int(image.height));
    if (t == nullptr) return;
    if (SDL_UpdateTexture(t, nullptr, image.rgba.data(), int(image.width * 4)) == 0) {
      SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
      SDL_FRect f = frect(dst);
      SDL_RenderCopyF(renderer_, t, nullptr, &f);
    }
    SDL_DestroyTexture(t);
  }
  void present() override { SDL_RenderPresent(renderer_); }

 private:
  // Kinds the program has no use for become Other, not an empty result, because an empty result
  // from poll_event means the queue is drained and would end the event loop's reading early.
  WindowEvent convert(const SDL_Event& e) {
    // Tested apart from the switch because the type is assigned at run time and cannot be a case
    // label.
    if (e.type == wake_type_) return we::Wake{};
    switch (e.type) {
      case SDL_QUIT: return we::Quit{};
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_EXPOSED: return we::Exposed{};
          case SDL_WINDOWEVENT_RESIZED:
          // SDL sends this one for changes made by the program too, where the plain resize event
          // covers only changes from outside.
          case SDL_WINDOWEVENT_SIZE_CHANGED: return we::Resized{};
          case SDL_WINDOWEVENT_LEAVE: return we::MouseLeft{};
          case SDL_WINDOWEVENT_FOCUS_LOST: return we::FocusLost{};
          default: return we::Other{};
        }
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        we::Key k;
        k.pressed = e.type == SDL_KEYDOWN;
        // A key without a known scancode leaves the field empty, and the event loop then ignores
        // it.
        if (e.key.keysym.scancode != SDL_SCANCODE_UNKNOWN) k.scancode = static_cast<uint16_t>(e.key.keysym.scancode);
        return k;
      }
      case SDL_TEXTINPUT: return we::Text{e.text.text};
      case SDL_MOUSEMOTION: return we::Motion{double(e.motion.x), double(e.motion.y)};
      case SDL_MOUSEBUTTONDOWN: return we::ButtonDown{e.button.button, double(e.button.x), double(e.button.y)};
      case SDL_MOUSEBUTTONUP: return we::ButtonUp{e.button.button, double(e.button.x), double(e.button.y)};
      // The precise values keep fractions of a wheel step, which smooth-scrolling devices produce.
      case SDL_MOUSEWHEEL: return we::Wheel{e.wheel.preciseX, e.wheel.preciseY};
      case SDL_DROPFILE: {
        std::string path = e.drop.file != nullptr ? e.drop.file : "";
        // The receiver of a drop event owns its string, so it is released once copied.
        SDL_free(e.drop.file);
        return we::Dropped{std::move(path)};
      }
      case SDL_DROPTEXT:
        // Dropped text is not used, but its string still has to be released.
        SDL_free(e.drop.file);
        return we::Other{};
      default: return we::Other{};
    }
  }

  SDL_Window* window_;
  SDL_Renderer* renderer_;
  SDL_Texture* texture_ = nullptr;
  uint32_t wake_type_;
};

}  // namespace

std::optional<std::string> SdlSystem::init() {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return sdl_error();
  // Set before the remaining steps, so that shutdown still closes SDL if registering the event
  // type fails.
  started_ = true;
  SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
  Uint32 type = SDL_RegisterEvents(1);
  // SDL returns this value when no custom event numbers are left.
  if (type == static_cast<Uint32>(-1)) return sdl_error();
  wake_type_ = type;
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> SdlSystem::display_size() {
  SDL_Rect r;
  if (SDL_GetDisplayBounds(0, &r) != 0 || r.w <= 0 || r.h <= 0) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{uint32_t(r.w), uint32_t(r.h)};
}

base::Result<std::unique_ptr<Window>, std::string> SdlSystem::create_window(const std::string& title, uint32_t w,
                                                                           uint32_t h) {
  SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(w), int(h),
                                        SDL_WINDOW_RESIZABLE);
  if (window == nullptr) return base::unexpected(sdl_error());
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (renderer == nullptr) {
    // No window object exists yet to own the SDL window, so it must be destroyed by hand here.
    SDL_DestroyWindow(window);
    return base::unexpected(std::string("no renderer"));
  }
  return std::unique_ptr<Window>(new SdlWindow(window, renderer, wake_type_));
}

// SDL allows pushing events from any thread, so another thread can use this to end a wait in
// wait_event.
void SdlSystem::wake() {
  SDL_Event e{};
  e.type = wake_type_;
  SDL_PushEvent(&e);
}

void SdlSystem::start_text_input() { SDL_StartTextInput(); }

// Does nothing before a successful SDL start or on a second call. Windows should be gone by then,
// as their destructors still call SDL.
void SdlSystem::shutdown() {
  if (!started_) return;
  SDL_StopTextInput();
  SDL_Quit();
  started_ = false;
}

}  // namespace korvane::mirror
