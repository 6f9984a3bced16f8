// Control state, starting jobs, and the rendering of the worker's reports.
#include "ui/window.h"

#include <commctrl.h>

// Nonzero while a job's worker exists; set by startjob and cleared on MSG_DONE or when spawning
// fails.
int32_t running;
// The worker's handle; requeststop cancels its pending read through it, and MSG_DONE closes and
// clears it.
HANDLE thread;

namespace {
// Thread entry: spawn passes a null parameter, which goes to scan, whose result becomes the exit
// code.
DWORD WINAPI worker(LPVOID parameter) { return scan(parameter); }

// Copies text with its NUL and returns the position of that NUL, so calls can be chained.
wchar_t* append(wchar_t* out, const wchar_t* text) {
  while (*text) *out++ = *text++;
  *out = 0;
  return out;
}

// summarytext uses its result as the position where the next piece is written.
wchar_t* digits(wchar_t* out, uint64_t value) { return wide(num(reinterpret_cast<char16_t*>(out), value, 10)); }

// The worker waits in every send until the window thread has handled it, so
// a payload on the worker's stack stays valid for the handler.
intptr_t windowsend(uint32_t msg, const void* payload) {
  return SendMessageW(window, msg, 0, reinterpret_cast<LPARAM>(payload));
}
// The post returns at once, so no payload goes with it.
void windowpost(uint32_t msg) { PostMessageW(window, msg, 0, 0); }
// The list belongs to the window thread; the send makes that thread answer.
int listselected(int64_t i) { return static_cast<int>(SendMessageW(list, LB_GETSEL, static_cast<WPARAM>(i), 0)); }
}  // namespace

// Gives the worker three ways to reach the window: a blocking send with a payload, a post without
// one, and the list's selection state.
void installreceiver() { receiver = Receiver{windowsend, windowpost, listselected}; }

// on = 1 means idle. The stop button is the inverse of the others; open needs only ready, while
// preview, restore, all and select also need found to be nonzero.
void enable(int on) {
  BOOL idle = on ? TRUE : FALSE;
  BOOL results = on && ready && found != 0;
  EnableWindow(sourceEdit, idle);
  EnableWindow(destEdit, idle);
  EnableWindow(imageBtn, idle);
  EnableWindow(destBtn, idle);
  EnableWindow(startBtn, idle);
  EnableWindow(fastBtn, idle);
  EnableWindow(skipBtn, idle);
  EnableWindow(adminBtn, idle);
  for (HWND box : types) EnableWindow(box, idle);
  EnableWindow(stopBtn, !idle);
  EnableWindow(list, idle);
  EnableWindow(openBtn, on && ready);
  EnableWindow(previewBtn, results);
  EnableWindow(restoreBtn, results);
  EnableWindow(allBtn, results);
  EnableWindow(selectBtn, results);
}

// The flags are set and the controls disabled before the thread exists, so the worker never sees a
// stale stopping and no second job can start; if spawning fails, all of this is undone.
void startjob(int32_t kind) {
  job = kind;
  running = 1;
  stopping = 0;
  enable(0);
  thread = shell.spawn(worker);
  if (!thread) {
    running = 0;
    enable(1);
    SetWindowTextW(status, words(TX_CANNOTSTART));
  }
}

// q is in hundredths of a percent (0 to 10000 for the progress bar), and p is whole percent.
// Example: pos 512 of size 2048 gives q 2500 and p 25; size 0 gives 0 for both.
void progressvalue(int64_t pos, int64_t size, int32_t* q, int32_t* p) {
  *q = 0;
  if (size != 0) *q = static_cast<int32_t>(static_cast<double>(pos) * 10000.0 / static_cast<double>(size));
  *p = *q / 100;
}

// Position and size are shown in MiB by shifting right 20 bits: 3221225472 bytes shows as 3072.
void summarytext(wchar_t* out, int64_t foundCount, int64_t recoveredCount, int32_t percent, int64_t pos, int64_t size,
                 int64_t errorCount) {
  wchar_t* o = digits(out, static_cast<uint64_t>(foundCount));
  o = append(o, words(TX_SUMFOUND));
  o = digits(o, static_cast<uint64_t>(recoveredCount));
  o = append(o, words(TX_SUMRECOVERED));
  o = digits(o, static_cast<uint64_t>(percent));
  o = append(o, L"%  |  ");
  o = digits(o, static_cast<uint64_t>(pos) >> 20);
  o = append(o, L" / ");
  o = digits(o, static_cast<uint64_t>(size) >> 20);
  o = append(o, words(TX_SUMERRORS));
  digits(o, static_cast<uint64_t>(errorCount));
}

// The name comes from filename, then a separator, then the size rounded up to KiB: length 1025
// gives (1025 + 1023) / 1024 = 2 KB.
void entrytext(wchar_t* out, const Hit* hit) {
  filename(reinterpret_cast<char16_t*>(out), static_cast<uint64_t>(hit->offset), hit->type, u"Recovered_");
  wchar_t* o = out;
  while (*o) o++;
  o = append(o, L"    |    ");
  // Any started KiB counts, so a file of one byte shows as 1 KB.
  o = digits(o, (static_cast<uint64_t>(hit->length) + 1023) / 1024);
  append(o, L" KB");
}

// MSG_UPDATE reads the shared counters rather than lParam, while status, hit and preview read the
// payload, which stays valid because the worker waits in its send.
void workerreport(UINT message, LPARAM lParam) {
  switch (message) {
    case MSG_STATUS:
      SetWindowTextW(status, wide(reinterpret_cast<const Status*>(lParam)->line));
      break;
    case MSG_UPDATE: {
      int32_t q, p;
      progressvalue(lastPos, driveSize, &q, &p);
      SendMessageW(progress, PBM_SETPOS, static_cast<WPARAM>(q), 0);
      wchar_t text[TEXTMAX];
      summarytext(text, found, recovered, p, lastPos, driveSize, errors);
      SetWindowTextW(summary, text);
      break;
    }
    case MSG_HIT: {
      wchar_t text[TEXTMAX];
      entrytext(text, reinterpret_cast<const Hit*>(lParam));
      SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      break;
    }
    // The handle is cleared before the controls come back, so a later stop finds nothing to
    // cancel.
    case MSG_DONE:
      if (thread) {
        CloseHandle(thread);
        thread = nullptr;
      }
      running = 0;
      enable(1);
      break;
    case MSG_CLEAR:
      SendMessageW(list, LB_RESETCONTENT, 0, 0);
      SendMessageW(progress, PBM_SETPOS, 0, 0);
      SetWindowTextW(summary, words(TX_NOTHINGFOUND));
      break;
    case MSG_PREVIEW: {
      HINSTANCE r = shell.execute(window, L"open", reinterpret_cast<const wchar_t*>(lParam));
      // Results of 32 or less mean the shell could not open the file.
      if (reinterpret_cast<INT_PTR>(r) <= 32)
        shell.message(window, words(TX_NOVIEWER), CAPTION, MB_OK | MB_ICONWARNING);
      break;
    }
  }
}
