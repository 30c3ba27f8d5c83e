#include <korvane/cli/screen.hpp>

#include <korvane/coding-tools/text.hpp>

#include <vterm.h>

#include <cstring>

namespace korvane::cli {

void ModeTracker::apply(bool set) {
  // A private mode sequence: "?" then numbers separated by ";".
  if (params_.empty() || params_[0] != '?') return;
  size_t pos = 1;
  while (pos <= params_.size()) {
    size_t semi = params_.find(';', pos);
    if (semi == std::string::npos) semi = params_.size();
    std::string n = params_.substr(pos, semi - pos);
    pos = semi + 1;
    if (n == "1") cursor_keys = set;
    else if (n == "2004") bracketed_paste = set;
    else if (n == "1000" || n == "1002" || n == "1003") {
      int m = n == "1000" ? 1000 : n == "1002" ? 1002 : 1003;
      if (set) mouse = m;
      else if (mouse == m) mouse = 0;
    } else if (n == "1006") mouse_sgr = set;
  }
}

void ModeTracker::feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::ground:
        if (c == 0x1b) state_ = State::escape;
        break;
      case State::escape:
        if (c == '[') {
          state_ = State::csi;
          params_.clear();
        } else {
          if (c == '=') keypad = true;
          else if (c == '>') keypad = false;
          else if (c == 'c') {  // full reset
            cursor_keys = keypad = bracketed_paste = mouse_sgr = false;
            mouse = 0;
          }
          state_ = c == 0x1b ? State::escape : State::ground;
        }
        break;
      case State::csi: {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x40 && b <= 0x7e) {
          if (c == 'h') apply(true);
          else if (c == 'l') apply(false);
          state_ = State::ground;
        } else if (b == 0x1b) {
          state_ = State::escape;
        } else if (b < 0x20 || params_.size() >= 64) {
          state_ = State::ground;
        } else {
          params_.push_back(c);
        }
        break;
      }
    }
  }
}

std::string ModeTracker::render() const {
  std::string out;
  out += keypad ? "\x1b=" : "\x1b>";
  out += cursor_keys ? "\x1b[?1h" : "\x1b[?1l";
  out += bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  if (mouse) out += "\x1b[?" + std::to_string(mouse) + "h";
  else out += "\x1b[?1000l";
  out += mouse_sgr ? "\x1b[?1006h" : "\x1b[?1006l";
  return out;
}

namespace {

void append_cell_chars(std::string& out, const VTermScreenCell& cell) {
  if (cell.chars[0] == 0) {
    out.push_back(' ');
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
    char32_t c = cell.chars[i];
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) c = ' ';
    base::utf8_append(out, c);
  }
}

int cb_push(int cols, const VTermScreenCell* cells, void* user) {
  std::string text;
  for (int i = 0; i < cols; ++i) {
    if (cells[i].width == 0) continue;
    append_cell_chars(text, cells[i]);
  }
  static_cast<ScreenModel*>(user)->on_scrolled_off(std::move(text));
  return 1;
}

int cb_prop(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<ScreenModel*>(user)->on_cursor_visible(val->boolean);
  return 1;
}

const VTermScreenCallbacks kCallbacks = {
    nullptr, nullptr, nullptr, cb_prop, nullptr, nullptr, cb_push, nullptr,
};

void discard_output(const char*, size_t, void*) {}

struct Pen {
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0;
  VTermColor fg{}, bg{};
  bool fg_default = true, bg_default = true;
};

bool same_color(const VTermColor& a, const VTermColor& b) {
  if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
  if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
  return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

void put_color(std::string& out, const VTermColor& c, bool fg) {
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    int i = c.indexed.idx;
    if (i < 8) out += std::to_string((fg ? 30 : 40) + i);
    else if (i < 16) out += std::to_string((fg ? 90 : 100) + i - 8);
    else out += (fg ? "38;5;" : "48;5;") + std::to_string(i);
  } else {
    out += (fg ? "38;2;" : "48;2;") + std::to_string(c.rgb.red) + ";" + std::to_string(c.rgb.green) + ";" +
           std::to_string(c.rgb.blue);
  }
}

Pen pen_of(const VTermScreenCell& cell) {
  Pen p;
  p.bold = cell.attrs.bold;
  p.italic = cell.attrs.italic;
  p.blink = cell.attrs.blink;
  p.reverse = cell.attrs.reverse;
  p.strike = cell.attrs.strike;
  p.underline = cell.attrs.underline;
  p.fg = cell.fg;
  p.bg = cell.bg;
  p.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg);
  p.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
  return p;
}

