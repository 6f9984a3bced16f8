// The restore and preview jobs: each chosen record is identified again, then
// copied under a ".part" name and renamed into place.
#include "engine/steps.h"

namespace {

// SKIPPED: the find failed, was reported, and the job goes on (keepGoing).
enum Outcome { DONE, FAILED, STOPPED, SKIPPED };

// A find that cannot be read or has changed. Without keepGoing the job ends
// with text (through errorstatus when sys is set). With it the find is
// reported and passed over, unless the source itself has gone: then every
// later find would fail too, and the job ends as it would without.
Outcome findfailed(int64_t i, int64_t offset, Text reason, Text text, int sys) {
  if (stopping.load()) return STOPPED;
  if (keepGoing && job != jobpreview && !sourcegone()) {
    Unrestored u{i, offset, reason};
    unrestored++;
    if (receiver.send) receiver.send(MSG_UNRESTORED, &u);
    return SKIPPED;
  }
  if (sys)
    errorstatus(text);
  else
    setstatus(text);
  return FAILED;
}

// A failure text for a failed system call, unless the failure was the
// user's stop (a cancelled read fails too; that is no fault of the disk).
Outcome failure(Text text) {
  if (stopping.load()) return STOPPED;
  errorstatus(text);
  return FAILED;
}

// Undoes a half-written ".part" without letting the clean-up's own calls
// replace the error code of the call that failed.
void discard(Handle file, const char16_t* partname) {
  uint32_t code = lasterror();
  fileclose(file);
  fileremove(folder, partname);
  setlasterror(code);
}

int chosen(int64_t i) {
  if (job == jobpreview) return i == previewIndex;
  if (job == jobselected) return receiver.selected != nullptr && receiver.selected(i) == 1;
  return 1;
}

Outcome copyfile(int64_t i, const Hit& rec, const char16_t* name, const char16_t* partname) {
  // A ".part" can only be left by a crash or a kill; it holds nothing that
  // is not about to be written again.
  fileremove(folder, partname);
  int why = 0;
  Handle out = fileopen(folder, partname, OPEN_NEW, &why);
  if (out == NOHANDLE) {
    errorstatus(TX_NOCREATE);
    return FAILED;
  }
  uint8_t* piece = scanbuf + COPYBUF_AT;
  int64_t copied = 0;
  while (copied < rec.length) {
    if (stopping.load()) {
      discard(out, partname);
      return STOPPED;
    }
    int64_t left = rec.length - copied;
    uint32_t n = static_cast<uint32_t>(left < BLOCK ? left : BLOCK);
    if (!reader(nullptr, rec.offset + copied, piece, n)) {
      discard(out, partname);
      return findfailed(i, rec.offset, TX_FINDUNREADABLE, TX_COPYFAILED, 1);
    }
    if (!writeat(out, copied, piece, n)) {
      discard(out, partname);
      return failure(TX_COPYFAILED);
    }
    copied += n;
  }
  if (!filesync(out)) {
    discard(out, partname);
    return failure(TX_COPYFAILED);
  }
  fileclose(out);
  // Never replaces: a file that appeared under the name meanwhile wins.
  // The rename is durable (the folder is synced) before the file counts.
  if (!filerename(folder, partname, name, 0)) {
    uint32_t code = lasterror();
    fileremove(folder, partname);
    setlasterror(code);
    return failure(TX_COPYFAILED);
  }
  return DONE;
}

// One chosen record: verify it, then copy it unless it is already there.
Outcome restoreone(int64_t i, const SourceView& view, const char16_t* prefix) {
  Hit rec;
  uint8_t head[LOOKAHEAD];
  if (!readrecord(i, &rec)) {
    errorstatus(TX_UNREADABLE);
    return FAILED;
  }
  // A head that reaches past the end of a source that shrank cannot be read.
  if (!reader(nullptr, rec.offset, head, sizeof head))
    return findfailed(i, rec.offset, TX_FINDUNREADABLE, TX_UNREADABLE, 1);

  // The record's own type as the whole mask: only that walker may answer,
  // and it must land on the same length, or the bytes are not what was found.
  ioerr = 0;
  CarveResult again = identify(&view, rec.offset, head, rec.type);
  // The scan ended a find where a file of another type ran out of it; the
  // same boundaries, probed with the scan's types, give the same end.
  if (again.length > 0 && !stopping.load()) again = cutfind(&view, rec.offset, again, mask);
  if (stopping.load()) return STOPPED;
  if (again.length != rec.length || again.type != rec.type)
    return findfailed(i, rec.offset, ioerr ? TX_FINDUNREADABLE : TX_FINDCHANGED, TX_FILECHANGED, 0);

  char16_t name[TEXTMAX], partname[TEXTMAX], full[TEXTMAX];
  filename(name, static_cast<uint64_t>(rec.offset), rec.type, prefix);
  size_t len = textlen(name);
  filepath(full, name);
  // An empty joined path would name something relative to wherever the
  // process happens to be; the names are short, so this means no session.
  if (full[0] == u'\0' || len + 6 > TEXTMAX) {
    setstatus(TX_NOCREATE);
    return FAILED;
  }
  for (size_t k = 0; k <= len; k++) partname[k] = name[k];
  const char16_t part[] = u".part";
  for (size_t k = 0; k < sizeof part / sizeof part[0]; k++) partname[len + k] = part[k];

  // Opened without following links and never waiting on a FIFO: whatever is
  // there is judged by what the open handle is, not by a name looked up twice.
  int why = 0;
  Handle existing = fileopen(folder, name, OPEN_READ, &why);
  if (existing != NOHANDLE) {
    int64_t size = -1;
    int sized = filesize(existing, &size);
    fileclose(existing);
    if (!sized || size != rec.length) {
      setstatus(TX_OTHERSIZE);
      return FAILED;
    }
  } else if (why == OPEN_UNSAFE) {
    setstatus(TX_UNSAFEFILE);
    return FAILED;
  } else {
    Outcome copied = copyfile(i, rec, name, partname);
    if (copied != DONE) return copied;
  }

  // The viewer opens the copy while the worker waits, so full may live here.
  if (job == jobpreview && receiver.send != nullptr) receiver.send(MSG_PREVIEW, full);
  return DONE;
}

}  // namespace

