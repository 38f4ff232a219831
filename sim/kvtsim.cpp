// The simulated kvt35 sensor: the SDK of kvtapi.h driven by a scenario (see
// kvtsim.h for the language). Everything the SDK calls touch lives in one
// State under one mutex; the mutex is never held while sleeping or while the
// call hook runs, so a hook or a second thread may use kvtsim_* freely.

#include "kvtapi.h"
#include "kvtsim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBmpHeader = 1078;  // 14 file + 40 info + 256 * 4 palette
constexpr int kOutMax = 1024;     // feature and template buffers, per the SDK
constexpr int kIdRows = 8;        // rows at the top of a raw image carrying the id

struct Event {
  enum Kind { Press, Error } kind = Press;
  int code = 0;                        // Error
  std::string finger;                  // Press
  enum Mode { Timeouts, Millis } mode = Timeouts;
  long long remaining = 0;             // timeouts or virtual ms still to pass
};

struct Scenario {
  int devices = 1;
  int init = 0;
  int open_code = 0;
  int open_handle = 1;
  int imageinfo = 0;
  int width = 192;
  int height = 192;
  int feature_size = 512;
  int template_size = 640;
  bool image_len_set = false;  // hostile: the lengths reported instead of the true ones
  int image_len = 0;
  bool bmp_len_set = false;
  int bmp_len = 0;
  int close_code = 0;
  int free_code = 0;
  bool same_finger_check = false;
  int same_finger = 0;
  std::deque<Event> events;  // presses and errors, for KT_GetImage
  std::deque<int> bmp_fail, extract_fail, gen_fail, verify_fail;
};

struct State {
  std::mutex mu;
  Scenario sc;
  std::map<std::string, uint32_t> presses;  // deliveries per finger
  std::deque<std::string> calls;            // deque: c_str() stays put on push_back
  double scale = 1.0;
  kvtsim_call_hook hook = nullptr;
  void *hook_ctx = nullptr;
};

// Leaked on purpose: driver threads may still call in while the process exits.
State &st() {
  static State *s = new State;
  return *s;
}

double env_time_scale() {
  const char *v = std::getenv("KVTSIM_TIME_SCALE");
  if (!v || !*v) return 1.0;
  char *end = nullptr;
  double d = std::strtod(v, &end);
  if (*end != '\0' || !std::isfinite(d) || d < 0) {
    std::fprintf(stderr, "kvtsim: bad KVTSIM_TIME_SCALE \"%s\", using 1\n", v);
    return 1.0;
  }
  return d;
}

// ---------------------------------------------------------------- recording

// Out-of-process hosts can't read the call record: KVTSIM_RECORD names a file
// that gets every line too. One write per line with O_APPEND keeps lines whole
// when several processes or threads share the file.
void append_to_record_file(const std::string &line) {
  static const char *path = std::getenv("KVTSIM_RECORD");
  if (!path || !*path) return;
  // A record that silently misses calls would let a "no SDK call" check pass.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string text = line + "\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "kvtsim: %s: cannot append to the call record: %s\n", path, std::strerror(errno));
    std::abort();
  }
  close(fd);
}

int finish(const std::string &line, int rc) {
  kvtsim_call_hook hook;
  void *ctx;
  {
    std::lock_guard<std::mutex> g(st().mu);
    st().calls.push_back(line);
    hook = st().hook;
    ctx = st().hook_ctx;
  }
  append_to_record_file(line);
  if (hook) hook(line.c_str(), ctx);
  return rc;
}

std::string fmt_call(const char *name, const std::vector<int> &args, int rc) {
  std::string s = name;
  s += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(args[i]);
  }
  s += ") = ";
  s += std::to_string(rc);
  return s;
}

