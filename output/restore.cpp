#include "output/restore.h"

#include "engine/engine.h"

// Restoring is not part of this build yet: the job ends with a plain text
// instead of pretending to have copied anything.
int restoreloop() {
  setstatus(u"השחזור עדיין אינו זמין בגרסה זו.");
  return 0;
}