// Computed in 128 bits: a multi-terabyte source times a large index does
// not fit 64.
int64_t partof(int64_t size, int64_t passed, int64_t records) {
  unsigned __int128 p = static_cast<unsigned __int128>(static_cast<uint64_t>(passed)) * static_cast<uint64_t>(size);
  return static_cast<int64_t>(p / static_cast<uint64_t>(records));
}

int restoreloop() {
  SourceView view{driveSize, reader, nullptr, canceled};
  int preview = job == jobpreview;
  setstatus(preview ? TX_PREPARING : TX_RESTORING);
  const char16_t* prefix = preview ? u"Preview_" : u"Recovered_";
  int64_t records = found;

  // A preview of a record that is not in the index would otherwise end
  // with the text that says the preview opened.
  if (preview && (previewIndex < 0 || previewIndex >= records)) {
    setstatus(TX_UNREADABLE);
    return 0;
  }

  for (int64_t i = 0; i < records; i++) {
    if (stopping.load()) return 0;
    if (!chosen(i)) continue;
    Outcome r = restoreone(i, view, prefix);
    if (r != DONE && r != SKIPPED) return 0;
    if (!preview && r == DONE) recovered++;
    update(partof(driveSize, i + 1, records));
    if (preview) break;
  }

  if (stopping.load()) return 0;
  update(driveSize);
  setstatus(preview ? TX_PREVIEWED : unrestored ? TX_RESTOREDSOME : TX_RESTORED);
  return 1;
}