void sleep_virtual(long long ms, double scale) {
  if (ms <= 0 || !(scale > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(double(ms) * scale));
}

// ---------------------------------------------------------------- parsing

struct ParseError {
  int line = 0;
  std::string msg;
};

bool parse_int(const std::string &tok, int &out) {
  size_t i = 0;
  bool neg = false;
  if (i < tok.size() && tok[i] == '-') {
    neg = true;
    ++i;
  }
  if (i == tok.size()) return false;
  long long v = 0;
  for (; i < tok.size(); ++i) {
    if (tok[i] < '0' || tok[i] > '9') return false;
    v = v * 10 + (tok[i] - '0');
    if (v > 1LL + INT_MAX) return false;  // keeps going past INT_MIN's magnitude out
  }
  if (neg) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  out = int(v);
  return true;
}

bool is_number_shape(const std::string &tok) {
  size_t i = (!tok.empty() && tok[0] == '-') ? 1 : 0;
  if (i == tok.size()) return false;
  for (; i < tok.size(); ++i)
    if (tok[i] < '0' || tok[i] > '9') return false;
  return true;
}

bool valid_finger(const std::string &name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct Directive {
  const char *name;
  const char *usage;  // arguments, for messages
  size_t min_args, max_args;
};

const Directive kDirectives[] = {
    {"devices", "N", 1, 1},
    {"init", "CODE", 1, 1},
    {"open", "CODE [HANDLE]", 1, 2},
    {"imageinfo", "CODE", 1, 1},
    {"size", "W H", 2, 2},
    {"feature_size", "N", 1, 1},
    {"template_size", "N", 1, 1},
    {"same_finger", "CODE", 1, 1},
    {"press", "FINGER [after N timeouts | after MS ms]", 1, 4},
    {"error", "CODE", 1, 1},
    {"bmp_fail", "CODE", 1, 1},
    {"extract_fail", "CODE", 1, 1},
    {"gen_fail", "CODE", 1, 1},
    {"image_len", "N", 1, 1},
    {"bmp_len", "N", 1, 1},
    {"verify_fail", "CODE", 1, 1},
    {"close", "CODE", 1, 1},
    {"free", "CODE", 1, 1},
};

// Fills `msg` and returns false on the first problem of one line's tokens.
bool parse_directive(const std::vector<std::string> &tok, Scenario &sc, std::string &msg) {
  const std::string &name = tok[0];
  const Directive *d = nullptr;
  for (const Directive &cand : kDirectives)
    if (name == cand.name) d = &cand;
  if (!d) {
    msg = "unknown directive \"" + name + "\"";
    return false;
  }
  const size_t nargs = tok.size() - 1;
  const std::string usage = std::string(" (usage: ") + d->name + " " + d->usage + ")";
  if (nargs < d->min_args) {
    msg = name + ": missing argument" + usage;
    return false;
  }
  if (nargs > d->max_args) {
    msg = name + ": extra argument \"" + tok[d->max_args + 1] + "\"" + usage;
    return false;
  }
  auto num = [&](size_t i, int &out) {
    if (parse_int(tok[i], out)) return true;
    msg = name + (is_number_shape(tok[i]) ? ": number out of range \"" : ": bad number \"") +
          tok[i] + "\"";
    return false;
  };

  if (name == "press") {
    Event ev;
    ev.kind = Event::Press;
    ev.finger = tok[1];
    if (!valid_finger(ev.finger)) {
      msg = "press: bad finger name \"" + ev.finger + "\" (letters, digits, _ . - only)";
      return false;
    }
    if (nargs == 1) {
      ev.mode = Event::Timeouts;
      ev.remaining = 0;
    } else {
      if (nargs != 4 || tok[2] != "after" || (tok[4] != "timeouts" && tok[4] != "ms")) {
        std::string rest;
        for (size_t i = 2; i < tok.size(); ++i) rest += (i > 2 ? " " : "") + tok[i];
        msg = "press: expected \"after N timeouts\" or \"after MS ms\", got \"" + rest + "\"";
        return false;
      }
      int n = 0;
      if (!num(3, n)) return false;
      if (n < 0) {
        msg = "press: negative " + std::string(tok[4] == "ms" ? "time" : "count") + " \"" +
              tok[3] + "\"";
        return false;
      }
      ev.mode = tok[4] == "ms" ? Event::Millis : Event::Timeouts;
      ev.remaining = n;
    }
    sc.events.push_back(ev);
    return true;
  }

  int a = 0, b = 0;
  if (!num(1, a)) return false;
  if (nargs == 2 && !num(2, b)) return false;
  if (name == "devices") sc.devices = a;
  else if (name == "init") sc.init = a;
  else if (name == "open") {
    sc.open_code = a;
    sc.open_handle = nargs == 2 ? b : 1;
  } else if (name == "imageinfo") sc.imageinfo = a;
  else if (name == "size") {
    sc.width = a;
    sc.height = b;
  } else if (name == "feature_size") sc.feature_size = a;
  else if (name == "template_size") sc.template_size = a;
  else if (name == "same_finger") {
    sc.same_finger_check = true;
    sc.same_finger = a;
  } else if (name == "error") {
    Event ev;
    ev.kind = Event::Error;
    ev.code = a;
    sc.events.push_back(ev);
  } else if (name == "bmp_fail") sc.bmp_fail.push_back(a);
  else if (name == "extract_fail") sc.extract_fail.push_back(a);
  else if (name == "gen_fail") sc.gen_fail.push_back(a);
  else if (name == "image_len") {
    sc.image_len_set = true;
    sc.image_len = a;
  } else if (name == "bmp_len") {
    sc.bmp_len_set = true;
    sc.bmp_len = a;
  } else if (name == "verify_fail") sc.verify_fail.push_back(a);
  else if (name == "close") sc.close_code = a;
  else if (name == "free") sc.free_code = a;
  return true;
}

bool parse_scenario(const std::string &text, Scenario &sc, ParseError &err) {
  int lineno = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::vector<std::string> tok;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) tok.push_back(line.substr(i, j - i));
      i = j;
    }
    if (tok.empty()) continue;
    std::string msg;
    if (!parse_directive(tok, sc, msg)) {
      err.line = lineno;
      err.msg = msg;
      return false;
    }
  }
  return true;
}

