// The worker's job: one set-up for every kind, then the load of the index
// (which a load job ends with) and the scan loop, or the restore loop; then
// one clean-up however the job ended.
#include "engine/steps.h"
#include "identify/memo.h"

namespace {

void* largepages(size_t bytes) {
  void* p = pagealloc(bytes);
  pagelarge(p, bytes);
  return p;
}

}  // namespace

CarveMemo* carvealloc() {
  auto* memo = static_cast<CarveMemo*>(pagealloc(sizeof(CarveMemo)));
  if (memo == nullptr) return nullptr;
  pagelarge(memo, sizeof(CarveMemo));  // damage fills it a page at a time otherwise
  memo->pages = PageSource{largepages, pagefree};
  return memo;
}

void carvefree(CarveMemo* memo) {
  if (memo == nullptr) return;
  memorelease(memo);
  pagefree(memo, sizeof(CarveMemo));
}

namespace {

int setup() {
  if (!opensource()) return 0;
  scanbuf = static_cast<uint8_t*>(pagealloc(SCANBUF_SIZE));
  pagelarge(scanbuf, SCANBUF_SIZE);
  cache = static_cast<uint8_t*>(pagealloc(BLOCK));
  // An empty memory, bound to this job's source on first use.
  if (job == jobscan) carvememo = carvealloc();
  if (scanbuf == nullptr || cache == nullptr || (job == jobscan && carvememo == nullptr)) {
    setstatus(TX_NOMEMORY);
    return 0;
  }
  if (!sourcekey()) return 0;
  // Unreadable bytes met by the key's reads are no finding of this scan:
  // they are counted when the scan itself meets them.
  forgetruns();
  errors = 0;
  if (!loadsindex() && key != readyKey) {
    setstatus(TX_SOURCECHANGED);
    return 0;
  }
  return makesession();
}

int run() {
  if (!setup()) return 0;
  int64_t position = 0, count = 0, records = 0;
  if (!readprogress(&position, &count)) return 0;
  if (!openindex(count, &records)) return 0;
  if (!loadsindex()) return restoreloop();
  if (!loadindex(count, records)) return 0;
  ready = 1;
  readyKey = key;
  if (job == jobload) return 1;
  startruns(position);
  int64_t pos = position > indexEnd ? position : indexEnd;
  if (!checkpoint(pos, TX_FIRSTCHECKPOINT)) {
    errorstatus(checkpointfailure);
    return 0;
  }
  // From here on checkpoints are written while the scan goes on; the
  // clean-up waits for the last one however the scan ends.
  writerstart();
  pipelinestart(pos);
  // The scan threads read ahead themselves; the loop alone has a reader.
  if (!pipelinerunning()) readaheadstart();
  droprecords();
  return scanloop(pos);
}

void cleanup(int done) {
  // The scan wrote every record it found before it ended, whichever way.
  droprecords();
  pipelineend();
  readaheadend();
  int written = writerend();
  completed = done ? 1 : 0;
  if (indexfile != NOHANDLE) {
    // The last checkpoint flushed the index already, unless records came
    // after it or a checkpoint failed: a flush that proves nothing new costs
    // a slow destination as much as one that does.
    if (loadsindex() && (indexdirty || !written)) filesync(indexfile);
    fileclose(indexfile);
    indexfile = NOHANDLE;
  }
  fileclose(folder);
  folder = NOHANDLE;
  fileclose(destfolder);
  destfolder = NOHANDLE;
  fileclose(handle);
  handle = NOHANDLE;
  if (scanbuf) pagefree(scanbuf, SCANBUF_SIZE);
  if (cache) pagefree(cache, BLOCK);
  carvefree(carvememo);
  scanbuf = nullptr;
  cache = nullptr;
  carvememo = nullptr;
  cachebase = -1;
  cachelen = 0;
  if (driveSize > 0 && session[0] != 0) update(lastPos);
  if (canceled() && !done)
    setstatus(loadsindex() ? TX_SCANSTOPPED : TX_JOBSTOPPED);
  if (receiver.post) receiver.post(MSG_DONE);
}

}  // namespace

uint32_t scan(void*) {
  handle = NOHANDLE;
  indexfile = NOHANDLE;
  folder = NOHANDLE;
  destfolder = NOHANDLE;
  sourceKey[0] = 0;
  sourceDrive = 0;
  errors = recovered = driveSize = lastPos = indexEnd = unrestored = 0;
  completed = 0;
  ioerr = 0;
  cachebase = -1;
  cachelen = 0;
  forgetruns();
  lastgood = -1;
  if (loadsindex()) {
    session[0] = 0;
    found = 0;
    ready = 0;
    if (receiver.send) receiver.send(MSG_CLEAR, nullptr);
  }
  setstatus(TX_OPENING);
  cleanup(run());
  return 0;
}