bool same_pen(const Pen& a, const Pen& b) {
  return a.bold == b.bold && a.italic == b.italic && a.blink == b.blink && a.reverse == b.reverse &&
         a.strike == b.strike && a.underline == b.underline && a.fg_default == b.fg_default &&
         a.bg_default == b.bg_default && (a.fg_default || same_color(a.fg, b.fg)) &&
         (a.bg_default || same_color(a.bg, b.bg));
}

bool plain_pen(const Pen& p) { return same_pen(p, Pen{}); }

// The SGR sequence that sets p from a reset state.
std::string sgr(const Pen& p) {
  std::string s = "\x1b[0";
  if (p.bold) s += ";1";
  if (p.italic) s += ";3";
  if (p.underline == 1) s += ";4";
  else if (p.underline == 2) s += ";21";
  else if (p.underline == 3) s += ";4";
  if (p.blink) s += ";5";
  if (p.reverse) s += ";7";
  if (p.strike) s += ";9";
  if (!p.fg_default) {
    s += ';';
    put_color(s, p.fg, true);
  }
  if (!p.bg_default) {
    s += ';';
    put_color(s, p.bg, false);
  }
  s += 'm';
  return s;
}

}  // namespace

ScreenModel::ScreenModel(uint16_t rows, uint16_t cols, size_t scrollback)
    : vt_(vterm_new(rows ? rows : 24, cols ? cols : 80)), rows_(rows ? rows : 24), cols_(cols ? cols : 80),
      scrollback_limit_(scrollback) {
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, discard_output, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

ScreenModel::~ScreenModel() { vterm_free(vt_); }

void ScreenModel::on_scrolled_off(std::string text) {
  if (scrollback_limit_ == 0) return;
  if (scrollback_.size() >= scrollback_limit_) scrollback_.pop_front();
  scrollback_.push_back(std::move(text));
}

void ScreenModel::feed(std::string_view bytes) {
  modes_.feed(bytes);
  // libvterm 0.1.4 decodes a whole write into a buffer on the stack: large writes overflow it.
  constexpr size_t kPiece = 4096;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    std::string_view piece = bytes.substr(at, kPiece);
    vterm_input_write(vt_, piece.data(), piece.size());
  }
}

void ScreenModel::flush() {
  if (pending_.empty()) return;
  std::string bytes = std::move(pending_);
  pending_.clear();
  feed(bytes);
}

void ScreenModel::resize(uint16_t rows, uint16_t cols) {
  flush();
  rows_ = rows ? rows : 24;
  cols_ = cols ? cols : 80;
  vterm_set_size(vt_, rows_, cols_);
}

std::string ScreenModel::render_rows(int first_row, bool attributes) {
  std::string out;
  Pen current;
  bool reset_needed = false;
  for (int r = first_row; r < rows_; ++r) {
    // Each row is placed explicitly; trailing blank default cells are left out (the screen was
    // cleared).
    int last = -1;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      bool blank = (cell.chars[0] == 0 || cell.chars[0] == ' ') && (!attributes || plain_pen(pen_of(cell)) ||
                   (!cell.attrs.reverse && !cell.attrs.underline && !cell.attrs.strike &&
                    VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)));
      if (!blank) last = c;
    }
    if (last < 0) continue;
    out += "\x1b[" + std::to_string(r + 1 - first_row) + ";1H";
    for (int c = 0; c <= last; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (attributes) {
        Pen p = pen_of(cell);
        if (!same_pen(p, current)) {
          out += sgr(p);
          current = p;
          reset_needed = !plain_pen(p);
        }
      }
      append_cell_chars(out, cell);
      if (cell.width > 1) c += cell.width - 1;
    }
  }
  if (reset_needed) out += "\x1b[0m";
  return out;
}

std::string ScreenModel::render_cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  std::string out = "\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

std::string ScreenModel::render(size_t max_bytes) {
  flush();
  std::string tail = render_cursor() + modes_.render();
  std::string body = render_rows(0, true);
  if (body.size() + tail.size() <= max_bytes) return body + tail;
  body = render_rows(0, false);
  if (body.size() + tail.size() <= max_bytes) return body + tail;
  // Leave out top rows until it fits; rows are rendered from the top of the terminal, so the
  // cursor row moves up by as many rows.
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  for (int first = 1; first < rows_; ++first) {
    body = render_rows(first, false);
    std::string cur = "\x1b[" + std::to_string(std::max(pos.row - first, 0) + 1) + ";" + std::to_string(pos.col + 1) +
                      "H" + (cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l");
    tail = cur + modes_.render();
    if (body.size() + tail.size() <= max_bytes) return body + tail;
  }
  return tail;
}

std::string ScreenModel::row_text(int r) {
  flush();
  std::string out;
  for (int c = 0; c < cols_; ++c) {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
    if (cell.width == 0) continue;
    append_cell_chars(out, cell);
    if (cell.width > 1) c += cell.width - 1;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace korvane::cli