void set_err(char *err, size_t errlen, const std::string &s) {
  if (!err || errlen == 0) return;
  std::snprintf(err, errlen, "%s", s.c_str());
}

// A successful load replaces the whole scenario: settings, queues, press
// counters and the call record.
void install(Scenario &&sc) {
  std::lock_guard<std::mutex> g(st().mu);
  st().sc = std::move(sc);
  st().presses.clear();
  st().calls.clear();
}

bool read_file(const char *path, std::string &out, std::string &why) {
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  int e = errno;
  std::fclose(f);
  if (bad) {
    why = std::strerror(e);
    return false;
  }
  return true;
}

// Returns 0, or -1 with the message "PATH: ..." / "PATH:LINE: ...".
int load_path(const char *path, std::string &msg) {
  std::string text, why;
  if (!read_file(path, text, why)) {
    msg = std::string(path) + ": cannot read: " + why;
    return -1;
  }
  Scenario sc;
  ParseError pe;
  if (!parse_scenario(text, sc, pe)) {
    msg = std::string(path) + ":" + std::to_string(pe.line) + ": " + pe.msg;
    return -1;
  }
  install(std::move(sc));
  return 0;
}

// ---------------------------------------------------------------- fingers

uint64_t fnv1a(const void *data, size_t n, uint64_t h = 0xcbf29ce484222325ULL) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t finger_id(const std::string &name) { return fnv1a(name.data(), name.size()); }

