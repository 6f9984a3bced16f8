// The values shared with the front end, the reports, and the small helpers
// every job uses.
#include "engine/steps.h"

int32_t job = jobscan;
char16_t src[TEXTMAX];
char16_t dst[TEXTMAX];
uint32_t mask = TYPE_ALL;
int32_t fast = 0;
int32_t skip = 0;
int32_t allowLive = 0;
int64_t previewIndex = 0;
int32_t keepGoing = 0;
int64_t unrestored = 0;
std::atomic<int32_t> stopping{0};
int64_t lastPos = 0, driveSize = 0, found = 0, recovered = 0, errors = 0;
int32_t ready = 0;
int32_t completed = 0;
uint64_t readyKey = 0;
char16_t session[TEXTMAX];

Receiver receiver = {nullptr, nullptr, nullptr};

int canceled(void*) { return stopping.load(std::memory_order_relaxed); }

void update(int64_t pos) {
  lastPos = pos;
  if (receiver.send) receiver.send(MSG_UPDATE, nullptr);
}

namespace {
void report(Text text, int32_t numbered, uint32_t code) {
  char16_t line[TEXTMAX];
  size_t n = 0;
  // Every form is far shorter than a line; the bound keeps a longer one
  // from overrunning rather than trusting that.
  auto put = [&](const char16_t* s) {
    while (*s && n < TEXTMAX - 1) line[n++] = *s++;
  };
  put(form(text, Lang::hebrew));
  if (numbered) {
    put(u" (");
    put(SYSTEMNAME);
    put(u" ");
    char16_t digits[24];
    num(digits, code, 10);
    put(digits);
    put(u")");
  }
  line[n] = 0;
  Status status{text, numbered, code, line};
  if (receiver.send) receiver.send(MSG_STATUS, &status);
}
}  // namespace

void setstatus(Text text, uint32_t cause) { report(text, 0, cause); }

void errorstatus(Text text) {
  // Read first: nothing below may make a system call that replaces it.
  report(text, 1, lasterror());
}

char16_t* num(char16_t* out, uint64_t value, int base) {
  if (base < 2 || base > 36) base = 10;
  char16_t rev[64];
  int n = 0;
  do {
    uint32_t d = static_cast<uint32_t>(value % static_cast<uint64_t>(base));
    rev[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
    value /= static_cast<uint64_t>(base);
  } while (value != 0);
  while (n > 0) *out++ = rev[--n];
  *out = 0;
  return out;
}

void filename(char16_t* out, uint64_t value, uint32_t type, const char16_t* prefix) {
  // prefix is a short fixed literal; the name then needs at most 16 digits,
  // a point and a 4-letter extension.
  size_t n = 0;
  while (prefix[n] && n < TEXTMAX - 32) {
    out[n] = prefix[n];
    n++;
  }
  char16_t* p = num(out + n, value, 16);
  *p++ = u'.';
  for (const char* e = ext(type); *e; e++) *p++ = static_cast<char16_t>(*e);
  *p = 0;
}

void filepath(char16_t* out, const char16_t* name) {
  size_t a = textlen(session), b = textlen(name);
  out[0] = 0;
  // An empty folder would make the name relative to whatever the current
  // folder happens to be.
  if (a == 0 || a + b > TEXTMAX - 3) return;
  size_t n = 0;
  for (size_t i = 0; i < a; i++) out[n++] = session[i];
  out[n++] = PATHSEP;
  for (size_t i = 0; i < b; i++) out[n++] = name[i];
  out[n] = 0;
}

int same(const char16_t* a, const char16_t* b) {
  auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  for (;; a++, b++) {
    if (up(*a) != up(*b)) return 0;
    if (*a == 0) return 1;
  }
}

uint64_t fnv(const void* bytes, size_t n, uint64_t hash) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; i++) {
    hash ^= p[i];
    hash *= FNV_PRIME;
  }
  return hash;
}