uint64_t splitmix(uint64_t &s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool raw_sane(int w, int h) { return w > 0 && h > 0 && int64_t(w) * h <= INT_MAX; }

bool bmp_sane(int w, int h) {
  return w > 0 && h > 0 && w % 4 == 0 && int64_t(w) * h + kBmpHeader <= INT_MAX;
}

// Bit b of the id sits in row b / 8 of the id band, in column block b % 8 of
// width w / 8: dark for 1, bright for 0, with noise too small to cross 128.
void id_block(int bit, int w, int &row, int &x0, int &x1) {
  row = bit / 8;
  x0 = (bit % 8) * w / 8;
  x1 = (bit % 8 + 1) * w / 8;
}

// The finger's ridges (orientation, period, curvature and phase fixed by the
// id) shifted per press, plus per-press noise.
void render(uint64_t id, uint32_t press, int w, int h, unsigned char *out) {
  uint64_t seed = id ^ (uint64_t(press) * 0xd1b54a32d192ed03ULL);
  const double pi = 3.14159265358979323846;
  const double theta = double(id & 0xffff) / 65536.0 * pi;
  const double period = 6.0 + double((id >> 16) % 5);
  const double curve = (double((id >> 24) & 0xff) / 255.0 - 0.5) * 0.02;
  const double phase = double((id >> 32) & 0xffff) / 65536.0 * 2 * pi;
  const int dx = int(splitmix(seed) % 9) - 4;
  const int dy = int(splitmix(seed) % 9) - 4;
  const double c = std::cos(theta), s = std::sin(theta);
  const double cx = w / 2.0, cy = h / 2.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double px = x + dx - cx, py = y + dy - cy;
      const double u = px * c + py * s;
      const double v = -px * s + py * c;
      const double ridge = std::sin(2 * pi / period * (u + curve * v * v) + phase);
      const int noise = int(splitmix(seed) % 25) - 12;
      int val = 128 + int(80 * ridge) + noise;
      out[size_t(y) * size_t(w) + size_t(x)] = static_cast<unsigned char>(val < 0 ? 0 : val > 255 ? 255 : val);
    }
  }
  for (int bit = 0; bit < 64; ++bit) {
    int row, x0, x1;
    id_block(bit, w, row, x0, x1);
    if (row >= h) continue;
    const int base = (id >> bit) & 1 ? 40 : 215;
    for (int x = x0; x < x1; ++x) {
      const int noise = int(splitmix(seed) % 41) - 20;
      out[size_t(row) * size_t(w) + size_t(x)] = static_cast<unsigned char>(base + noise);
    }
  }
}

void put16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get16(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t get32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_bmp(const unsigned char *raw, int w, int h, unsigned char *bmp) {
  const uint32_t pixels = uint32_t(w) * uint32_t(h);
  std::memset(bmp, 0, kBmpHeader);
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(bmp + 2, pixels + kBmpHeader);
  put32(bmp + 10, kBmpHeader);
  put32(bmp + 14, 40);
  put32(bmp + 18, uint32_t(w));
  put32(bmp + 22, uint32_t(h));
  put16(bmp + 26, 1);
  put16(bmp + 28, 8);
  put32(bmp + 30, 0);
  put32(bmp + 34, pixels);
  put32(bmp + 46, 256);
  for (int i = 0; i < 256; ++i) {
    unsigned char *e = bmp + 54 + 4 * i;
    e[0] = e[1] = e[2] = static_cast<unsigned char>(i);
  }
  // Positive height: rows stored bottom-up.
  for (int y = 0; y < h; ++y)
    std::memcpy(bmp + kBmpHeader + size_t(h - 1 - y) * size_t(w), raw + size_t(y) * size_t(w), size_t(w));
}

bool bmp_valid(const unsigned char *bmp, int w, int h) {
  if (!bmp || !bmp_sane(w, h)) return false;
  const uint32_t pixels = uint32_t(w) * uint32_t(h);
  const uint32_t img = get32(bmp + 34);
  return bmp[0] == 'B' && bmp[1] == 'M' && get32(bmp + 2) == pixels + kBmpHeader &&
         get32(bmp + 10) == uint32_t(kBmpHeader) && get32(bmp + 14) == 40 &&
         get32(bmp + 18) == uint32_t(w) && get32(bmp + 22) == uint32_t(h) && get16(bmp + 26) == 1 &&
         get16(bmp + 28) == 8 && get32(bmp + 30) == 0 && (img == pixels || img == 0);
}

// Raw row y of a valid BMP (undoing the bottom-up order).
const unsigned char *bmp_row(const unsigned char *bmp, int w, int h, int y) {
  return bmp + kBmpHeader + size_t(h - 1 - y) * size_t(w);
}

uint64_t recover_id(const unsigned char *bmp, int w, int h) {
  uint64_t id = 0;
  for (int bit = 0; bit < 64; ++bit) {
    int row, x0, x1;
    id_block(bit, w, row, x0, x1);
    if (row >= h) continue;
    const unsigned char *r = bmp_row(bmp, w, h, row);
    int dark = 0;
    for (int x = x0; x < x1; ++x) dark += r[x] < 128 ? 1 : -1;
    if (dark > 0) id |= uint64_t(1) << bit;
  }
  return id;
}

uint64_t pixel_digest(const unsigned char *bmp, int w, int h, uint64_t h0 = 0xcbf29ce484222325ULL) {
  uint64_t d = h0;
  for (int y = 0; y < h; ++y) d = fnv1a(bmp_row(bmp, w, h, y), size_t(w), d ^ uint64_t(y));
  return d;
}

// MAGIC, the id little endian, then filler from `digest`: `size` bytes, but
// never more than the caller's 1024 and none for a size <= 0.
void write_blob(unsigned char *out, int size, const char magic[4], uint64_t id, uint64_t digest) {
  const int n = size <= 0 ? 0 : size > kOutMax ? kOutMax : size;
  unsigned char head[12];
  std::memcpy(head, magic, 4);
  for (int i = 0; i < 8; ++i) head[4 + i] = static_cast<unsigned char>(id >> (8 * i));
  for (int i = 0; i < n; ++i) {
    if (i < 12) out[i] = head[i];
    else out[i] = static_cast<unsigned char>(splitmix(digest) >> 56);
  }
}

bool pop_fail(std::deque<int> &q, int &code) {
  if (q.empty()) return false;
  code = q.front();
  q.pop_front();
  return true;
}

struct EnvLoader {
  EnvLoader() {
    {
      std::lock_guard<std::mutex> g(st().mu);
      st().scale = env_time_scale();
    }
    const char *path = std::getenv("KVTSIM_SCENARIO");
    if (!path || !*path) return;
    std::string msg;
    if (load_path(path, msg) != 0) {
      std::fprintf(stderr, "kvtsim: %s\n", msg.c_str());
      std::abort();
    }
  }
} env_loader;

}  // namespace

// ---------------------------------------------------------------- control API

extern "C" {

void kvtsim_reset(void) {
  const double scale = env_time_scale();
  std::lock_guard<std::mutex> g(st().mu);
  st().sc = Scenario();
  st().presses.clear();
  st().calls.clear();
  st().scale = scale;
  st().hook = nullptr;
  st().hook_ctx = nullptr;
}

int kvtsim_load_string(const char *text, char *err, size_t errlen) {
  if (!text) {
    set_err(err, errlen, "0: no scenario text");
    return -1;
  }
  Scenario sc;
  ParseError pe;
  if (!parse_scenario(text, sc, pe)) {
    set_err(err, errlen, std::to_string(pe.line) + ": " + pe.msg);
    return -1;
  }
  install(std::move(sc));
  return 0;
}

int kvtsim_load_file(const char *path, char *err, size_t errlen) {
  if (!path) {
    set_err(err, errlen, "(null): cannot read: no path");
    return -1;
  }
  std::string msg;
  if (load_path(path, msg) != 0) {
    set_err(err, errlen, msg);
    return -1;
  }
  return 0;
}

void kvtsim_set_time_scale(double scale) {
  std::lock_guard<std::mutex> g(st().mu);
  st().scale = (std::isfinite(scale) && scale > 0) ? scale : 0.0;
}

size_t kvtsim_call_count(void) {
  std::lock_guard<std::mutex> g(st().mu);
  return st().calls.size();
}

const char *kvtsim_call_at(size_t i) {
  std::lock_guard<std::mutex> g(st().mu);
  return i < st().calls.size() ? st().calls[i].c_str() : nullptr;
}

void kvtsim_clear_calls(void) {
  std::lock_guard<std::mutex> g(st().mu);
  st().calls.clear();
}

void kvtsim_set_call_hook(kvtsim_call_hook hook, void *ctx) {
  std::lock_guard<std::mutex> g(st().mu);
  st().hook = hook;
  st().hook_ctx = ctx;
}

size_t kvtsim_pending_events(void) {
  std::lock_guard<std::mutex> g(st().mu);
  const Scenario &sc = st().sc;
  return sc.events.size() + sc.bmp_fail.size() + sc.extract_fail.size() + sc.gen_fail.size() +
         sc.verify_fail.size();
}

// ---------------------------------------------------------------- SDK

int KT_GetDeviceCount(void) {
  int n;
  {
    std::lock_guard<std::mutex> g(st().mu);
    n = st().sc.devices;
  }
  return finish(fmt_call("KT_GetDeviceCount", {}, n), n);
}

int KT_Init(void) {
  int rc;
  {
    std::lock_guard<std::mutex> g(st().mu);
    rc = st().sc.init;
  }
  return finish(fmt_call("KT_Init", {}, rc), rc);
}

int KT_OpenDevice(int index, int *hDev) {
  int rc, handle;
  {
    std::lock_guard<std::mutex> g(st().mu);
    rc = st().sc.open_code;
    handle = st().sc.open_handle;
  }
  if (rc == 0) {
    if (hDev) *hDev = handle;
    else rc = -1;
  }
  return finish(fmt_call("KT_OpenDevice", {index}, rc), rc);
}

int KT_GetImageInfo(int *width, int *height) {
  int rc, w, h;
  {
    std::lock_guard<std::mutex> g(st().mu);
    rc = st().sc.imageinfo;
    w = st().sc.width;
    h = st().sc.height;
  }
  if (rc == 0) {
    if (width && height) {
      *width = w;
      *height = h;
    } else {
      rc = -1;
    }
  }
  return finish(fmt_call("KT_GetImageInfo", {}, rc), rc);
}

int KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len) {
  const std::string name = "KT_GetImage";
  if (!raw || !len) return finish(fmt_call(name.c_str(), {hDev, waitMs}, -1), -1);

  // Virtual time never runs backwards: a wait <= 0 passes no time.
  const long long wait = waitMs > 0 ? waitMs : 0;
  long long sleep_ms = wait;
  int rc = KT_ERR_NO_FINGER;
  bool deliver = false;
  uint64_t id = 0;
  uint32_t press = 0;
  int w = 0, h = 0;
  bool len_set = false;
  int len_told = 0;
  double scale;
  {
    std::lock_guard<std::mutex> g(st().mu);
    Scenario &sc = st().sc;
    scale = st().scale;
    if (!sc.events.empty()) {
      Event &ev = sc.events.front();
      if (ev.kind == Event::Error) {
        rc = ev.code;
        sleep_ms = 0;
        sc.events.pop_front();
      } else if (ev.mode == Event::Timeouts && ev.remaining > 0) {
        --ev.remaining;
      } else if (ev.mode == Event::Millis && ev.remaining > wait) {
        ev.remaining -= wait;
      } else {
        sleep_ms = ev.mode == Event::Millis ? ev.remaining : 0;
        deliver = true;
        id = finger_id(ev.finger);
        press = ++st().presses[ev.finger];
        w = sc.width;
        h = sc.height;
        len_set = sc.image_len_set;
        len_told = sc.image_len;
        sc.events.pop_front();
      }
    }
  }
  sleep_virtual(sleep_ms, scale);
  if (deliver) {
    rc = 0;
    if (raw_sane(w, h)) {
      render(id, press, w, h, raw);
      *len = w * h;
    } else {
      *len = 0;
    }
    if (len_set) *len = len_told;
  }
  return finish(fmt_call(name.c_str(), {hDev, waitMs}, rc), rc);
}

int KT_RawToBMP(unsigned char *raw, int width, int height, unsigned char *bmp, int *len) {
  int rc, len_told;
  bool failed, len_set;
  {
    std::lock_guard<std::mutex> g(st().mu);
    failed = pop_fail(st().sc.bmp_fail, rc);
    len_set = st().sc.bmp_len_set;
    len_told = st().sc.bmp_len;
  }
  if (!failed) {
    if (!raw || !bmp || !len) {
      rc = -1;
    } else if (!bmp_sane(width, height)) {
      rc = -2;
    } else {
      write_bmp(raw, width, height, bmp);
      *len = len_set ? len_told : width * height + kBmpHeader;
      rc = 0;
    }
  }
  return finish(fmt_call("KT_RawToBMP", {width, height}, rc), rc);
}

int KT_Extract(unsigned char *bmp, int width, int height, unsigned char *feature, int *len) {
  int rc, size;
  bool failed;
  {
    std::lock_guard<std::mutex> g(st().mu);
    failed = pop_fail(st().sc.extract_fail, rc);
    size = st().sc.feature_size;
  }
  if (!failed) {
    if (!bmp || !feature || !len) {
      rc = -1;
    } else if (!bmp_valid(bmp, width, height)) {
      rc = -3;
    } else {
      write_blob(feature, size, "KVF1", recover_id(bmp, width, height), pixel_digest(bmp, width, height));
      *len = size;
      rc = 0;
    }
  }
  return finish(fmt_call("KT_Extract", {width, height}, rc), rc);
}

int KT_GenTemplateWithImage(unsigned char **bmps, int count, int width, int height,
                            unsigned char *tmpl, int *len) {
  int rc, size, mismatch_code;
  bool failed, check;
  {
    std::lock_guard<std::mutex> g(st().mu);
    failed = pop_fail(st().sc.gen_fail, rc);
    size = st().sc.template_size;
    check = st().sc.same_finger_check;
    mismatch_code = st().sc.same_finger;
  }
  if (!failed) {
    if (!bmps || !tmpl || !len) {
      rc = -1;
    } else if (count < 3 || !bmp_valid(bmps[0], width, height) || !bmp_valid(bmps[1], width, height) ||
               !bmp_valid(bmps[2], width, height)) {
      rc = -4;
    } else {
      uint64_t ids[3];
      uint64_t digest = 0xcbf29ce484222325ULL;
      for (int i = 0; i < 3; ++i) {
        ids[i] = recover_id(bmps[i], width, height);
        digest = pixel_digest(bmps[i], width, height, digest);
      }
      if (check && (ids[0] != ids[1] || ids[0] != ids[2])) {
        rc = mismatch_code;
      } else {
        write_blob(tmpl, size, "KVT1", ids[0], digest);
        *len = size;
        rc = 0;
      }
    }
  }
  return finish(fmt_call("KT_GenTemplateWithImage", {count, width, height}, rc), rc);
}

int KT_Verify(unsigned char *tmpl, unsigned char *feature, int *score) {
  int rc;
  bool failed;
  {
    std::lock_guard<std::mutex> g(st().mu);
    failed = pop_fail(st().sc.verify_fail, rc);
  }
  if (!failed) {
    if (!tmpl || !feature) {
      rc = -1;
    } else {
      const bool match = std::memcmp(tmpl, "KVT1", 4) == 0 && std::memcmp(feature, "KVF1", 4) == 0 &&
                         std::memcmp(tmpl + 4, feature + 4, 8) == 0;
      if (score) *score = match ? 100 : 0;
      rc = match ? 0 : 1;
    }
  }
  return finish(fmt_call("KT_Verify", {}, rc), rc);
}

int KT_CloseDevice(int hDev) {
  int rc;
  {
    std::lock_guard<std::mutex> g(st().mu);
    rc = st().sc.close_code;
  }
  return finish(fmt_call("KT_CloseDevice", {hDev}, rc), rc);
}

int KT_Free(void) {
  int rc;
  {
    std::lock_guard<std::mutex> g(st().mu);
    rc = st().sc.free_code;
  }
  return finish(fmt_call("KT_Free", {}, rc), rc);
}

}  // extern "C"
